// The web ini as the updater reads it: its rules, read once as QSettings would read it.

#include "engine/manifest.h"
#include "support/platform_rules.h"
#include "support/qt_compat.h"
#include "support/sandbox.h"

#include <QSettings>
#include <QtTest>

using Spoiled = QMap<int, QString>; // entry -> how its values are spoiled

// Tests how a web ini is judged and read: single paths and addresses through the static checks of
// Manifest, whole files through check(), and the reading itself by comparing its values with those
// of QSettings. Qt Test calls a _data method first, then runs the method of the same name once per
// row, fetching columns by name, so names and types must agree in both. Tests that need a file
// write inf.ini into a temporary directory of their own, so no state passes between rows.
class Tst_Manifest : public QObject
{
    Q_OBJECT

private slots:
    void manifest_checks_data();
    void manifest_checks();
    void case_only_differences_data();
    void case_only_differences();
    void names_follow_the_platform_case_rule();
    void addresses_on_one_server_judged_as_each_alone();
    void first_broken_rule_of_a_large_manifest_data();
    void first_broken_rule_of_a_large_manifest();
    void manifest_reads_as_qsettings_does_data();
    void manifest_reads_as_qsettings_does();
};

// Each row gives a path, the file name its entry states, and whether the pair may be used. Where
// the expected value is linux_file_rules, the row is usable under Linux rules and refused under
// Windows ones.
void Tst_Manifest::manifest_checks_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("usable");
    QTest::newRow("plain") << "/bin/app"
                           << "app" << true;
    QTest::newRow("root file") << "/app"
                               << "app" << true;
    QTest::newRow("no leading slash") << "bin/app"
                                      << "app" << false;
    QTest::newRow("other file name") << "/bin/app"
                                     << "tool" << false;
    // The path ends in the letters "app", yet its last segment is "myapp": the file name must
    // equal the whole segment, so a plain ends-with comparison would wrongly accept this row.
    QTest::newRow("name is a suffix only") << "/bin/myapp"
                                           << "app" << false;
    // The last segment does match the file name here, so the refusal can come from the ".."
    // segments alone.
    QTest::newRow("dot dot") << "/bin/../../etc/app"
                             << "app" << false;
    QTest::newRow("dot") << "/./app"
                         << "app" << false;
    QTest::newRow("backslash") << "/bin\\..\\app"
                               << "app" << false;
    // Refused under both rule sets, unlike the colon inside a file name further down, which Linux
    // rules let through.
    QTest::newRow("drive letter") << "/C:/app"
                                  << "app" << false;
    // Splitting at the slashes leaves an empty segment before "app".
    QTest::newRow("empty segment") << "//app"
                                   << "app" << false;
    // The updater's own files in its working area are removed or rewritten by the updater itself.
    QTest::newRow("staging area") << "/TEMP/Update/journal"
                                  << "journal" << false;
    QTest::newRow("the fetched web ini") << "/TEMP/Download/inf_App_linux.ini"
                                         << "inf_App_linux.ini" << false;
    QTest::newRow("the lock") << "/TEMP/update.lock"
                              << "update.lock" << false;
    QTest::newRow("a file being written") << "/TEMP/digest.cache.new"
                                          << "digest.cache.new" << false;
    // The file lies two levels below the reserved folder, so the rule has to cover everything
    // under it and not just its direct children.
    QTest::newRow("the kept edition") << "/TEMP/previous/files/3"
                                      << "3" << false;
    // TEMP itself is open to entries; the rows above are refused for particular names inside it.
    QTest::newRow("elsewhere in TEMP") << "/TEMP/cache/app"
                                       << "app" << true;
    // "update.lock" is a prefix of this name but not the name itself, so reserved names must be
    // compared whole.
    QTest::newRow("a name that only begins like one") << "/TEMP/update.lockfile"
                                                      << "update.lockfile" << true;
    // The working area is the TEMP at the root of the installation; the same folder names deeper
    // down are ordinary ones.
    QTest::newRow("TEMP below the root") << "/Config/TEMP/Update/app"
                                         << "app" << true;
    // Under Windows rules this is the same folder as /TEMP/Update and is refused; under Linux
    // rules it is another folder and may be used.
    QTest::newRow("temp in other letters") << "/temp/update/app"
                                           << "app" << linux_file_rules;
    // Windows drops trailing dots and spaces and reads a colon as a data stream: the name written
    // would not be the name checked (into the working area, say). Plain names elsewhere.
    QTest::newRow("a trailing dot") << "/TEMP./Update/journal"
                                    << "journal" << linux_file_rules;
    QTest::newRow("a trailing space") << "/bin /app"
                                      << "app" << linux_file_rules;
    QTest::newRow("a file name with a trailing dot") << "/bin/app."
                                                     << "app." << linux_file_rules;
    QTest::newRow("a data stream") << "/bin/app.exe:payload"
                                   << "app.exe:payload" << linux_file_rules;
    QTest::newRow("dots inside a name") << "/lib/libcore.so.2"
                                        << "libcore.so.2" << true;
    // Windows opens its devices for these names, whatever the extension: reading the console
    // waits for a key, and what goes to the null device is gone.
    QTest::newRow("the console") << "/bin/con"
                                 << "con" << linux_file_rules;
    // Tries two things at once: the device name in capitals, and an extension that does not make
    // it an ordinary file.
    QTest::newRow("the null device with an extension") << "/data/NUL.txt"
                                                       << "NUL.txt" << linux_file_rules;
    // Device names count in each segment, not just in the last one.
    QTest::newRow("a port as a folder") << "/com1/app"
                                        << "app" << linux_file_rules;
    QTest::newRow("a name that only begins like a device") << "/data/console.txt"
                                                           << "console.txt" << true;
    // Windows reserves LPT with a single digit, so "lpt10" is a plain name although it begins with
    // "lpt1".
    QTest::newRow("a port beyond the nine") << "/data/lpt10"
                                            << "lpt10" << true;
    // Windows knows "update.lock" as "UPDATE~1.LOC" too.
    QTest::newRow("a short name in the working area") << "/TEMP/UPDATE~1.LOC"
                                                      << "UPDATE~1.LOC" << linux_file_rules;
    // Outside the working area a short name hides no reserved file, so it is usable under both
    // rule sets.
    QTest::newRow("a short name elsewhere") << "/bin/APPLIC~1.EXE"
                                            << "APPLIC~1.EXE" << true;
}

void Tst_Manifest::manifest_checks()
{
    QFETCH(QString, path);
    QFETCH(QString, file);
    QFETCH(bool, usable);
    // Compares the verdict alone, not the message. The conversion to bool is spelled out because
    // QCOMPARE wants the same type on both sides.
    QCOMPARE(bool(Manifest::check_path(path, file)), usable);
}

// The second path is added after "/data/readme.txt". An empty problem means that check() must
// accept the manifest.
void Tst_Manifest::case_only_differences_data()
{
    QTest::addColumn<QString>("edition");
    QTest::addColumn<QString>("second_path");
    QTest::addColumn<QString>("problem");
    QTest::newRow("Windows: one file twice") << "W0002"
                                             << "/Data/README.txt"
                                             << "Path_1: differs only in case from an earlier entry";
    // The same path as in the row above, now accepted: the outcome follows the edition, W or L,
    // and not the platform the test runs on.
    QTest::newRow("Linux: two files") << "L0002"
                                      << "/Data/README.txt"
                                      << "";
    // "readme2" differs in more than case, so the Windows rule has nothing to object to.
    QTest::newRow("Windows: two files") << "W0002"
                                        << "/data/readme2.txt"
                                        << "";
}

void Tst_Manifest::case_only_differences()
{
    // Windows file names ignore case: installing both entries would leave whichever came last.
    QFETCH(QString, edition);
    QFETCH(QString, second_path);
    QFETCH(QString, problem);
    QTemporaryDir dir;
    Release_Site site(dir.path());
    // Added first, this becomes entry 0 and the second path entry 1, which is why the expected
    // message names Path_1: the later of the two entries is the one reported.
    site.add("/data/readme.txt", "a");
    site.add(second_path, "b");
    write_file(dir.path() + "/inf.ini", site.manifest(edition, "http://127.0.0.1:1").toUtf8());
    const Result found = Manifest(dir.path() + "/inf.ini").check();
    QCOMPARE(found.error(), problem);
}

// The file spells its names "current", "edition" and "COUNT", while the lookups ask for "Current"
// and "Edition". With Windows rules they meet; with Linux rules nothing is found.
void Tst_Manifest::names_follow_the_platform_case_rule()
{
    // As QSettings reads INI files there: Windows without regard to case, Linux exactly.
    QTemporaryDir dir;
    write_file(dir.path() + "/inf.ini", "[current]\nedition=W0002\nCOUNT=1\n[file]\nfile_0=a.txt\n");
    const Manifest manifest(dir.path() + "/inf.ini");
    // Makes sure that the manifest's own plain reader is the one tried here, since that reader has
    // to follow the case rule by itself.
    QVERIFY(manifest.read_plainly());
    const bool windows = !linux_file_rules;
    QCOMPARE(manifest.value("Current", "Edition"), windows ? QString("W0002") : QString());
    // With Linux rules the count is not found under its exact name and reads as 0.
    QCOMPARE(manifest.count(), windows ? 1 : 0);
    // With Linux rules this asks for an entry beyond the count, which must give an empty file name
    // and not fail.
    QCOMPARE(manifest.entry(0).file, windows ? QString("a.txt") : QString());
}

void Tst_Manifest::addresses_on_one_server_judged_as_each_alone()
{
    // A manifest's addresses are judged with the server's part remembered from the one before:
    // each verdict must be the one the address gets alone, in any order, for sound and broken
    // servers, plain and unusual paths alike.
    const QStringList heads{"http://127.0.0.1/", "https://127.0.0.1:8443/",
                            "http://h/",         "http://127.0.0.1:99999/",
                            "http://:80/",       "http:///",
                            "HTTP://h/",         "http://a:b:c/",
                            "http://xn--a/",     "http://xn--bcher-kva/",
                            "ftp://h/",          "http://[::1]/",
                            "http://u@h/",       "http://h:/",
                            "http://-h-/",       "http://h..h/",
                            "http://999.1.1.1/", "http://h~_/"};
    // These tails vary the path alone: dot segments plain and percent-encoded, an encoded slash, a
    // query, a fragment, a space, a backslash, non-ASCII text and stray colons.
    const QStringList tails{"a.bin",    "d/a.bin", "d/",     "",    ".",   "..",  "d/.",
                            "d/..",     "a%2Fb",   "%2e%2e", "a?b", "a#b", "a b", "a\\b",
                            "数据.bin", "d//e",    ":",      "a:b", "~",   "-._~"};
    // The tails form the inner loop, so 20 addresses in a row share one server and the memo is put
    // to use. With 18 heads this makes 360 addresses.
    QStringList urls;
    for (const QString &head : heads)
        for (const QString &tail : tails)
            urls << head + tail;
    // Random addresses from the characters that matter, in a bounded number of rounds.
    const QString alphabet = "ab.-_~/:%2F?#@[]\\ 9数";
    // A fixed seed gives the same addresses on each run, so a failure can be repeated.
    quint32 seed = 12345;
    const auto next = [&seed](int bound) {
        seed = seed * 1103515245u + 12345u;
        return int((seed >> 16) % quint32(bound));
    };
    // Here the head is drawn anew each time, so the server often changes from one address to the
    // next and a remembered part must be given up as often as it is used.
    for (int n = 0; n < 4000; ++n) {
        QString url = heads[next(heads.size())];
        // The length is drawn once, when the loop starts: 0 to 11 characters, where 0 leaves the
        // bare head.
        for (int length = next(12); length > 0; --length)
            url += alphabet[next(alphabet.size())];
        urls << url;
    }
    // Lives outside the loop on purpose: with a new memo per address nothing would ever be
    // remembered and the comparison would prove nothing.
    Manifest::Url_Memo memo;
    for (const QString &url : urls) {
        const Result alone = Manifest::check_url(url);
        const Result remembered = Manifest::check_url(url, &memo);
        // The error texts must agree too, so a remembered refusal has to carry the same reason as
        // a fresh one. The address is printed on failure because the loop has no row name to show.
        QVERIFY2(bool(alone) == bool(remembered) && alone.error() == remembered.error(), qPrintable(url));
    }
    // Fixed verdicts with the well-used memo, as the loop above would also pass if both ways were
    // wrong alike. The second address shares the server of the first: what is remembered of a
    // sound server must not excuse a broken path.
    QVERIFY(Manifest::check_url("http://127.0.0.1/d/a.bin", &memo));
    QVERIFY(!Manifest::check_url("http://127.0.0.1/d/..", &memo));
}

void Tst_Manifest::first_broken_rule_of_a_large_manifest_data()
{
    // Entries whose values are spoiled ("md5", "url" or "path"), or whose path is that of entry 10
    // ("duplicate"): the rule reported is the first broken in the order of the entries, wherever
    // the entries are checked.
    QTest::addColumn<Spoiled>("spoiled");
    // The key that the error must begin with; empty for a manifest that passes.
    QTest::addColumn<QString>("first_key");
    QTest::newRow("sound") << Spoiled{} << "";
    QTest::newRow("the last entry") << Spoiled{{9999, "url"}} << "Url_9999";
    QTest::newRow("one early, one late") << Spoiled{{2000, "md5"}, {8000, "path"}} << "Md5_2000";
    QTest::newRow("one late, then one early in the file") << Spoiled{{8000, "md5"}, {1, "path"}} << "Path_1";
    // Entry 7000 takes the path of entry 10, and the later entry is blamed. Duplicates show only
    // when entries are compared with each other, yet they must keep their place among the faults
    // of single entries.
    QTest::newRow("a duplicate before a broken entry")
        << Spoiled{{7000, "duplicate"}, {9000, "md5"}} << "Path_7000";
    QTest::newRow("a broken entry before a duplicate")
        << Spoiled{{3000, "md5"}, {7000, "duplicate"}} << "Md5_3000";
    // Both faults sit in one entry: within it the address is judged before the repeated path.
    QTest::newRow("a duplicate with a broken address") << Spoiled{{6000, "duplicate url"}} << "Url_6000";
    // A control character anywhere is reported before any other rule.
    QTest::newRow("a C1 control after a broken entry") << Spoiled{{100, "md5"}, {9000, "c1"}} << "File_9000";
    // The DEL goes into the address alone, so the key reported is Url and not File.
    QTest::newRow("a DEL in a late address") << Spoiled{{9500, "del"}} << "Url_9500";
}

// Writes 10000 entries with the row's faults worked in, then compares the key named in the error.
// The entries are numerous so that faults can lie thousands of entries apart.
void Tst_Manifest::first_broken_rule_of_a_large_manifest()
{
    QFETCH(Spoiled, spoiled);
    QFETCH(QString, first_key);
    const int count = 10000;
    // The four sections grow side by side, one line per entry each, and are joined once the loop
    // is done.
    QByteArray sections[4] = {"[File]\n", "[Md5]\n", "[Url]\n", "[Path]\n"};
    for (int n = 0; n < count; ++n) {
        const QByteArray number = QByteArray::number(n);
        const QString how = spoiled.value(n);
        // The bytes c2 85 are U+0085 in UTF-8, a C1 control character. A duplicate is named
        // "f10.txt" in all its values, so its file name still fits its path and the repetition is
        // the one rule broken.
        const QByteArray name = (how == "c1" ? "f\xc2\x85" : "f") +
                                QByteArray::number(how.contains("duplicate") ? 10 : n) + ".txt";
        sections[0] += "File_" + number + "=" + name + "\n";
        sections[1] += "Md5_" + number + "=" + (how == "md5" ? "not a digest" : QByteArray(32, 'a')) + "\n";
        // Uses contains() where the lines around it use ==, so that "duplicate url" spoils the
        // address as well as the name.
        sections[2] += "Url_" + number + "=" +
                       (how.contains("url") ? "ftp://127.0.0.1/" : "http://127.0.0.1/") +
                       (how == "del" ? "\x7f" : "") + name + "\n";
        sections[3] += "Path_" + number + "=" + (how == "path" ? "/d/../" : "/d/") + name + "\n";
    }
    QTemporaryDir dir;
    write_file(dir.path() + "/inf.ini", "[Current]\nEdition=L0002\nCount=" + QByteArray::number(count) +
                                            "\n" + sections[0] + sections[1] + sections[2] + sections[3]);
    const Result found = Manifest(dir.path() + "/inf.ini").check();
    // Keeps what stands before the first colon: "Path_1: differs only in case" gives "Path_1".
    // Without an error the text is empty, which is what the sound row expects.
    QCOMPARE(found.error().section(':', 0, 0), first_key);
}

// The plain column says whether the manifest's own reader takes the text. It does not mark broken
// files: rows with false must give the values of QSettings as well.
void Tst_Manifest::manifest_reads_as_qsettings_does_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("plain");
    // In quotes the comma and the semicolon belong to the value. Without them QSettings would make
    // a list of it at the comma and end it at the semicolon.
    const QByteArray entry = "[File]\nFile_0=\"a, b; c.txt\"\n[Md5]\nMd5_0=0123456789abcdef0123456789abcdef\n"
                             "[Path]\nPath_0=\"/d/a, b; c.txt\"\n";
    QTest::newRow("as published") << "[Current]\nName=\"Demo\"\nEdition=\"L0002\"\nCount=1\n" + entry << true;
    QTest::newRow("quotes and backslashes escaped")
        << QByteArray("[Current]\nEdition=\"say \\\"hi\\\" \\\\ bye\"\nCount=1\n") + entry << true;
    QTest::newRow("non-ASCII") << QString::fromUtf8("[File]\nFile_0=\"说明.txt\"\n").toUtf8() << true;
    QTest::newRow("CRLF and a byte-order mark") << "\xef\xbb\xbf[Current]\r\nCount=1\r\n" + entry << true;
    // Entry numbers may leap and come back: File_99999 stands between 0 and 1 and must neither be
    // lost nor bring in keys for the gap.
    QTest::newRow("an entry far out of order")
        << QByteArray("[File]\nFile_0=a\nFile_99999=b\nFile_1=c\n") << true;
    // QSettings reads this value as a list of two, whose toString() is empty, and not as the text
    // "a,b".
    QTest::newRow("a comma without quotes") << QByteArray("[File]\nFile_0=a,b\nFile_1=c\n") << false;
    QTest::newRow("spaces around the equals sign") << QByteArray("[Current]\nCount = 3\n") << false;
    QTest::newRow("escapes") << QByteArray("[Current]\nEdition=\"L\\t\\x41\\0x\"\n") << false;
    QTest::newRow("a variant") << QByteArray("[Current]\nEdition=@ByteArray(L0002)\n") << false;
    QTest::newRow("comments") << QByteArray("; note\n[Current]\n# other\nCount=1\n") << false;
    QTest::newRow("keys before a section") << QByteArray("Count=1\n[Current]\nEdition=L0001\n") << false;
    QTest::newRow("a key twice") << QByteArray("[Current]\nEdition=L0001\nEdition=L0002\n") << false;
    // QSettings lists the keys of [General] without a section, so this key is plain "Count".
    QTest::newRow("a General section") << QByteArray("[General]\nCount=1\n") << false;
    // In a key QSettings decodes %69 to "i", so this one is called "Edition".
    QTest::newRow("an escaped key") << QByteArray("[Current]\nEd%69tion=L0001\n") << false;
    QTest::newRow("names in other cases") << QByteArray("[current]\nedition=\"L0002\"\nCOUNT=1\n") << true;
    // Keys that fit no entry still count: Url_7 has no entry, Size_x no number, and Url_00 must
    // not be merged with Url_0.
    QTest::newRow("compressed forms")
        << entry + "[Zstd]\nUrl_0=\"http://h/x/a.zst\"\nSize_0=12\nUrl_7=far\nSize_x=1\nUrl_00=z\n"
        << true;
    QTest::newRow("a compressed form's key twice") << entry + "[Zstd]\nUrl_0=a\nUrl_0=b\n" << false;
    // The two [Current] blocks act as one section, so Count and Edition are both found in it.
    QTest::newRow("a section twice")
        << QByteArray("[Current]\nCount=1\n[File]\nFile_0=a\n[Current]\nEdition=L0001\n") << true;
    // Megabytes of entries between the blocks, without a line end after the last one: the
    // [Current] blocks are found in a large manifest too, and lines cut by its reading do not
    // show.
    QByteArray large = "[Current]\nName=\"Demo\"\nCount=70000\n[File]\n";
    // Adds about 1.66 million bytes, so that the second [Current] block lies far from the first.
    for (int n = 0; n < 70000; ++n)
        large += "File_" + QByteArray::number(n) + "=\"f" + QByteArray::number(n) + ".txt\"\n";
    // [CurrentX] merely begins like [Current]; section names must be compared whole, or A=1 would
    // slip into the section.
    QTest::newRow("a large manifest") << large + "[CurrentX]\nA=1\n[Current]\nSerial=7" << true;
}

void Tst_Manifest::manifest_reads_as_qsettings_does()
{
    // Whichever reader the manifest takes, every value is the one QSettings gives.
    QFETCH(QByteArray, text);
    QFETCH(bool, plain);
    QTemporaryDir dir;
    const QString path = dir.path() + "/inf.ini";
    write_file(path, text);
    const Manifest manifest(path);
    // Fixes which reader was used, so that a text meant for the plain one cannot pass unnoticed
    // through the other.
    QCOMPARE(manifest.read_plainly(), plain);
    QSettings settings(path, QSettings::IniFormat);
    // Must come before the first value is read: Qt 5 takes the bytes of an INI file for Latin-1
    // unless told otherwise, which would spoil the non-ASCII row.
    use_utf8(settings);
    // Both lists are sorted before they are compared, since the order of the keys is no part of
    // what is promised. A key too many, too few or listed twice still shows.
    QStringList expected = settings.allKeys(), actual = manifest.keys();
    expected.sort();
    actual.sort();
    QCOMPARE(actual, expected);
    for (const QString &key : expected) {
        // "File/File_0" is split into "File" and "File_0". Without a slash the index is -1, so the
        // section is empty and mid(0) keeps the whole key.
        const int slash = key.indexOf('/');
        const QString section = slash < 0 ? QString() : key.left(slash);
        QCOMPARE(manifest.value(section, key.mid(slash + 1)), settings.value(key).toString());
    }
    // What is read of the [Current] blocks alone (an edition's serial, before the whole manifest).
    const Manifest current = Manifest::current_section(path);
    // mid(8) drops "Current/", which is eight characters long.
    for (const QString &key : expected)
        if (key.startsWith("Current/"))
            QCOMPARE(current.value("Current", key.mid(8)), settings.value(key).toString());
}

QTEST_GUILESS_MAIN(Tst_Manifest)
#include "tst_manifest.moc"
