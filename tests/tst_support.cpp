#include "build_config.h"
#include "support/digest.h"
#include "support/file_scanner.h"
#include "support/host_process.h"
#include "support/ini_file.h"
#include "support/md5_tool.h"
#include "support/permission_tool.h"
#include "support/platform_rules.h"
#include "support/settings.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>

#include <unistd.h>
#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

namespace {

// Creates missing parent directories first, so callers can name deep paths directly. QVERIFY
// returns from this helper alone: when the open fails, the failure is recorded but the calling
// test goes on without the file. The QFile closes as the function returns, so the content is
// written out before the caller reads the path.
void write_file(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

// The MD5 of zero bytes. Tests use it both for files that are empty and for things that exist but
// yield no bytes, such as a directory or a pipe.
const QString empty_md5 = "d41d8cd98f00b204e9800998ecf8427e";

} // namespace

class Tst_Support : public QObject
{
    Q_OBJECT

private slots:
    void line_forms_data();
    void line_forms();
    void load_and_entries();
    void load_stops_at_space();
    void entry_of_header_with_equals();
    void line_out_of_range();
    void load_missing_keeps_lines();
    void keyed_round_trip();
    void keyed_list_value_reads_empty();

    void md5_rfc1321_data();
    void md5_rfc1321();
    void md5_files();
    void pipes_read_as_nothing();
    void md5_large_file_in_pieces();
    void md5_beyond_2_gib();
    void md5_state_carried_over_data();
    void md5_state_carried_over();
    void md5_state_that_is_not_one();

    void permission();

    void scanner_order_and_exclusions();
    void scanner_edge_cases();
    void scanner_walk_follows_directory_listings();
    void scanner_reads_again_what_changed_data();
    void scanner_reads_again_what_changed();
};

// The rows pin two independent rules. A section starts with "[", ends with "]" and has something
// between them; a key line has "=" somewhere, but neither as its first nor as its last character.
void Tst_Support::line_forms_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("section");
    QTest::addColumn<bool>("key");
    QTest::newRow("[a]") << "[a]" << true << false;
    QTest::newRow("[]") << "[]" << false << false;
    QTest::newRow("a=b") << "a=b" << false << true;
    QTest::newRow("ab=") << "ab=" << false << false;
    // The last character decides: the "=" inside would do on its own, yet the trailing one refuses
    // the line.
    QTest::newRow("a=b=") << "a=b=" << false << false;
    QTest::newRow("=ab") << "=ab" << false << false;
    QTest::newRow("a=") << "a=" << false << false;
    QTest::newRow("a=b=c") << "a=b=c" << false << true;
    // Both tests answer true here, so code that asks is_key without asking is_section first takes
    // this header for a key.
    QTest::newRow("[s=t]") << "[s=t]" << true << true;
    QTest::newRow(";note") << ";note" << false << false;
    // "#" does not start a comment for this parser, while ";note" above fails simply for having no
    // "=".
    QTest::newRow("#k=v") << "#k=v" << false << true;
}

void Tst_Support::line_forms()
{
    QFETCH(QString, line);
    QFETCH(bool, section);
    QFETCH(bool, key);
    QCOMPARE(Ini_File::is_section(line), section);
    QCOMPARE(Ini_File::is_key(line), key);
}

// entry takes a section index and a key index within that section, both from 0. The ";note" line
// and the blank line are dropped on loading, so ten lines in the file become eight.
void Tst_Support::load_and_entries()
{
    QTemporaryDir dir;
    const QString path = dir.path() + "/a.ini";
    write_file(path, "top=1\n[one]\na=b=c\nk2=v2\n;note\n\n[two]\n#k=v\nx=y\n[x=1\n");
    Ini_File ini;
    const QStringList lines = ini.load(path);
    QCOMPARE(lines, QStringList({"top=1", "[one]", "a=b=c", "k2=v2", "[two]", "#k=v", "x=y", "[x=1"}));
    QCOMPARE(ini.lines_count(), 8);
    QCOMPARE(ini.sections_count(), 3); // "[x=1" counts by its first character
    // The five are top=1, a=b=c, k2=v2, #k=v and x=y. "[x=1" has an inner "=" too, but it was
    // already counted as a section.
    QCOMPARE(ini.keys_count(), 5);

    Ini_Entry e = ini.entry(0, 0);
    QCOMPARE(e.section, QString("one"));
    QCOMPARE(e.key, QString("a"));
    // The split is at the first "=", so later ones stay in the value.
    QCOMPARE(e.value, QString("b=c"));
    e = ini.entry(1, 0);
    QCOMPARE(e.key, QString("#k"));
    // The key index is checked against the five keys of the whole file, not against the two in
    // section "one". Index 4 therefore passes the check, and the walk runs to the end without a
    // match.
    e = ini.entry(0, 4); // in range, matches nothing: last header walked
    QCOMPARE(e.section, QString("two"));
    QVERIFY(e.key.isEmpty() && e.value.isEmpty());
    // With three sections the valid indexes are 0 to 2, so 3 is refused before any walk and even
    // the section name stays empty.
    e = ini.entry(3, 0);
    QVERIFY(e.section.isEmpty() && e.key.isEmpty());
    QCOMPARE(ini.entry(-1, 0).section, QString());
}

// A line containing spaces ends the load rather than being skipped: "b=2" is well formed but lost
// because it comes after "k = v".
void Tst_Support::load_stops_at_space()
{
    QTemporaryDir dir;
    const QString path = dir.path() + "/a.ini";
    write_file(path, "[s]\na=1\nk = v\nb=2\n");
    Ini_File ini;
    QCOMPARE(ini.load(path), QStringList({"[s]", "a=1"}));
}

void Tst_Support::entry_of_header_with_equals()
{
    QTemporaryDir dir;
    const QString path = dir.path() + "/a.ini";
    write_file(path, "[s=t]\n");
    Ini_File ini;
    ini.load(path);
    // key_count is 0 here, so the range check already refuses key 0
    QCOMPARE(ini.entry(0, 0).key, QString());
    // One real key raises the key count to 1, so key 0 now passes the range check. The walk then
    // meets the header first, which also counts as a key line, and splits it at its "=" into "[s"
    // and "t]"; "a=b" is not reached.
    write_file(path, "[s=t]\na=b\n");
    ini.load(path);
    const Ini_Entry e = ini.entry(0, 0);
    QCOMPARE(e.section, QString("s=t"));
    QCOMPARE(e.key, QString("[s"));
    QCOMPARE(e.value, QString("t]"));
}

void Tst_Support::line_out_of_range()
{
    QTemporaryDir dir;
    write_file(dir.path() + "/a.ini", "[s]\na=1\n");
    Ini_File ini;
    ini.load(dir.path() + "/a.ini");
    QCOMPARE(ini.line(1), QString("a=1"));
    QCOMPARE(ini.line(2), QString());
    QCOMPARE(ini.line(-1), QString());
}

// A failed load leaves the lines of the previous file in place but still moves current_path to the
// new name. After a failure the two therefore describe different files, and callers cannot tell
// the failure from the returned list.
void Tst_Support::load_missing_keeps_lines()
{
    QTemporaryDir dir;
    write_file(dir.path() + "/a.ini", "[s]\na=1\n");
    Ini_File ini;
    ini.load(dir.path() + "/a.ini");
    // The expected message must be announced before the call that prints it; if it never comes, Qt
    // Test fails the slot.
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression("Fail to open .*missing.ini"));
    QCOMPARE(ini.load(dir.path() + "/missing.ini"), QStringList({"[s]", "a=1"}));
    QCOMPARE(ini.current_path(), dir.path() + "/missing.ini");
    QCOMPARE(ini.lines_count(), 2);
}

void Tst_Support::keyed_round_trip()
{
    QTemporaryDir dir;
    const QString path = dir.path() + "/k.ini";
    Ini_File ini;
    // Even a read of a file that does not exist makes that path the current one.
    QCOMPARE(ini.value(dir.path() + "/none.ini", "Current", "Count"), QString());
    QCOMPARE(ini.current_path(), dir.path() + "/none.ini");

    ini.set_value(path, "Current", "Count", 3);
    // A double is stored with six significant digits, so it does not come back exactly as it went
    // in.
    ini.set_value(path, "Current", "Ratio", 1.0 / 3.0);
    ini.set_value(path, "Current", "Name", QString("套件"));
    ini.set_value(path, "top", QString("t"));
    QCOMPARE(ini.value(path, "Current", "Count"), QString("3"));
    QCOMPARE(ini.value(path, "Current", "Ratio"), QString("0.333333"));
    QCOMPARE(ini.value(path, "Current", "Name"), QString("套件"));
    QCOMPARE(Ini_File::read_value(path, "top"), QString("t"));

    // Without a path argument the call works on the path last used by this object, here the one
    // from the reads above. "Current/Count" names the same entry as the pair "Current", "Count".
    ini.set_value("Current/Count", 4); // member path
    QCOMPARE(ini.value(path, "Current/Count"), QString("4"));
    ini.remove(path, "Current", "Count");
    QCOMPARE(ini.value(path, "Current", "Count"), QString());
    ini.remove("top");
    QCOMPARE(ini.value(path, "top"), QString());

    // The constructor takes up a path only if the file exists, unlike value, which keeps a missing
    // one.
    Ini_File missing(dir.path() + "/none.ini");
    QCOMPARE(missing.current_path(), QString());
    Ini_File existing(path);
    QCOMPARE(existing.current_path(), path);
}

// In the INI format of QSettings an unquoted comma separates list items, so Path_0 is a list of
// two and has no single string to return. Paths holding a comma must be quoted to be read back.
void Tst_Support::keyed_list_value_reads_empty()
{
    QTemporaryDir dir;
    const QString path = dir.path() + "/m.ini";
    write_file(path, "[Path]\nPath_0=/a,b.txt\nPath_1=\"/a,b.txt\"\n");
    Ini_File ini;
    QCOMPARE(ini.value(path, "Path", "Path_0"), QString());
    QCOMPARE(ini.value(path, "Path", "Path_1"), QString("/a,b.txt"));
}

void Tst_Support::md5_rfc1321_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("digest");
    QTest::newRow("empty") << "" << empty_md5;
    QTest::newRow("a") << "a"
                       << "0cc175b9c0f1b6a831c399e269772661";
    QTest::newRow("abc") << "abc"
                         << "900150983cd24fb0d6963f7d28e17f72";
    QTest::newRow("message digest") << "message digest"
                                    << "f96b697d7cb7938d525a2f31aaf161d0";
    QTest::newRow("alphabet") << "abcdefghijklmnopqrstuvwxyz"
                              << "c3fcd3d76192e4007dfb496cca67e13b";
    QTest::newRow("alphanumeric") << "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
                                  << "d174ab98d277d9f5a5611c2c9f419d9f";
    QTest::newRow("digits")
        << "12345678901234567890123456789012345678901234567890123456789012345678901234567890"
        << "57edf4a22be3c955ac49da2e2107b67a";
    // The expected digest is taken over the two bytes c3 a9. Hashing the character as Latin-1
    // would cover the single byte e9 and give another result.
    QTest::newRow("non-ASCII is UTF-8")
        << QString::fromUtf8("\xc3\xa9")
        << QString(QCryptographicHash::hash(QByteArray("\xc3\xa9"), QCryptographicHash::Md5).toHex());
}

void Tst_Support::md5_rfc1321()
{
    QFETCH(QString, text);
    QFETCH(QString, digest);
    Md5_Tool tool;
    QCOMPARE(tool.text_md5(text), digest);
    QVERIFY(tool.check_text_md5(digest, text));
    // Digests are compared as exact text, so upper-case hex does not match the lower-case form the
    // tool produces.
    QVERIFY(!tool.check_text_md5(digest.toUpper(), text));
}

void Tst_Support::md5_files()
{
    QTemporaryDir dir;
    Md5_Tool tool;
    write_file(dir.path() + "/empty", "");
    write_file(dir.path() + "/abc", "abc");
    QCOMPARE(tool.file_md5(dir.path() + "/empty"), empty_md5);
    QCOMPARE(tool.file_md5(dir.path() + "/empty"), tool.text_md5(""));
    QCOMPARE(tool.file_md5(dir.path() + "/abc"), QString("900150983cd24fb0d6963f7d28e17f72"));
    QVERIFY(!tool.check_file_md5("900150983CD24FB0D6963F7D28E17F72", dir.path() + "/abc"));
    // A missing file is reported through the digest string itself, not through a separate error.
    // The check compares that string like any other, which is why the next line holds.
    QCOMPARE(tool.file_md5(dir.path() + "/missing"), QString("Wrong filepath"));
    QVERIFY(tool.check_file_md5("Wrong filepath", dir.path() + "/missing"));
    QCOMPARE(tool.file_md5(dir.path()), empty_md5); // a directory reads as nothing
}

void Tst_Support::pipes_read_as_nothing()
{
#ifdef Q_OS_UNIX
    // Opening a named pipe waits for a writer: a settings file or an installed file that is one
    // must not hold the updater there. Each reads as a file that cannot be read.
    QTemporaryDir dir;
    const QString pipe = dir.path() + "/update.ini";
    QCOMPARE(::mkfifo(QFile::encodeName(pipe).constData(), 0644), 0);
    QCOMPARE(Md5_Tool().file_md5(pipe), empty_md5);
    QCOMPARE(Ini_File().value(pipe, "Current", "Name"), QString());
    QCOMPARE(QSettings(settings_source(pipe), QSettings::IniFormat).value("Current/Name").toString(),
             QString());
    QCOMPARE(team_web_of(pipe), QString(UPDATER_TEAM_WEB));
    // A settings file that is one reads as before.
    write_file(dir.path() + "/plain.ini", "[Current]\nName=App\n");
    QCOMPARE(settings_source(dir.path() + "/plain.ini"), dir.path() + "/plain.ini");
    QCOMPARE(Ini_File().value(dir.path() + "/plain.ini", "Current", "Name"), QString("App"));
#else
    QSKIP("named pipes in the file system are a Unix matter");
#endif
}

void Tst_Support::md5_large_file_in_pieces()
{
    // Larger than one read piece, with a tail, so the piecewise reading is exercised.
    QTemporaryDir dir;
    QByteArray content;
    // That is 3145728 + 12345 = 3158073 bytes, which is no multiple of 64, so the digest also ends
    // inside an MD5 block.
    for (int i = 0; i < (3 << 20) + 12345; ++i)
        content.append(char(i * 31));
    write_file(dir.path() + "/big", content);
    const QString expected = QCryptographicHash::hash(content, QCryptographicHash::Md5).toHex();
    QCOMPARE(Md5_Tool().file_md5(dir.path() + "/big"), expected);
    QCOMPARE(File_Scanner().digest_file(dir.path() + "/big"), expected);
}

// MD5 works on blocks of 64 bytes, so the rows vary what is pending when the state is saved: 63
// bytes with no block done, 4096 bytes as exactly 64 blocks with nothing pending, and 1048593
// bytes as 16384 blocks plus 17. The last row saves after the whole content, leaving an add of
// zero bytes.
void Tst_Support::md5_state_carried_over_data()
{
    QTest::addColumn<int>("at"); // bytes digested before the state is written down
    QTest::newRow("one byte") << 1;
    QTest::newRow("a block less one") << 63;
    QTest::newRow("whole blocks") << 4096;
    QTest::newRow("blocks and a part") << (1 << 20) + 17;
    QTest::newRow("everything") << (2 << 20);
}

void Tst_Support::md5_state_carried_over()
{
    // A later stream taking up the written-down state ends at the digest of the whole.
    QFETCH(int, at);
    QByteArray content(2 << 20, Qt::Uninitialized);
    // The shifted term changes the pattern from one 512-byte stretch to the next, so resuming at a
    // wrong offset is unlikely to give the same digest by chance.
    for (int i = 0; i < content.size(); ++i)
        content[i] = char((i * 131) ^ (i >> 9));
    Digest_Stream first(Digest_Kind::Md5);
    first.add(content.constData(), at);
    const QByteArray state = first.saved_state();

    Digest_Stream later(Digest_Kind::Md5);
    // restore_state returns how many bytes the state covers, which is where the caller must go on
    // feeding.
    QCOMPARE(later.restore_state(state), qint64(at));
    QCOMPARE(later.saved_state(), state);
    later.add(content.constData() + at, content.size() - at);
    QCOMPARE(later.hex(), bytes_digest_hex(content));
}

void Tst_Support::md5_state_that_is_not_one()
{
    Digest_Stream md5(Digest_Kind::Md5);
    md5.add("abc", 3);
    const QByteArray state = md5.saved_state();
    // A state must have exactly the right length: one byte more or less is refused, as are an
    // empty and a cut one. The -1 tells the caller to start again from byte 0, which works because
    // the refused stream is still as new.
    for (const QByteArray &bad : {QByteArray(), state.left(20), state + "x", state.left(state.size() - 1)}) {
        Digest_Stream later(Digest_Kind::Md5);
        QCOMPARE(later.restore_state(bad), qint64(-1));
        QCOMPARE(later.hex(), empty_md5); // left as new
    }
    // SHA-256 has no state to carry over.
    Digest_Stream sha256(Digest_Kind::Sha256);
    QVERIFY(sha256.saved_state().isEmpty());
    QCOMPARE(sha256.restore_state(state), qint64(-1));
}

void Tst_Support::md5_beyond_2_gib()
{
    // Sparse, so it costs no disk; reading it whole into memory would fail past 2 GiB.
    QTemporaryDir dir;
    QFile big(dir.path() + "/big");
    QVERIFY(big.open(QIODevice::WriteOnly));
    QVERIFY(big.resize((qint64(2) << 30) + 4096));
    // The one non-zero byte sits at offset 2147487743, beyond what a signed 32-bit offset can
    // reach, so the digest is right only if the reading gets there.
    big.seek(big.size() - 1);
    big.write("x");
    // Closing writes out the buffered byte before another process reads the file.
    big.close();
    const auto md5sum = Host_Process::run("md5sum", {Host_Process::host_path(dir.path() + "/big")});
    QCOMPARE(md5sum.code, 0);
    // md5sum prints the 32 hex digits first and the file name after them.
    const QString expected = QString::fromLatin1(md5sum.out.left(32));
    QCOMPARE(Md5_Tool().file_md5(dir.path() + "/big"), expected);
}

void Tst_Support::permission()
{
    SKIP_WITHOUT_LINUX_FILE_RULES("execute bits");
    QTemporaryDir dir;
    Permission_Tool tool;
    // Spaces and both kinds of quotes show that the path is taken as one name and not split or
    // unquoted on the way.
    const QString odd = dir.path() + "/with space 'and' \"quotes\"";
    write_file(odd, "x");
    write_file(dir.path() + "/other", "y");
    QVERIFY(tool.grant_permission(odd));
    const auto mode = QFile::permissions(odd);
    QVERIFY(mode & QFileDevice::ExeOwner);
    QVERIFY(mode & QFileDevice::ExeOther);
    QVERIFY(!(mode & QFileDevice::WriteOther));
    QVERIFY(!(mode & QFileDevice::WriteGroup));
    QVERIFY(!(QFile::permissions(dir.path() + "/other") & QFileDevice::ExeOwner));
    QVERIFY(!tool.grant_permission(dir.path() + "/missing"));
    QVERIFY(tool.grant_permission(dir.path())); // a directory exists too
    // The list form is more lenient than the single one: an empty list and a missing path both
    // count as success, while grant_permission returns false for the same missing path.
    QVERIFY(tool.grant_permissions({}));
    QVERIFY(tool.grant_permissions({dir.path() + "/missing"}));
}

void Tst_Support::scanner_order_and_exclusions()
{
    QTemporaryDir dir;
    const QString root = dir.path() + "/root";
    write_file(root + "/b.txt", "b");
    write_file(root + "/A.txt", "a");
    write_file(root + "/sub/app", "app");
    write_file(root + "/sub/deeper/app", "other app");
    write_file(root + "/Update/Update", "u");
    write_file(root + "/log/x.log", "l");
    write_file(root + "/Zed/z", "z");

    File_Scanner scanner;
    // The result is three lists, paths, names and digests, where one index means the same file in
    // all three. Exclusions cover whole subtrees, and one that does not exist is ignored.
    const auto all = scanner.scan(root, QStringList{root + "/Update", root + "/log", root + "/missing"});
    QCOMPARE(all.size(), 3);
    // A directory's own files come before its subdirectories, and names sort without regard to
    // case: "A.txt" precedes "b.txt", and "sub" precedes "Zed", which byte order would reverse.
    QCOMPARE(all[0], QStringList({root + "/A.txt", root + "/b.txt", root + "/sub/app",
                                  root + "/sub/deeper/app", root + "/Zed/z"}));
    QCOMPARE(all[1], QStringList({"A.txt", "b.txt", "app", "app", "z"}));
    QCOMPARE(all[2][0], QString("0cc175b9c0f1b6a831c399e269772661"));

    const auto names_only = scanner.list(root, QStringList{root + "/Update", root + "/log"});
    QCOMPARE(names_only[0], all[0]);
    // list skips the digests but keeps five empty strings in their place, so the indexes still
    // line up.
    QCOMPARE(names_only[2], QStringList(QVector<QString>(5, QString()).toList()));

    const auto single = scanner.scan(root + "/sub", root + "/sub/deeper");
    QCOMPARE(single[0], QStringList({root + "/sub/app"}));

    // Excluding the root itself leaves nothing, yet the three lists are still there to index.
    const auto none = scanner.scan(root + "/Update", QStringList{root + "/Update"});
    QVERIFY(none[0].isEmpty() && none[1].isEmpty() && none[2].isEmpty());
}

void Tst_Support::scanner_edge_cases()
{
    SKIP_WITHOUT_LINUX_FILE_RULES("symbolic links or unreadable modes");
    QTemporaryDir dir;
    const QString root = dir.path() + "/root";
    write_file(root + "/empty", "");
    write_file(root + "/.hidden", "h");
    write_file(root + "/secret", "s");
    write_file(dir.path() + "/outside/inside.txt", "i");
    QFile::link(root + "/empty", root + "/link_to_file");
    QFile::link(dir.path() + "/outside", root + "/linked_dir");
    QFile::setPermissions(root + "/secret", QFileDevice::WriteOwner);

    File_Scanner scanner;
    const auto inventory = scanner.scan(root, QStringList());
    // Hidden files and links to files are left out, while a linked directory is entered, which is
    // how "inside.txt" from outside the root gets in.
    QCOMPARE(inventory[1], QStringList({"empty", "secret", "inside.txt"}));
    QCOMPARE(inventory[2][0], empty_md5);
#ifndef Q_OS_WIN // there permission bits do not keep a reader out, and root reads any file
    if (::geteuid() != 0)
        QCOMPARE(inventory[2][1], QString(""));
#endif

    const auto missing = scanner.scan(dir.path() + "/missing", QStringList());
    QVERIFY(missing[0].isEmpty() && missing[2].isEmpty());
    QDir().mkpath(dir.path() + "/only_dirs/a/b");
    QVERIFY(scanner.scan(dir.path() + "/only_dirs", QStringList())[0].isEmpty());
}

// The walk after a pass reads directories itself; its order must stay the one QDir lists them in,
// since the lines of the files it treats come out in that order.
void Tst_Support::scanner_walk_follows_directory_listings()
{
    SKIP_WITHOUT_LINUX_FILE_RULES("symbolic links, special files and names of any case");
    QTemporaryDir dir;
    const QString root = dir.path() + "/root";
    const QStringList names{"b",          "B",
                            "a",          "README",
                            "Readme",     "readme",
                            "_x",         "1",
                            "10",         "9",
                            "\u00c4pfel", "\u00e4b",
                            "Zebra",      "zebra",
                            "\u00df",     "\u4e2d\u6587",
                            ".hidden",    "name with space",
                            "x.sh",       "LIB.SO.1"};
    for (const QString &name : names) {
        write_file(root + "/" + name, name.toUtf8());
        write_file(root + "/Sub" + name + "/f", "f");
    }
    write_file(root + "/skipped/f", "f");
    QVERIFY(QFile::link(root + "/a", root + "/link_to_file"));
    QVERIFY(QFile::link(dir.path(), root + "/link_to_dir"));
    QVERIFY(QProcess::execute("mkfifo", {root + "/fifo"}) == 0);

    File_Scanner scanner;
    // Excluded by the path as written, like every exclusion of the walk.
    const std::function<void(const QString &, QStringList &)> listed = [&](const QString &from,
                                                                           QStringList &paths) {
        if (from == root + "/skipped")
            return;
        for (const QFileInfo &info : scanner.list_files(from))
            paths << info.filePath() + " " + info.fileName();
        for (const QFileInfo &info : scanner.list_dirs(from))
            if (!info.isSymLink())
                listed(info.filePath(), paths);
    };
    for (const QString &from : {root, root + "/", QString(dir.path() + "/./root")}) {
        QStringList expected;
        listed(from, expected);
        QStringList walked, walked_names;
        QVERIFY(scanner.visit(from, {root + "/skipped"}, [&](const QString &path, const QString &name) {
            walked << path + " " + name;
            walked_names << name;
            return true;
        }));
        QCOMPARE(walked, expected);
        if (from == root)
            QCOMPARE(walked.size(), 2 * names.size() - 1); // all but the hidden file
        // Names passed over as they are read leave the others' order as it was.
        const auto wanted = [](const QString &name) { return !name.contains('e'); };
        QStringList filtered;
        QVERIFY(scanner.visit(
            from, {root + "/skipped"},
            [&](const QString &path, const QString &name) {
                filtered << path + " " + name;
                return true;
            },
            wanted));
        QStringList expected_filtered;
        for (int k = 0; k < walked.size(); ++k)
            if (wanted(walked_names[k]))
                expected_filtered << walked[k];
        QVERIFY(!expected_filtered.isEmpty() && expected_filtered.size() < walked.size());
        QCOMPARE(filtered, expected_filtered);
    }

    // A linked root is entered, as QDir enters it.
    QVERIFY(QFile::link(root, dir.path() + "/linked_root"));
    int files = 0;
    scanner.visit(dir.path() + "/linked_root", {}, [&](const QString &, const QString &) {
        ++files;
        return true;
    });
    QCOMPARE(files, 2 * names.size());
}

// A walk read ahead stands in for the directories that did not change since; the walk it gives is
// the one a walk of its own would give, whatever changed.
void Tst_Support::scanner_reads_again_what_changed_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<int>("taken"); // directories of the five taken as read before
    QTest::newRow("nothing") << "nothing" << 5;
    QTest::newRow("file added") << "add a/new" << 4;
    QTest::newRow("file removed") << "remove a/run" << 4;
    QTest::newRow("file renamed") << "rename a/run a/Run2" << 4;
    QTest::newRow("directory replaced") << "replace a/b" << 2; // the root and e: a changed, a/b is another
    QTest::newRow("directory made a link") << "link a/b" << 1; // e: the root changed, a/b is not entered
    QTest::newRow("directory added") << "add a/d/f" << 4;
    QTest::newRow("content changed") << "write a/run" << 5;
    QTest::newRow("read just after a change") << "fresh" << 0;
    QTest::newRow("reading stopped at once") << "stopped" << 0;
}

void Tst_Support::scanner_reads_again_what_changed()
{
    SKIP_WITHOUT_LINUX_FILE_RULES("directory stamps");
    QFETCH(QString, change);
    QFETCH(int, taken);
    QTemporaryDir dir;
    const QString root = dir.path() + "/root";
    const QStringList files{"run",      "a/run",      "a/lib.so",    "a/data.txt",
                            "a/b/tool", "a/b/c/x.sh", "skipped/run", "e/readme.md"};
    for (const QString &file : files)
        write_file(root + "/" + file, "x");
    // Time for the stamps of the tree to be older than the reading, and than what follows it.
    QTest::qWait(50);
    const auto wanted = [](const QString &name) { return Permission_Tool::needs_execute_permission(name); };
    const QStringList excluded{root + "/skipped"};
    std::atomic<bool> stop{change == "stopped"};
    File_Scanner scanner;
    // Taken if changed before now, or by the rule for a reading just after a change.
    const qint64 settled_before = change == "fresh" ? -1 : QDateTime::currentMSecsSinceEpoch() * 1000000;
    const auto earlier = scanner.record(root, excluded, wanted, stop, settled_before);
    QTest::qWait(50);
    const QStringList words = change.split(' ');
    if (words[0] == "add")
        write_file(root + "/" + words[1], "x");
    else if (words[0] == "remove")
        QVERIFY(QFile::remove(root + "/" + words[1]));
    else if (words[0] == "rename")
        QVERIFY(QFile::rename(root + "/" + words[1], root + "/" + words[2]));
    else if (words[0] == "write")
        write_file(root + "/" + words[1], "changed");
    else if (words[0] == "replace") {
        QVERIFY(QDir(root + "/" + words[1]).removeRecursively());
        write_file(root + "/" + words[1] + "/other", "x");
    } else if (words[0] == "link") {
        QVERIFY(QDir().rename(root + "/" + words[1], root + "/moved"));
        QVERIFY(QFile::link(root + "/moved", root + "/" + words[1]));
    }
    const auto walk = [&](const File_Scanner::Listing *listing) {
        QStringList walked;
        scanner.visit(
            root, excluded,
            [&](const QString &path, const QString &) {
                walked << path;
                return true;
            },
            wanted, listing);
        return walked;
    };
    const QStringList fresh = walk(nullptr);
    QCOMPARE(walk(earlier.get()), fresh);
    QCOMPARE(scanner.directories_taken(), taken);
    QVERIFY(fresh.contains(root + "/run"));
}

// A core application without a GUI is enough here. The .moc include below is needed because the
// Q_OBJECT class is declared in a .cpp file.
QTEST_GUILESS_MAIN(Tst_Support)
#include "tst_support.moc"
