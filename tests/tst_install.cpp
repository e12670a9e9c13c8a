/*
 * Tests how new files are put in place of an installation's old ones, and how an install that was
 * cut short is finished or undone. Many cases use stage(), which writes the old files, prepares
 * the staging area and adds each new file with its hashes. A test may then stop commit() at a
 * chosen checkpoint and call the static recover() on the same directories, as a later start of the
 * updater would. The outcome is judged by comparing tree_of() with old_tree() or new_tree(), so a
 * half-updated installation matches neither. Other cases cover execute permissions, the updater
 * lock and the single-file replace and restore functions.
 */
#include "engine/staged_install.h"
#include "engine/update_run.h"
#include "support/permission_tool.h"
#include "support/platform_rules.h"
#include "support/run_probe.h"
#include "support/sandbox.h"

#include <QDir>
#include <QLockFile>
#include <QProcess>
#include <QtTest>

#ifdef Q_OS_UNIX
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

// A null old_content marks a file the installation does not have yet, and the tests ask isNull(),
// so an old file that is merely empty would need "" rather than {}. Such an entry's old_mode is
// never applied; new_tree() expects mode_644 for it.
struct Release_File
{
    QString path; // relative to the installation root
    QByteArray old_content;
    QByteArray new_content;
    QFileDevice::Permissions old_mode;
};

const QFileDevice::Permissions mode_644 =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther;
const QFileDevice::Permissions mode_755 =
    mode_644 | QFileDevice::ExeOwner | QFileDevice::ExeGroup | QFileDevice::ExeOther;

// Three files replaced, one new, update.ini last. (The permission step that follows an install is
// the run's, not the staging's.)
const QVector<Release_File> release_files{
    {"a.txt", "old a", "new a", mode_644},
    {"bin/tool", "old tool", "new tool", mode_755},
    {"Config/update.ini", "[Current]\nEdition=L0001\n", "[Current]\nEdition=L0002\n", mode_644},
    {"lib/new.so", {}, "new library", {}},
};

using Tree = QMap<QString, QPair<QByteArray, int>>;

// Owner, group and others; Qt's "user" bits depend on who runs the test.
int mode_of(const QString &path)
{
    // Qt gives each class one hex digit: owner 0x7000, user 0x0700, group 0x0070, others 0x0007.
    // The mask drops the user digit, so a 644 file reads as 0x6044, equal to int(mode_644);
    // unmasked, its owner would see 0x6644. Where the Linux rules do not hold, 0 takes modes out
    // of the comparison, and the expected trees use 0 there too.
    return linux_file_rules ? int(QFile::permissions(path)) & 0x7077 : 0;
}

// Every file under the root but the staging area, with its content and mode.
Tree tree_of(const QString &root)
{
    Tree tree;
    const auto files = Sandbox::installed(root);
    // Keys are paths relative to the root, spelled as in release_files. Comparing whole maps
    // therefore catches a stray extra file as well as a missing or altered one.
    for (auto it = files.begin(); it != files.end(); ++it)
        tree.insert(it.key(), {it.value(), mode_of(root + "/" + it.key())});
    return tree;
}

} // namespace

// Qt Test runs the private slots as tests and calls a test once for each row of the slot with the
// same name plus _data. Each test builds its own sandbox, so no test relies on what an earlier one
// left.
class Tst_Install : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void execute_rule_names_data();
    void execute_rule_names();
    void execute_rule_modes_data();
    void execute_rule_modes();
    void permission_never_follows_links();

    void recovery_after_a_crash_data();
    void recovery_after_a_crash();
    void recovery_from_a_cut_journal();
    void unusable_journal();
    void old_copies_go_at_the_next_start();
    void cross_device_staging();

    void one_updater_at_a_time();
    void replace_strategies_data();
    void replace_strategies();
    void commit_rolls_back_on_failure();


private:
    // An installation of the old files with the new ones staged; returns the staging root.
    QString stage(Sandbox &box, Staged_Install &staging);
    Tree old_tree(Sandbox &box);
    Tree new_tree(Sandbox &box);
};

void Tst_Install::cleanup() {}

void Tst_Install::execute_rule_names_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("qualifies");
    QTest::newRow("no dot") << "app" << true;
    QTest::newRow("library") << "libx.so" << true;
    QTest::newRow("versioned library") << "libx.so.1.2" << true;
    // Library names match in any case, while the script suffix below must be lower case.
    QTest::newRow("capitals") << "LIBX.SO" << true;
    QTest::newRow("script") << "run.sh" << true;
    QTest::newRow("script in capitals") << "run.SH" << false;
    // After ".so" the name must end or go on with numeric parts: "libx.so.1.2" passes, ".sorted"
    // and ".1a" do not.
    QTest::newRow(".so inside a name") << "notes.sorted.txt" << false;
    QTest::newRow(".so before letters") << "libx.so.1a" << false;
    QTest::newRow("data") << "data.json" << false;
    // The dot is there, so the rule for names without one does not apply, and the suffix after it
    // is empty.
    QTest::newRow("trailing dot") << "name." << false;
}

void Tst_Install::execute_rule_names()
{
    QFETCH(QString, name);
    QFETCH(bool, qualifies);
    QCOMPARE(Permission_Tool::needs_execute_permission(name), qualifies);
}

void Tst_Install::execute_rule_modes_data()
{
    QTest::addColumn<int>("before");
    QTest::addColumn<int>("after");
    // Execute is added just where read is already granted, and write is taken from group and
    // others. So 0640 gains 0110 and becomes 0750, with others still shut out, while 0666 gains
    // 0111 to make 0777 and then loses 0022, leaving 0755.
    QTest::newRow("private key stays private") << 0600 << 0700;
    QTest::newRow("the usual file") << 0644 << 0755;
    QTest::newRow("group only") << 0640 << 0750;
    QTest::newRow("already right") << 0750 << 0750;
    QTest::newRow("world-writable") << 0666 << 0755;
    QTest::newRow("everything") << 0777 << 0755;
    QTest::newRow("read-only") << 0400 << 0500;
}

void Tst_Install::execute_rule_modes()
{
    QFETCH(int, before);
    QFETCH(int, after);
    QCOMPARE(int(Permission_Tool::executable_mode(unsigned(before))), after);
#ifdef Q_OS_UNIX
    QTemporaryDir dir;
    const QString file = dir.path() + "/file";
    write_file(file, "x");
    // chmod sets exactly these bits whatever the umask is, so each row starts from its own mode.
    // The same table thus checks both the computed mode and the one that grant_permission() puts
    // on a real file.
    QVERIFY(::chmod(QFile::encodeName(file).constData(), mode_t(before)) == 0);
    QVERIFY(Permission_Tool().grant_permission(file));
    struct stat st;
    QVERIFY(::stat(QFile::encodeName(file).constData(), &st) == 0);
    // The mask removes the file type but keeps setuid, setgid and sticky, so one of those set by
    // mistake would fail the comparison.
    QCOMPARE(int(st.st_mode & 07777), after);
#endif
}

void Tst_Install::permission_never_follows_links()
{
    SKIP_WITHOUT_LINUX_FILE_RULES("execute bits or symbolic links");
    QTemporaryDir dir;
    write_file(dir.path() + "/outside/tool", "x");
    write_file(dir.path() + "/inside/app", "x");
    QVERIFY(QFile::link(dir.path() + "/outside/tool", dir.path() + "/inside/linked_tool"));
    Permission_Tool tool;
    QVERIFY(!tool.grant_permission(dir.path() + "/inside/linked_tool"));
    // A plain chmod on the link would change the file it points to, here one outside the
    // directory. The false result is not enough by itself: the target must also still lack its
    // execute bit.
    QCOMPARE(QFile::permissions(dir.path() + "/outside/tool") & QFileDevice::ExeOwner,
             QFileDevice::Permissions());
    QVERIFY(tool.grant_permission(dir.path() + "/inside/app"));
    QVERIFY(!tool.grant_permission(dir.path() + "/missing"));
}

QString Tst_Install::stage(Sandbox &box, Staged_Install &staging)
{
    for (const Release_File &f : release_files) {
        if (f.old_content.isNull())
            continue;
        box.write(f.path, f.old_content);
        QFile::setPermissions(box.root() + "/" + f.path, f.old_mode);
    }
    // QVERIFY returns without a value when it fails, which a function returning QString cannot do,
    // hence the void lambda. A failure is recorded but leaves the lambda only; stage() itself goes
    // on.
    [&] { QVERIFY(staging.prepare()); }();
    for (int n = 0; n < release_files.size(); ++n) {
        const Release_File &f = release_files[n];
        // Each file gets the staging directory of its own index, so two files of the same name in
        // different target directories could not collide. prepare() has to come before these
        // writes.
        const QString staged = staging.stage_dir(n) + "/" + QFileInfo(f.path).fileName();
        write_file(staged, f.new_content);
        // Both hashes are taken from the intended content, not read back from the staged file, so
        // later damage to that file shows as a mismatch. The last argument is true for
        // Config/update.ini alone, which stands third of four in the list.
        staging.add(staged, box.root() + "/" + f.path, Sandbox::md5(f.new_content),
                    QCryptographicHash::hash(f.new_content, QCryptographicHash::Sha256).toHex(),
                    f.path == "Config/update.ini");
    }
    return box.root() + "/TEMP/Update";
}

Tree Tst_Install::old_tree(Sandbox &box)
{
    Tree tree;
    // Built from the table rather than the disk, so it stays a fixed expectation whatever an
    // install does. lib/new.so is left out: after a way back it must not exist.
    for (const Release_File &f : release_files)
        if (!f.old_content.isNull())
            tree.insert(f.path, {f.old_content, linux_file_rules ? int(f.old_mode) : 0});
    Q_UNUSED(box)
    return tree;
}

Tree Tst_Install::new_tree(Sandbox &box)
{
    Tree tree;
    // A replaced file is expected to keep the mode of the old one: bin/tool stays 755 whatever
    // mode its staged copy had. A file with no predecessor is expected at 644.
    for (const Release_File &f : release_files)
        tree.insert(f.path, {f.new_content,
                             !linux_file_rules ? 0 : int(f.old_content.isNull() ? mode_644 : f.old_mode)});
    Q_UNUSED(box)
    return tree;
}

void Tst_Install::recovery_after_a_crash_data()
{
    QTest::addColumn<int>("strategy");
    QTest::addColumn<QString>("point");
    QTest::addColumn<int>("index");
    QTest::addColumn<bool>("staged_file_lost");
    // Two strategies, eight stopping points and two states of the staged files make 32 rows, for
    // example "move aside, move 2, a staged file lost". The index counts moves from 0, so with
    // four files "moved" 3 is the point where none is left to move.
    for (const auto &[name, strategy] :
         {std::pair<const char *, Replace_Strategy>{"link", Replace_Strategy::Link_Then_Rename},
          {"move aside", Replace_Strategy::Move_Aside}}) {
        const QList<QPair<QString, int>> points{{"journal", 0}, {"move", 0}, {"moved", 0}, {"move", 2},
                                                {"moved", 2},   {"move", 3}, {"moved", 3}, {"installed", 0}};
        for (const auto &point : points) {
            for (const bool lost : {false, true}) {
                const QString row = QString("%1, %2 %3%4")
                                        .arg(name, point.first)
                                        .arg(point.second)
                                        .arg(lost ? ", a staged file lost" : "");
                QTest::newRow(qPrintable(row)) << int(strategy) << point.first << point.second << lost;
            }
        }
    }
}

void Tst_Install::recovery_after_a_crash()
{
    QFETCH(int, strategy);
    QFETCH(QString, point);
    QFETCH(int, index);
    QFETCH(bool, staged_file_lost);
    Sandbox box;
    Staged_Install staging(box.root() + "/TEMP/Update", Replace_Strategy(strategy));
    const QString staging_root = stage(box, staging);
    // Staging alone must leave the installed files untouched; otherwise a later match with the old
    // tree would prove nothing about recovery.
    QCOMPARE(tree_of(box.root()), old_tree(box));

    // The install dies at the point; nothing after it runs.
    staging.set_checkpoint([&](const QString &at, int k) { return !(at == point && k == index); });
    // The checkpoint's false ends commit() on the spot and leaves the journal behind, which the
    // check below confirms. This differs from an ordinary failure, where commit() undoes its own
    // moves.
    QVERIFY(!staging.commit());
    staging.set_checkpoint(nullptr);
    QVERIFY(QFile::exists(Staged_Install::journal_path(staging_root)));

    // A staged file still to be moved goes missing: the install can no longer be completed.
    bool lost_one = false;
    if (staged_file_lost) {
        for (const QString &file : QDir(staging_root).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            const QStringList names = QDir(staging_root + "/" + file).entryList(QDir::Files);
            // The backup directory holds the old copies, which the way back needs, so it must not
            // be the one damaged. Directories already emptied by a move are passed over, and the
            // first file found is enough.
            if (file != "backup" && !names.isEmpty()) {
                // Damaged or gone: either way it cannot be installed.
                const QString lost = staging_root + "/" + file + "/" + names.first();
                // Each strategy gets its own kind of loss. With Move_Aside the file is gone;
                // otherwise it still exists but is cut to one byte, "new a" to "n", so only
                // checking its content reveals the damage.
                if (Replace_Strategy(strategy) == Replace_Strategy::Move_Aside)
                    QFile::remove(lost);
                else
                    QFile(lost).resize(1);
                lost_one = true;
                break;
            }
        }
    }
    // recover() gets paths and a strategy, not the staging object, so everything it knows about
    // the interrupted install comes from the disk.
    const auto recovery = Staged_Install::recover(staging_root, box.root(), Replace_Strategy(strategy));
    QVERIFY2(recovery.error.isEmpty(), qPrintable(recovery.error));
    // lost_one decides, not the row's flag: after "moved" 3 each staged file is already in place,
    // nothing can be lost, and going forward is still the right outcome.
    if (lost_one) {
        QCOMPARE(int(recovery.way), int(Staged_Install::Recovery::Way::Back));
        QCOMPARE(tree_of(box.root()), old_tree(box));
    } else {
        QCOMPARE(int(recovery.way), int(Staged_Install::Recovery::Way::Forward));
        QCOMPARE(tree_of(box.root()), new_tree(box));
    }
    QVERIFY(!QFileInfo::exists(staging_root));
    QVERIFY(!QDir(box.root() + "/lib").exists() || !lost_one); // a directory the install made goes again
}

void Tst_Install::recovery_from_a_cut_journal()
{
    // Died after the third move; the journal's progress records are cut after each record.
    for (int kept = 0; kept <= 3; ++kept) {
        Sandbox box;
        Staged_Install staging(box.root() + "/TEMP/Update", Replace_Strategy::Link_Then_Rename);
        const QString staging_root = stage(box, staging);
        // The three records counted below show that a move's record is in the journal by the time
        // "moved" is reported for it.
        staging.set_checkpoint([](const QString &at, int k) { return !(at == "moved" && k == 2); });
        QVERIFY(!staging.commit());
        staging.set_checkpoint(nullptr);
        const QString journal = Staged_Install::journal_path(staging_root);
        // With kept at 0 the rewritten journal has the header and four bytes of the first record,
        // although three files have moved. With kept at 3 the next element is the empty end, so
        // all records survive. Recovery must go forward in each case, so it cannot depend on a
        // record for every move already made.
        const QList<QByteArray> records = read_file(journal).split('\n');
        QCOMPARE(records.size(), 5); // the header, three records, the empty end
        // The last record cut in the middle, as a crash while writing it would leave it.
        write_file(journal, records.mid(0, 1 + kept).join('\n') + "\n" + records.value(1 + kept).left(4));

        const auto recovery = Staged_Install::recover(staging_root, box.root(), Replace_Strategy::Link_Then_Rename);
        QCOMPARE(int(recovery.way), int(Staged_Install::Recovery::Way::Forward));
        QCOMPARE(tree_of(box.root()), new_tree(box));
    }
}

void Tst_Install::old_copies_go_at_the_next_start()
{
    // An old copy a finished install could not remove (on Windows, a program still running from
    // it) goes at the next start; with an install under way, the copies are its way back.
    Sandbox box;
    const QString staging_root = box.root() + "/TEMP/Update";
    write_file(staging_root + "/backup/0", "old Update.exe");
    // Nothing means there was no interrupted install to settle; the leftover copy is removed all
    // the same.
    QCOMPARE(int(Staged_Install::recover(staging_root, box.root(), native_replace_strategy()).way),
             int(Staged_Install::Recovery::Way::Nothing));
    QVERIFY(!QFileInfo::exists(staging_root + "/backup/0"));
}

void Tst_Install::unusable_journal()
{
    Sandbox box;
    Staged_Install staging(box.root() + "/TEMP/Update");
    const QString staging_root = stage(box, staging);
    // commit() never ran, so the installation is still wholly old and this broken header is the
    // only sign of an install.
    write_file(Staged_Install::journal_path(staging_root), "{\"version\":1,\"items\":[{\"target\":");
    const auto recovery = Staged_Install::recover(staging_root, box.root(), native_replace_strategy());
    QCOMPARE(int(recovery.way), int(Staged_Install::Recovery::Way::Unusable));
    QCOMPARE(tree_of(box.root()), old_tree(box)); // nothing is guessed
    QVERIFY(!QFileInfo::exists(staging_root));
    // The first call removed the staging root together with the bad journal, so the next start
    // does not meet the same trouble again.
    QCOMPARE(int(Staged_Install::recover(staging_root, box.root(), native_replace_strategy()).way),
             int(Staged_Install::Recovery::Way::Nothing));
}

void Tst_Install::cross_device_staging()
{
#ifdef Q_OS_LINUX
    if (::geteuid() != 0)
        QSKIP("mounting a tmpfs on the staging area needs root");
    for (const bool crash : {false, true}) {
        Sandbox box;
        const QString staging_root = box.root() + "/TEMP/Update";
        QDir().mkpath(staging_root);
        // Neither a rename nor a hard link works across file systems, so the content has to be
        // copied to reach its target. The mount must come before stage(); files staged earlier
        // would be hidden beneath it.
        QVERIFY(::mount("tmpfs", QFile::encodeName(staging_root).constData(), "tmpfs", 0, "size=16m") == 0);
        Staged_Install staging(staging_root, Replace_Strategy::Link_Then_Rename);
        stage(box, staging);
        // Stopping after the second of four moves leaves recovery with work to do across the same
        // boundary.
        if (crash)
            staging.set_checkpoint(
                [](const QString &at, int k) { return !(at == "moved" && k == 1); });
        const Result committed = staging.commit();
        staging.set_checkpoint(nullptr);
        if (crash) {
            QVERIFY(!committed);
            const auto recovery = Staged_Install::recover(staging_root, box.root(), Replace_Strategy::Link_Then_Rename);
            QCOMPARE(int(recovery.way), int(Staged_Install::Recovery::Way::Forward));
        } else {
            QVERIFY2(committed, qPrintable(committed.error()));
            // Only the completed install is finished here; in the other round recover() does the
            // clearing up. Neither round asks for the staging root to be gone, since a directory
            // with something mounted on it cannot be removed.
            staging.finish();
        }
        ::umount(QFile::encodeName(staging_root).constData());
        QCOMPARE(tree_of(box.root()), new_tree(box)); // no copy left beside a target
    }
#else
    QSKIP("the tmpfs mount is Linux only");
#endif
}

void Tst_Install::one_updater_at_a_time()
{
    Sandbox box("Lock");
    box.write_update_ini(own_edition(1), "http://127.0.0.1:1");
    {
        // The inner scope matters: first has to be destroyed, and its hold on the installation
        // with it, before the takeover below is tried.
        Update_Run first(box.root());
        first.set_application_dir(box.updater_dir());
        first.check(box.root() + "/Config/update.ini", "http://127.0.0.1:1/update/latest/inf");
        QVERIFY(!first.is_finished()); // waiting for the server

        Update_Run second(box.root());

        second.set_application_dir(box.updater_dir());
        // The probe has to be attached before check(), because a busy run ends inside that call.
        // The checks after it do not wait or run the event loop.
        Run_Probe probe(second);
        second.check(box.root() + "/Config/update.ini", "http://127.0.0.1:1/update/latest/inf");
        QVERIFY(probe.ended);
        QCOMPARE(int(probe.outcome), int(Run_Outcome::Busy));
        QVERIFY(probe.has(
            "Another updater is already updating this installation. This one changes nothing and ends."));
        QVERIFY(!probe.has("[Download-Ini]"));
        // Runs the event loop until the first updater's request has ended, so it is not destroyed
        // in the middle of a run.
        QTRY_VERIFY(first.is_finished());
    }

    // A lock left by an updater that died is taken over.
#ifdef Q_OS_UNIX
    const QString lock_path = box.root() + "/TEMP/update.lock";
    // With any earlier lock file out of the way, the one found after the fork must come from the
    // child.
    QFile::remove(lock_path);
    const pid_t child = fork();
    if (child == 0) {
        QLockFile held(lock_path);
        held.tryLock(0);
        // _exit skips destructors, so QLockFile cannot remove its file, which stays behind naming
        // a process that has ended.
        _exit(0); // dies holding it
    }
    QVERIFY(child > 0);
    // Until it is waited for, an ended child still has its process id, and the lock would look as
    // if its owner were alive.
    waitpid(child, nullptr, 0);
    QVERIFY(QFile::exists(lock_path));
#endif
    Update_Run third(box.root());
    third.set_application_dir(box.updater_dir());
    Run_Probe third_probe(third);
    third.check(box.root() + "/Config/update.ini", "http://127.0.0.1:1/update/latest/inf");
    // Only the busy message is ruled out. The run need not succeed, just get past the lock and
    // come to an end.
    QVERIFY(!third_probe.has(
        "Another updater is already updating this installation. This one changes nothing and ends."));
    QTRY_VERIFY(third.is_finished());
}

void Tst_Install::replace_strategies_data()
{
    QTest::addColumn<int>("strategy");
    QTest::newRow("link then rename") << int(Replace_Strategy::Link_Then_Rename);
    QTest::newRow("move aside (Windows)") << int(Replace_Strategy::Move_Aside);
}

void Tst_Install::replace_strategies()
{
    QFETCH(int, strategy);
    Sandbox sandbox;
    sandbox.write("staged", "new");
    sandbox.write("target", "old");
    // The execute bit is set on the old target alone, so finding it after the replacement shows
    // that the mode was carried over to the new file.
    QFile::setPermissions(sandbox.root() + "/target",
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const Result replaced = replace_file(sandbox.root() + "/staged", sandbox.root() + "/target",
                                         sandbox.root() + "/backup", Replace_Strategy(strategy));
    QVERIFY2(replaced, qPrintable(replaced.error()));
    QCOMPARE(sandbox.read("target"), QByteArray("new"));
    QCOMPARE(sandbox.read("backup"), QByteArray("old"));
    if (linux_file_rules)
        QVERIFY(QFile::permissions(sandbox.root() + "/target") & QFileDevice::ExeOwner); // mode kept
    QVERIFY(!QFile::exists(sandbox.root() + "/staged"));
    // The last argument says whether the target existed before. With true the backup is put back;
    // with false, as further down, there is no old copy and restoring means removing the new file.
    QVERIFY(restore_file(sandbox.root() + "/target", sandbox.root() + "/backup", true));
    QCOMPARE(sandbox.read("target"), QByteArray("old"));

    sandbox.write("staged2", "fresh");
    // Neither the target nor its parent directories exist yet, so replace_file() has to create
    // new/dir first.
    QVERIFY(replace_file(sandbox.root() + "/staged2", sandbox.root() + "/new/dir/file", sandbox.root() + "/backup2",
                         Replace_Strategy(strategy)));
    QCOMPARE(sandbox.read("new/dir/file"), QByteArray("fresh"));
    QVERIFY(restore_file(sandbox.root() + "/new/dir/file", sandbox.root() + "/backup2", false));
    QVERIFY(!QFile::exists(sandbox.root() + "/new/dir/file"));
}

void Tst_Install::commit_rolls_back_on_failure()
{
    Sandbox sandbox;
    Staged_Install staging(sandbox.root() + "/TEMP/Update");
    QVERIFY(staging.prepare());
    sandbox.write("a.txt", "old a");
    sandbox.write("blocker", "a file where a directory is needed");
    sandbox.write("TEMP/Update/0/a.txt", "new a");
    sandbox.write("TEMP/Update/1/b.txt", "new b");
    sandbox.write("TEMP/Update/2/c.txt", "new c");
    staging.add(sandbox.root() + "/TEMP/Update/0/a.txt", sandbox.root() + "/a.txt", Sandbox::md5("new a"));
    staging.add(sandbox.root() + "/TEMP/Update/1/b.txt", sandbox.root() + "/fresh/dir/b.txt",
                Sandbox::md5("new b"));
    // This third item must fail, as a directory cannot be made where the regular file "blocker"
    // stands. By then a.txt may have been replaced and fresh/dir created, so both kinds of change
    // have to be undone.
    staging.add(sandbox.root() + "/TEMP/Update/2/c.txt", sandbox.root() + "/blocker/c.txt",
                Sandbox::md5("new c"));
    // Taken after staging, which is possible because the listing leaves the staging area out. It
    // also holds "blocker", so the final comparison shows that the obstacle itself survived.
    const auto before = Sandbox::installed(sandbox.root());
    const Result committed = staging.commit();
    QVERIFY(!committed && !committed.error().isEmpty());
    QCOMPARE(sandbox.read("a.txt"), QByteArray("old a"));
    // Looks at the topmost directory made for b.txt: removing the file, or just the inner "dir",
    // would not be enough.
    QVERIFY(!QFileInfo::exists(sandbox.root() + "/fresh"));
    staging.discard();
    QCOMPARE(Sandbox::installed(sandbox.root()), before);
}

// Provides a QCoreApplication, whose event loop the updater runs need, without requiring a
// display. The .moc include must follow because a class with Q_OBJECT is defined in this source
// file.
QTEST_GUILESS_MAIN(Tst_Install)
#include "tst_install.moc"
