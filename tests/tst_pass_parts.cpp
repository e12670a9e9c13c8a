// The parts of the update pass that need no network: which form a file travels in, and the
// order its lines come out in.

#include "engine/form_chooser.h"
#include "engine/ordered_lines.h"
#include "engine/progress_meter.h"
#include "engine/rollout.h"
#include "support/sandbox.h"

#include <QtTest>

// Tests four helpers of the update pass by themselves: the choice of the form a file is fetched
// in, the ordering of output lines, the wording of the time left, and the drawing of installations
// for a rollout. The first two tests of forms and times are driven by rows, as is the rollout
// share; the others are single sequences in which each step builds on the one before. Manifests
// and identifiers are kept in temporary directories, so nothing is shared between tests but one
// constant digest.
class Tst_Pass_Parts : public QObject
{
    Q_OBJECT

private slots:
    void form_chooser_data();
    void form_chooser();
    void lines_come_out_in_manifest_order();
    void time_left_data();
    void time_left();
    void rollout_selection_data();
    void rollout_selection();
    void installation_id_is_kept();
};

namespace {

// Used both as the patch's From_0 and as the local MD5 in the rows, so the two match unless a row
// sets another value.
const QString installed_md5(32, 'a');

} // namespace

void Tst_Pass_Parts::form_chooser_data()
{
    // A manifest offering entry 0 as a patch of the installed copy (MD5 aaa...) and compressed.
    QTest::addColumn<QString>("sections");
    // The form travels as an int, because a column's type must be known to Qt's meta-type system;
    // form_chooser() casts it back.
    QTest::addColumn<int>("earliest");
    QTest::addColumn<bool>("partial_left");
    QTest::addColumn<QString>("local_md5");
    QTest::addColumn<QString>("form");
    // The patch is the smallest at 10, the compressed file has 30 and the plain one 100, so a row
    // expecting a larger form needs a reason to pass over the smaller.
    const QString both = "[Zstd]\nUrl_0=http://h/f/0.zst\nSize_0=30\n\n[Patch]\nFrom_0=" + installed_md5 +
                         "\nUrl_0=http://h/f/0.patch\nSize_0=10\n";
    const QString size = "[Size]\nSize_0=100\n";
    const int patch = int(Form_Chooser::Form::Patch), compressed = int(Form_Chooser::Form::Compressed),
              plain = int(Form_Chooser::Form::Plain);
    QTest::newRow("the patch of the installed copy") << both + size << patch << false << installed_md5 << "patch";
    // The local MD5 is not the one in From_0, so the patch does not fit and the next form, the
    // compressed one, is taken.
    QTest::newRow("a patch of another copy") << both + size << patch << false << QString(32, 'b') << "compressed";
    // The patch still fits the installed copy; what rules it out is that the earliest form allowed
    // is now the compressed one.
    QTest::newRow("after the patch failed") << both + size << compressed << false << installed_md5 << "compressed";
    QTest::newRow("after the compressed file failed") << both + size << plain << false << installed_md5 << "plain";
    QTest::newRow("a partial plain file is worth more") << both + size << patch << true << installed_md5 << "plain";
    // The sizes in [Zstd] and [Patch] are those of the downloads. Without [Size] the unpacked size
    // is unknown, so both forms are passed over.
    QTest::newRow("no size: nothing bounds the decoder") << both << patch << false << installed_md5 << "plain";
    QTest::newRow("no forms offered") << size << patch << false << installed_md5 << "plain";
}

void Tst_Pass_Parts::form_chooser()
{
    QFETCH(QString, sections);
    QFETCH(int, earliest);
    QFETCH(bool, partial_left);
    QFETCH(QString, local_md5);
    QFETCH(QString, form);
    QTemporaryDir dir;
    // The fixed part describes entry 0 with its plain address; the row's sections follow it and
    // add the other forms or the size.
    write_file(dir.path() + "/inf.ini", ("[Current]\nEdition=L0002\nCount=1\n\n[File]\nFile_0=f\n\n[Md5]\nMd5_0=" +
                                         QString(32, 'c') + "\n\n[Url]\nUrl_0=http://h/f/f\n\n[Path]\nPath_0=/f\n\n" +
                                         sections)
                                            .toUtf8());
    const Manifest manifest(dir.path() + "/inf.ini");
    Form_Chooser::Situation situation;
    situation.earliest = Form_Chooser::Form(earliest);
    situation.partial_left = partial_left;
    situation.local_md5 = local_md5;
    situation.installed_size = 90;
    const Form_Chooser::Choice choice = Form_Chooser::choose(manifest, 0, situation);
    QCOMPARE(QString(Form_Chooser::name(choice.form)), form);
    // Each form has its own address, so this catches a choice that names one form but would fetch
    // another.
    const QString url = form == "patch" ? "http://h/f/0.patch" : form == "compressed" ? "http://h/f/0.zst" : "http://h/f/f";
    QCOMPARE(choice.source.url, url);
    // The order of retreat after a failure: patch, compressed, plain. The rows with a later
    // earliest form start from these steps.
    QCOMPARE(Form_Chooser::after(Form_Chooser::Form::Patch), Form_Chooser::Form::Compressed);
    QCOMPARE(Form_Chooser::after(Form_Chooser::Form::Compressed), Form_Chooser::Form::Plain);
}

// Follows one sequence through Ordered_Lines. Lines of the current entry come out at once, those
// of later entries wait, and the second callback hears of each entry as it is passed.
void Tst_Pass_Parts::lines_come_out_in_manifest_order()
{
    QStringList out;
    QList<int> passed;
    Ordered_Lines lines([&](const QString &text) { out << text; }, [&](int entry) { passed << entry; });
    lines.say(0, "0a");
    lines.say(2, "2a"); // ahead: waits
    lines.say(1, "1a");
    // Completing an entry ahead of its turn lets nothing out, because entry 0 is still the current
    // one.
    lines.complete(2);
    QCOMPARE(out, QStringList({"0a"}));
    lines.say(0, "0b");
    lines.complete(0); // 1 is current now: its line comes out
    QCOMPARE(out, QStringList({"0a", "0b", "1a"}));
    lines.say(1, "1b");
    lines.complete(1); // 2 was complete already: all of it
    QCOMPARE(out, QStringList({"0a", "0b", "1a", "1b", "2a"}));
    // Entry 2 was completed first but is passed last: the callback follows the order of the
    // entries, not of their completion.
    QCOMPARE(passed, QList<int>({0, 1, 2}));
    // The cursor has moved past 0, 1 and 2 to the first entry not yet completed.
    QCOMPARE(lines.cursor(), 3);

    // A stop lets out what is held, in order.
    lines.say(5, "5a");
    // Said after the line of entry 5 but due before it. Both are held, as the cursor stands at 3
    // and that entry is never completed.
    lines.say(4, "4a");
    lines.release_all();
    // Five lines came out earlier, so mid(5) leaves those that release_all() let go.
    QCOMPARE(out.mid(5), QStringList({"4a", "5a"}));
}

void Tst_Pass_Parts::time_left_data()
{
    // The rows write qint64(...) because Qt Test wants the exact type of the column; a bare 42
    // would be an int and be refused.
    QTest::addColumn<qint64>("seconds");
    QTest::addColumn<QString>("text");
    QTest::newRow("seconds") << qint64(42) << "42 s left";
    QTest::newRow("still seconds") << qint64(89) << "89 s left";
    // Minutes begin at 90 seconds, and 1.5 minutes are shown as 2 instead of being cut to 1.
    QTest::newRow("minutes") << qint64(90) << "2 min left";
    // 3599 seconds are just short of 60 minutes, and rounding gives "60 min" without changing over
    // to hours.
    QTest::newRow("an hour in minutes") << qint64(3599) << "60 min left";
    QTest::newRow("hours") << qint64(5400) << "1 h 30 min left";
    // 7260 is 2 * 3600 + 60, which leaves one minute beside the hours.
    QTest::newRow("hours and a minute") << qint64(7260) << "2 h 1 min left";
}

void Tst_Pass_Parts::time_left()
{
    QFETCH(qint64, seconds);
    QFETCH(QString, text);
    QCOMPARE(Progress_Meter::time_left_text(seconds), text);
}

void Tst_Pass_Parts::rollout_selection_data()
{
    QTest::addColumn<int>("percent");
    // 0 and 100 are the edges, where the outcome must be exact and not just close.
    for (const int percent : {0, 1, 10, 50, 90, 100})
        QTest::newRow(qPrintable(QString("%1 %").arg(percent))) << percent;
}

// Each installation decides the same way on every run; raising the share only adds installations;
// the share selected is close to the percentage; each edition draws anew.
void Tst_Pass_Parts::rollout_selection()
{
    QFETCH(int, percent);
    int selected = 0;
    int selected_for_next = 0;
    for (int n = 0; n < 1000; ++n) {
        // Hashing the number gives 32 hex digits, the length of a real installation id, and the
        // same thousand ids on each run, so the counts below do not vary by chance.
        const QString id = QCryptographicHash::hash(QByteArray::number(n), QCryptographicHash::Md5).toHex();
        const bool now = Rollout::selected(id, "L0002", percent);
        QCOMPARE(Rollout::selected(id, "L0002", percent), now);
        // Reads as "if selected now, then selected at each higher share too". From 90 it tries 90
        // and 97.
        for (int more = percent; more <= 100; more += 7)
            QVERIFY(!now || Rollout::selected(id, "L0002", more));
        QVERIFY(Rollout::bucket(id, "L0002") >= 0 && Rollout::bucket(id, "L0002") < 100);
        selected += now;
        selected_for_next += Rollout::selected(id, "L0003", percent);
    }
    // Of 1000 installations each percent stands for 10, so the count must be exactly 0 or 1000.
    // The tolerance below would hide a single wrong one.
    if (percent == 0 || percent == 100) {
        QCOMPARE(selected, percent * 10);
        return;
    }
    // At 10 percent about 100 are expected, and 50 to 150 are accepted.
    QVERIFY2(qAbs(selected - percent * 10) <= 50, qPrintable(QString::number(selected)));
    QVERIFY2(qAbs(selected_for_next - percent * 10) <= 50, qPrintable(QString::number(selected_for_next)));
}

// Drawn once and kept; what stands there instead of one (a link, a foreign text) is replaced.
void Tst_Pass_Parts::installation_id_is_kept()
{
    QTemporaryDir temp;
    const QString id = Rollout::installation_id(temp.path());
    QCOMPARE(id.size(), 32);
    // The second call must find the id stored by the first; a fresh draw would differ.
    QCOMPARE(Rollout::installation_id(temp.path()), id);
    QTemporaryDir other;
    QVERIFY(Rollout::installation_id(other.path()) != id);

    write_file(Rollout::id_path(temp.path()), "not an id");
    const QString redrawn = Rollout::installation_id(temp.path());
    QVERIFY(redrawn != id && redrawn.size() == 32);
#ifndef Q_OS_WIN
    // The target holds a well-formed id, so the link itself is the one reason to turn it down.
    write_file(temp.path() + "/elsewhere", "0123456789abcdef0123456789abcdef\n");
    // QFile::link() does not replace an existing file, so the id drawn above has to go first.
    QFile::remove(Rollout::id_path(temp.path()));
    QVERIFY(QFile::link(temp.path() + "/elsewhere", Rollout::id_path(temp.path())));
    const QString not_through_link = Rollout::installation_id(temp.path());
    QVERIFY(not_through_link != "0123456789abcdef0123456789abcdef");
    // The new id must take the place of the link; written through it, it would have changed this
    // file.
    QCOMPARE(read_file(temp.path() + "/elsewhere"), QByteArray("0123456789abcdef0123456789abcdef\n"));
#endif

    QVERIFY(Rollout::declined(temp.path()).isEmpty());
    QVERIFY(Rollout::decline(temp.path(), "L0002"));
    // Declining the same edition again succeeds but adds no second entry, as the list below shows.
    QVERIFY(Rollout::decline(temp.path(), "L0002"));
    QVERIFY(Rollout::decline(temp.path(), "L0004"));
    QCOMPARE(Rollout::declined(temp.path()), QStringList({"L0002", "L0004"}));
}

QTEST_GUILESS_MAIN(Tst_Pass_Parts)
#include "tst_pass_parts.moc"
