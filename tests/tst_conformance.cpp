// The built updater, copied into installations and run as a user runs it, held line by line
// against what people and their tools read: the window's lines (which texts are translated and
// where a translated head ends), their order, the log file's bytes and place, and the command line.

#include "support/local_nginx.h"
#include "support/platform_rules.h"
#include "support/sandbox.h"

#include <QDir>
#include <QProcess>
#include <QTranslator>
#include <QtTest>

namespace {

// The leading slash matches the manifest's install paths and lets the tests append it straight to
// the root. installation() has to cut it off, since Sandbox::write takes a relative path.
const QString main_path = linux_file_rules ? "/bin/app.sh" : "/bin/app.bat";
// The program writes its own working directory into started.txt there, so one file shows both that
// it was started and that it was started in the installation root.
const QByteArray main_program = linux_file_rules ? "#!/bin/sh\npwd > started.txt\n" : "@cd > started.txt\r\n";
// Differs from main_program only so that the two MD5 sums differ and the updater has to replace
// the file.
const QByteArray old_main = linux_file_rules ? "#!/bin/sh\n# edition 1\n" : "@rem edition 1\r\n";

struct Finished
{
    int code = -1; // -1: it hung or crashed
    QString out;
    QString err;
};

// Runs the installation's own updater from another directory; the window runs offscreen.
Finished run_updater(const QString &executable, const QStringList &arguments, bool window)
{
    QProcess updater;
    // A path that the updater resolved against the current directory would miss the installation
    // here, so it has to find everything from its own place.
    updater.setWorkingDirectory(QDir::rootPath());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Without these variables a run cannot land on the developer's desktop: a window run gets the
    // offscreen platform, and a console run has no display to lean on.
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    if (window)
        env.insert("QT_QPA_PLATFORM", "offscreen");
    else
        env.remove("QT_QPA_PLATFORM");
    updater.setProcessEnvironment(env);
    updater.start(executable, arguments);
    Finished finished;
    // Ten seconds to start and sixty to end. Past either limit the process is killed and waited
    // for, its output is dropped and the code keeps its initial -1.
    if (!updater.waitForStarted(10000) || !updater.waitForFinished(60000)) {
        updater.kill();
        updater.waitForFinished(5000);
        return finished;
    }
    // Windows line ends are folded here so that the tests can look for "\n" on either platform.
    finished.out = QString::fromUtf8(updater.readAllStandardOutput()).replace("\r\n", "\n");
    finished.err = QString::fromUtf8(updater.readAllStandardError()).replace("\r\n", "\n");
    // exitCode() has no meaning after a crash, so a crash is given the same -1 as a timeout.
    finished.code = updater.exitStatus() == QProcess::NormalExit ? updater.exitCode() : -1;
    return finished;
}

// The updater with its translations, in the updater directory or its "bin" folder.
QString install_updater(const Sandbox &box, bool in_bin)
{
    const QString dir = box.updater_dir() + (in_bin ? "/bin" : "");
    // QFile::copy does not create missing folders, so each target folder is made before anything
    // is copied into it.
    QDir().mkpath(dir);
    QFile::copy(UPDATE_EXECUTABLE, dir + "/Update" + program_suffix);
    // The translations go below Update/ in both layouts. In the "bin" layout a Chinese run
    // therefore passes only if they are found outside the executable's own folder.
    QDir().mkpath(box.updater_dir() + "/translations");
    for (const QString &qm : QDir(TRANSLATIONS_DIR).entryList({"*.qm"}))
        QFile::copy(QString(TRANSLATIONS_DIR) + "/" + qm, box.updater_dir() + "/translations/" + qm);
    return dir + "/Update" + program_suffix;
}

// A marker compared by value in same_lines(), so its text must not be one that a real log line
// could have.
const QString progress = "<progress lines>";

// Whether `actual` is `expected`, where `progress` stands for one or more progress lines.
bool same_lines(const QStringList &actual, const QStringList &expected, QString *difference)
{
    // Matches a line such as "downloaded 24 bytes 100 %". How many of these appear depends on how
    // the data arrives, which is why their number is left open.
    static const QRegularExpression progress_line("^downloaded \\d+ bytes \\S+ %$");
    // Index into `actual`, while the loop walks `expected`; the lines before it have already been
    // matched.
    int at = 0;
    for (const QString &line : expected) {
        if (line == progress) {
            const int start = at;
            // Takes the whole run of progress lines, so a second marker directly after the first
            // would find nothing left and fail.
            while (at < actual.size() && progress_line.match(actual[at]).hasMatch())
                ++at;
            // A download without a single progress line is a difference too. value() gives an
            // empty string past the end, so the message can be built even when the log stops here.
            if (at == start) {
                *difference = QString("line %1: progress lines expected, \"%2\" found").arg(at).arg(actual.value(at));
                return false;
            }
            continue;
        }
        // The bound is tested first because actual[at] past the end is not allowed; a log that is
        // too short fails here, with an empty text as the line found.
        if (at >= actual.size() || actual[at] != line) {
            *difference = QString("line %1: \"%2\" expected, \"%3\" found").arg(at).arg(line, actual.value(at));
            return false;
        }
        ++at;
    }
    if (at != actual.size()) {
        *difference = QString("line %1: nothing more expected, \"%2\" found").arg(at).arg(actual[at]);
        return false;
    }
    return true;
}

} // namespace

// One web server serves all the tests. Each test publishes under a product name of its own, which
// is also a folder of the site and the end of the base URL, so the releases do not mix.
class Tst_Conformance : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void whole_update_data();
    void whole_update();
    void up_to_date_leaves_no_log();
    void repair_alone_is_a_console_run();
    void unknown_arguments_are_ignored();

private:
    // Edition 2 of `product`: the main program changed, one file the same, one new.
    QString publish(const QString &product);
    // An installation of edition 1 in a root folder named `folder`, language `language`.
    std::unique_ptr<Sandbox> installation(const QString &folder, const QString &product, int language);

    // Declared before the server, so it is destroyed after it and the served directory outlives
    // the server object.
    QTemporaryDir site;
    std::unique_ptr<Local_Nginx> nginx;
    // Used only as a dictionary for the expected texts and not installed in this process. It reads
    // the same file that install_updater() copies, so both sides share one source.
    QTranslator chinese;
};

void Tst_Conformance::initTestCase()
{
    // Runs once before the tests; if a check in here fails, Qt Test does not go on to them.
    nginx = std::make_unique<Local_Nginx>(site.path());
    QString error;
    QVERIFY2(nginx->start(&error), qPrintable(error));
    QVERIFY(chinese.load(QString(TRANSLATIONS_DIR) + "/Update_zh_cn.qm"));
}

QString Tst_Conformance::publish(const QString &product)
{
    Release_Site release(site.path() + "/" + product);
    // The order of these calls numbers the files 0, 1 and 2, and whole_update() expects those
    // numbers in the log. File 0 stays the main program because set_main() is not called.
    release.add(main_path, main_program);
    release.add("/data/same.txt", "the same in both editions");
    release.add("/data/new.txt", "new in edition 2");
    const QString base = nginx->base_url() + "/" + product;
    release.publish(product, own_platform(), own_edition(2), base);
    return base;
}

std::unique_ptr<Sandbox> Tst_Conformance::installation(const QString &folder, const QString &product,
                                                       int language)
{
    // The folder name is passed where Sandbox takes a product, so the root can be named without
    // regard to the product that update.ini gives.
    auto box = std::make_unique<Sandbox>(folder);
    box->write("Config/update.ini", QString("[Current]\nName=%1\nEdition=%2\nTeamWeb=%3\n")
                                        .arg(product, own_edition(1), nginx->base_url() + "/" + product)
                                        .toUtf8());
    // The language is read from a file named after the product; in these tests 0 means English and
    // 1 Chinese.
    box->write("Config/" + product + "_config.ini", "[UI]\nLanguage=" + QByteArray::number(language) + "\n");
    box->write(main_path.mid(1), old_main);
    // Same bytes as in the release, so this file must be checked and left alone. data/new.txt is
    // not written at all, which covers a file missing locally.
    box->write("data/same.txt", "the same in both editions");
    return box;
}

void Tst_Conformance::whole_update_data()
{
    // Four rows cross the two languages with the two places of the executable; the fifth changes
    // only the root's name, and with it the expected log folder.
    QTest::addColumn<int>("language");
    QTest::addColumn<bool>("in_bin");
    QTest::addColumn<QString>("folder");
    QTest::newRow("English, Update/Update") << 0 << false << "Acme";
    QTest::newRow("English, Update/bin/Update") << 0 << true << "Acme";
    QTest::newRow("Chinese, Update/Update") << 1 << false << "Acme";
    QTest::newRow("Chinese, Update/bin/Update") << 1 << true << "Acme";
    // The log folder is found from the executable: one level up, one more when that folder's name
    // does not hold the product's, so a root named otherwise has its logs one level above it.
    QTest::newRow("root without the product's name") << 0 << false << "Suite";
}

void Tst_Conformance::whole_update()
{
    QFETCH(int, language);
    QFETCH(bool, in_bin);
    QFETCH(QString, folder);
    const QString product = "Acme";
    // The release has to be in place before the run, and installation() builds the same address
    // from the product name.
    publish(product);
    const auto box = installation(folder, product, language);
    const QString root = box->root();
    const QString updater = install_updater(*box, in_bin);

    const Finished run = run_updater(updater, {}, true);
    QCOMPARE(run.code, 0); // the window closes by itself after the hand-back
    // The main program may still be writing when the updater has exited, so the file is polled
    // for. On Windows it prints backslashes, hence the native separators.
    QTRY_COMPARE(box->read("started.txt").trimmed(), QDir::toNativeSeparators(root).toUtf8());
    QCOMPARE(box->read("data/new.txt"), QByteArray("new in edition 2"));

    const bool root_named = folder.contains(product);
    // With the executable in <root>/Update, one level up is the root. A root whose name holds
    // "Acme" gives <root>/log, any other gives the log folder beside the root.
    const QString log_dir = root_named ? root + "/log" : QFileInfo(root).path() + "/log";
    const QStringList logs = QDir(log_dir).entryList(QDir::Files);
    QCOMPARE(logs.size(), 1);
    QVERIFY2(QRegularExpression("^\\d{4}-\\d\\d-\\d\\d_\\d\\d_\\d\\d_\\d\\d_update\\.log$").match(logs[0]).hasMatch(),
             qPrintable(logs[0]));
    QByteArray bytes = read_file(log_dir + "/" + logs[0]);
    QDir(log_dir).removeRecursively();
    QVERIFY(!bytes.startsWith("\xef\xbb\xbf"));
    // A line end here would also give split() an empty last entry, which the stamp pattern below
    // would reject.
    QVERIFY(!bytes.endsWith('\n'));
    if (!linux_file_rules) {
        // The line ends are folded after this check; otherwise each captured text would keep a
        // "\r" at its end and differ from the expected one.
        QVERIFY(!bytes.contains("\n") || bytes.contains("\r\n"));
        bytes.replace("\r\n", "\n");
    }
    QStringList lines;
    // The space after the stamp is required even when the message is empty, so an empty message is
    // captured as "". That is how the first expected line can be "".
    static const QRegularExpression stamped("^(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d) (.*)$");
    for (const QString &line : QString::fromUtf8(bytes).split('\n')) {
        const auto match = stamped.match(line);
        QVERIFY2(match.hasMatch(), qPrintable(line));
        lines << match.captured(2);
    }

    // Only the texts meant for translation are translated, cut where they are cut; the fixed
    // texts and what follows a translated head stay as written.
    const auto tr = [&](const char *source) {
        // translate() gives an empty string for a text it does not know, and the source text is
        // then expected as it stands.
        const QString translated = language == 1 ? chinese.translate("Update_Dialog", source) : QString();
        return translated.isEmpty() ? QString(source) : translated;
    };
    const QString manifest_name = "inf_" + product + "_" + own_platform() + ".ini";
    // The downloaded manifest has to survive the run, because its MD5 is worked out from this file
    // for the line after "download finished!".
    const QString manifest = root + "/TEMP/Download/" + manifest_name;
    const QString url = nginx->base_url() + "/" + product + "/update/latest/" + manifest_name;
    // The source texts are also the keys of the translation, so they must match the program's
    // spelling letter for letter; a corrected word would be looked up in vain. Where a value
    // follows, only the head goes through tr().
    QStringList expected{"",
                         "[AutoCheck]",
                         tr("Ready to prepare..."),
                         linux_file_rules ? tr("Current environment is [Linux].")
                                          : tr("Current environment is [Winodows] NT."),
                         tr("The web ini file is linked to: ") + url,
                         tr("Download web ini start..."),
                         "",
                         "[Download-Ini]",
                         progress,
                         manifest_name + " download finished!",
                         Sandbox::md5(read_file(manifest)),
                         tr("Download web ini finish."),
                         tr("Check the web ini..."),
                         tr("Target ini path:  ") + manifest,
                         tr("Ready to update..."),
                         "",
                         "[Main-Update-Prepare]",
                         tr("Update start..."),
                         tr("Update file check...start at (current/total): ") + "0/3"};
    // Repeats what publish() adds, in the same order; the two have to be changed together.
    const QList<QPair<QString, QByteArray>> entries{{main_path, main_program},
                                                    {"/data/same.txt", "the same in both editions"},
                                                    {"/data/new.txt", "new in edition 2"}};
    // The last entry is what the log shows in place of an MD5 when there is no local file.
    const QStringList before{Sandbox::md5(old_main), Sandbox::md5("the same in both editions"),
                             "Wrong filepath"};
    for (int i = 0; i < entries.size(); ++i) {
        // Two ways of counting meet here: the second file is announced as "[Checking]: 2/3" but is
        // called file 1 in the lines that follow.
        const QString n = QString::number(i);
        const QString local = root + entries[i].first;
        const QString md5 = Sandbox::md5(entries[i].second);
        expected << "[Checking]: " + QString::number(i + 1) + "/3"
                 << tr("The ") + n + " file should be located at: " + local
                 << "MD5 of file " + n + " in ini should be: " + md5 << "MD5 of file " + n + " in local is: " + before[i];
        // For file 1 the sums agree, so the log has this one line, untranslated, and goes on to
        // the next file without a download.
        if (before[i] == md5) {
            expected << "The " + n + " file does not need update/modify.";
            continue;
        }
        // Each download is finished and its MD5 logged before the next file is checked, so these
        // lines stand inside the loop and not after it.
        expected << tr("The ") + n + " file needs update/modify." << tr("Download file ") + n + " to: " + local
                 << progress << QFileInfo(local).fileName() + " download finished!" << md5
                 << tr("Download file ") + n + " finished.";
    }
    expected << tr("Create baned dir list") << tr("Get all local file infomations.") << tr("Main dir in: ") + root;
    if (linux_file_rules)
        expected << tr("Grant executable permissions in linux.")
                 << tr("Treat: ") + root + main_path + tr(" successful.");
    expected << "Update finished." << tr("Ready to start the main program...") << root + main_path;
    if (!linux_file_rules)
        expected << "To start " + root + main_path;
    expected << "Main Path: " + root + main_path << tr("Update progress finished.");
    QString difference;
    QVERIFY2(same_lines(lines, expected, &difference), qPrintable(difference + "\n" + lines.join('\n')));
    // If the translation lacked its entries, both the log and the expected lines could be English
    // and still agree. This check rules that out.
    if (language == 1)
        QVERIFY(tr("Update progress finished.") != "Update progress finished."); // Chinese indeed
    QVERIFY(!QFile::exists(root + "/TEMP/unsaved_update.log"));
}

void Tst_Conformance::up_to_date_leaves_no_log()
{
    const QString product = "Current";
    publish(product);
    const auto box = installation("CurrentSuite", product, 0);
    // Only the edition is raised to the published one; the files stay those of edition 1. A run
    // that went by file contents would update here, one that goes by the edition must not.
    box->write("Config/update.ini", read_file(box->root() + "/Config/update.ini")
                                        .replace(own_edition(1).toUtf8(), own_edition(2).toUtf8()));
    const QString updater = install_updater(*box, false);
    // The window stays open when it is up to date: it is closed from outside after a while.
    QProcess window;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    window.setProcessEnvironment(env);
    window.start(updater, QStringList());
    QVERIFY(window.waitForStarted(10000));
    // Once the manifest is there, the web check has got as far as its download.
    const QString kept = box->root() + "/TEMP/Download/inf_" + product + "_" + own_platform() + ".ini";
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(kept), 20000);
    // Leaves time for a log or a started program to show up, so that their absence below means
    // something.
    QTest::qWait(1500);
    window.kill();
    window.waitForFinished(5000);
    QVERIFY(!QDir(box->root() + "/log").exists());
    QVERIFY(!QFile::exists(box->root() + "/started.txt"));
}

void Tst_Conformance::repair_alone_is_a_console_run()
{
    const QString product = "Repair";
    publish(product);
    const auto box = installation("RepairSuite", product, 0);
    const QString updater = install_updater(*box, false);
    // No window platform is set, so --repair alone has to be enough to choose the console run.
    const Finished run = run_updater(updater, {"--repair"}, false);
    QCOMPARE(run.code, 0);
    QVERIFY2(run.out.contains("Repair: every file is compared with the published edition " + own_edition(2)),
             qPrintable(run.out + run.err));
    // The summary must be the last line. Trimming first keeps the final line end from adding an
    // empty one after it.
    QVERIFY(run.out.trimmed().split('\n').last().contains("Summary: edition " + own_edition(1) + " updated to "));
    QCOMPARE(box->read("data/new.txt"), QByteArray("new in edition 2"));
    // Polled for, because the main program runs on its own once the updater has handed back.
    QTRY_VERIFY(QFile::exists(box->root() + "/started.txt"));
}

void Tst_Conformance::unknown_arguments_are_ignored()
{
    const QString product = "Typo";
    publish(product);
    const auto box = installation("TypoSuite", product, 0);
    const QString updater = install_updater(*box, false);
    // One argument looks like an option and one does not; both must be reported, and the update
    // must go through all the same.
    const Finished run = run_updater(updater, {"--chekc", "extra"}, true);
    QCOMPARE(run.code, 0);
    // The "\n" in the searched texts pins the end of the line, so nothing may follow the
    // argument's name.
    QVERIFY2(run.err.contains("ignoring unknown argument --chekc\n") &&
                 run.err.contains("ignoring unknown argument extra\n"),
             qPrintable(run.err));
    QVERIFY(run.out.isEmpty()); // the window's run, not a console one
    QCOMPARE(box->read("data/new.txt"), QByteArray("new in edition 2"));
    QCOMPARE(box->logs().size(), 1);
}

// A core application is enough for this process, since the windows belong to the updaters it
// starts.
QTEST_GUILESS_MAIN(Tst_Conformance)
#include "tst_conformance.moc"
