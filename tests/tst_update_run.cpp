#include "build_config.h"
#include "engine/manifest.h"
#include "engine/partial_sink.h"
#include "engine/permission_step.h"
#include "engine/staged_install.h"
#include "engine/transfer.h"
#include "engine/transfer_pool.h"
#include "engine/update_run.h"
#include "support/digest.h"
#include "support/fault_server.h"
#include "support/local_nginx.h"
#include "support/platform_rules.h"
#include "support/run_probe.h"
#include "support/sandbox.h"
#include "support/settings.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QtTest>

#ifdef Q_OS_LINUX
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// The platform test handed to the run answers one question, whether this is Windows. With it a
// test can put the run through the Windows branch on a Linux machine and the other way round,
// without a second build.
bool on_windows()
{
    return true;
}
bool on_linux()
{
    return false;
}

// The script writes its working directory to started.txt. A test that finds the installation root
// there has proved two things at once: that the program really ran, and that it was started with
// the root as its current directory, since a relative file name would land elsewhere otherwise.
const QByteArray main_program = "#!/bin/sh\npwd > started.txt\n";

} // namespace

class Tst_Update_Run : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void platform_decision_data();
    void platform_decision();
    void missing_update_ini();
    void verdict_same_edition();
    void verdict_wrong_length();

    void three_entries_none_changed();
    void entry_one_changed();
    void linux_permission_rule();
    void permission_walk_read_ahead_sees_the_install();
    void hand_back_targets_data();
    void hand_back_targets();
    void main_program_missing();
    void upper_case_digest_is_fetched();
    void address_named_otherwise_installs_at_path();
    void count_zero_or_absent_data();
    void count_zero_or_absent();
    void what_is_not_a_file_is_replaced_data();
    void what_is_not_a_file_is_replaced();
    void lines_of_a_run_that_died_are_kept_data();
    void lines_of_a_run_that_died_are_kept();
    void event_loop_keeps_turning();
    void stop_during_download();

    void failure_lines_name_their_cause_data();
    void failure_lines_name_their_cause();
    void faults_leave_installation_unchanged_data();
    void faults_leave_installation_unchanged();
    void full_disk();
    void permission_step_stays_home();
    void hand_back_faults_data();
    void hand_back_faults();
    void stop_during_a_large_digest();
    void total_bar_by_bytes_data();
    void total_bar_by_bytes();
    void log_of_every_ending_data();
    void log_of_every_ending();
    void digest_cache_spares_unchanged_files();
    void lines_keep_the_manifest_order();
    void a_burst_of_lines_is_handed_on_in_order();
    void one_failure_stops_the_others();
    void transfers_at_once_data();
    void transfers_at_once();
    void resume_across_runs_data();
    void resume_across_runs();
    void staged_file_is_used_again();
    void unchanged_manifest_is_not_fetched_again();
    void kept_copy_gone_behind_a_304_is_a_failed_download();

private:
    // An installation of edition 1 and a release of edition 2 served by nginx.
    void make_installation(const QString &edition, const QString &platform_word);
    // A run on the installation, not started yet.
    void make_run(bool (*platform)() = on_linux);
    // A whole run, from the check on.
    void start_run(bool (*platform)() = on_linux);
    void wait_for_end(int timeout_ms = 30000);
    QStringList lines() const { return probe->lines; }
    QString release_base() const { return nginx->base_url() + "/" + box->product(); }

    // The order of these members matters at the end of the class: they are destroyed from the last
    // to the first, so nginx is gone before the folder it serves, and the run before the sandbox
    // that holds its installation.
    QTemporaryDir site_dir;
    std::unique_ptr<Local_Nginx> nginx;
    // Shared by the whole class, so a route set by one test is still there for the next. That is
    // why the tests use paths of their own, such as /stop, /stall and /others, and put the product
    // name into the path where several rows or rounds would otherwise meet.
    Fault_Server faults;
    // Counts the installations made so far. The number becomes the product name, P1, P2 and so on,
    // which keeps one test's release folder and manifest address apart from another's under the
    // single nginx.
    int products = 0;
    std::unique_ptr<Sandbox> box;
    std::unique_ptr<Release_Site> release;
    // A run serves for one check. Tests with several passes build a new run on the same box, so
    // that whatever is carried over must come from files and not from memory.
    std::unique_ptr<Update_Run> run;
    // Collects what the run tells from the moment it is built. It holds a reference to the run and
    // is therefore given up first in cleanup and in make_installation.
    std::unique_ptr<Run_Probe> probe;
};

void Tst_Update_Run::initTestCase()
{
    // Started once, because the releases differ by folder and not by server. If the start fails,
    // the check fails in initTestCase and Qt Test skips the remaining tests, so they do not each
    // fail for want of a server.
    nginx = std::make_unique<Local_Nginx>(site_dir.path());
    QString error;
    QVERIFY2(nginx->start(&error), qPrintable(error));
}

void Tst_Update_Run::cleanup()
{
    // The order follows the dependencies: the probe listens to the run, and the run works in the
    // box. Qt Test calls this after every row of a table too, so a row does not see the files of
    // the row before it.
    probe.reset();
    run.reset();
    release.reset();
    box.reset();
}

void Tst_Update_Run::make_installation(const QString &edition, const QString &platform_word)
{
    probe.reset();
    run.reset(); // before the installation it locks goes
    // Each call makes a new product and with it an empty history: no kept manifest, no digest
    // cache and no staged files. Tests of what survives between runs therefore call this once and
    // start_run several times.
    box = std::make_unique<Sandbox>("P" + QString::number(++products));
    // The web address in update.ini has the form that release_base gives, nginx's base address
    // followed by the product, so the installation points at its own release folder.
    box->write_update_ini(edition, nginx->base_url() + "/" + box->product());
    release = std::make_unique<Release_Site>(site_dir.path() + "/" + box->product());
    Q_UNUSED(platform_word)
}

void Tst_Update_Run::make_run(bool (*platform)())
{
    // The settings are made before check, and the probe is built last but still before check. Some
    // lines come out while check is being called, so a probe attached later would miss the first
    // of them.
    run = std::make_unique<Update_Run>(box->root());
    run->set_application_dir(box->updater_dir()); // logs stay in the sandbox
    // Presumes no window: a step that would otherwise wait to be asked for follows the one before
    // it, which lets a single call of check carry the run to its end.
    run->chain_steps();
    run->set_platform_test(platform);
    // Short, so that a test with a stalled transfer fails within seconds. Tests that must end for
    // another reason, such as a stop by the user, raise it to 30 seconds to keep this limit out of
    // the way.
    run->set_transfer_timeout(1500);
    probe = std::make_unique<Run_Probe>(*run);
}

void Tst_Update_Run::start_run(bool (*platform)())
{
    make_run(platform);
    // The second argument is the address up to "inf". The run adds the product name from the ini
    // file and the platform word to it, which for product P1 on Linux gives
    // .../update/latest/inf_P1_linux.ini.
    run->check(box->root() + "/Config/update.ini", release_base() + "/update/latest/inf");
}

void Tst_Update_Run::wait_for_end(int timeout_ms)
{
    // The macro keeps the event loop turning while it waits, which the run needs for its network
    // replies and timers. On a timeout it records the failure and returns from this method, while
    // the calling test goes on to its own checks.
    QTRY_VERIFY_WITH_TIMEOUT(probe->ended, timeout_ms);
}

void Tst_Update_Run::platform_decision_data()
{
    QTest::addColumn<QString>("edition");
    QTest::addColumn<bool>("windows");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QString>("word");
    // These texts are compared letter for letter with what the run tells, so their spelling
    // belongs to the expectation.
    const QString win = "Current environment is [Winodows] NT.";
    const QString lin = "Current environment is [Linux].";
    const QString unsuitable = "Current environment is not suitable to ini file.";
    QTest::newRow("W on Windows") << "W0001" << true << QStringList{win} << "win";
    // The letter of the edition picks the environment line, and the platform test then decides
    // whether it suits. W0001 on Linux therefore tells the Windows line first and the refusal
    // after it, and no word is chosen.
    QTest::newRow("W on Linux") << "W0001" << false << QStringList{win, unsuitable} << "";
    QTest::newRow("L on Linux") << "L0001" << false << QStringList{lin} << "linux";
    QTest::newRow("L on Windows") << "L0001" << true << QStringList{lin, unsuitable} << "";
    // The letter is matched with its case: "w0001" gets no environment line at all, not even on
    // Windows. An empty edition has no first letter and ends the same way.
    QTest::newRow("lower-case w") << "w0001" << true << QStringList{unsuitable} << "";
    QTest::newRow("empty edition") << "" << false << QStringList{unsuitable} << "";
}

void Tst_Update_Run::platform_decision()
{
    QFETCH(QString, edition);
    QFETCH(bool, windows);
    QFETCH(QStringList, lines);
    QFETCH(QString, word);
    make_installation(edition, word);
    // A file outside Config, with a Name of its own, shows that check reads the ini it is given
    // and that the address is built from the Name in it: App and the word win give
    // inf_App_win.ini.
    box->write("elsewhere.ini", "[Current]\nName=App\nEdition=" + edition.toUtf8() + "\n");
    make_run(windows ? on_windows : on_linux);
    // Nothing is expected to listen on port 1 of this machine, so the connection is refused at
    // once and the test needs no server for its download.
    run->check(box->root() + "/elsewhere.ini", "http://127.0.0.1:1/update/latest/inf");

    // Compared straight after check returns, without a turn of the event loop: the lines up to the
    // start of the download are told before check comes back. The list must match as a whole, so
    // an extra line fails too.
    QStringList expected{"", "[AutoCheck]", "Ready to prepare..."};
    expected += lines;
    if (!word.isEmpty())
        expected +=
            {"The web ini file is linked to: http://127.0.0.1:1/update/latest/inf_App_" + word + ".ini",
             "Download web ini start...", "", "[Download-Ini]"};
    QCOMPARE(this->lines(), expected);
    // With a word chosen the download is attempted and fails later, in the event loop. The second
    // check makes sure that the failed download leaves no empty or partial manifest under the
    // final name.
    if (!word.isEmpty()) {
        QTRY_VERIFY(probe->has_starting("Download failed: "));
        QVERIFY(!QFile::exists(box->root() + "/TEMP/Download/inf_App_" + word + ".ini"));
    }
}

void Tst_Update_Run::missing_update_ini()
{
    make_installation("L0001", "linux");
    QFile::remove(box->root() + "/Config/update.ini");
    start_run();
    QVERIFY(probe->ended);
    QCOMPARE(lines(), QStringList({"", "[AutoCheck]", "Ready to prepare...",
                                   "No valid ini file at:", box->root() + "/Config/update.ini"}));
    QVERIFY(box->logs().isEmpty());
    QCOMPARE(probe->outcome, Run_Outcome::Failed);

    // An installation root that is not there (one whose path the system cannot name, say) ends
    // the same way, and nothing is made where it would stand.
    const QString gone = box->root() + "/gone/suite";
    probe.reset();
    run = std::make_unique<Update_Run>(gone);
    run->set_application_dir(box->updater_dir());
    run->chain_steps();
    run->set_platform_test(on_linux);
    probe = std::make_unique<Run_Probe>(*run);
    run->check(gone + "/Config/update.ini", release_base() + "/update/latest/inf");
    QVERIFY(probe->ended);
    QCOMPARE(lines(), QStringList({"", "[AutoCheck]", "Ready to prepare...", "No valid ini file at:",
                                   gone + "/Config/update.ini"}));
    QVERIFY(!QFileInfo::exists(box->root() + "/gone"));
}

void Tst_Update_Run::verdict_same_edition()
{
    make_installation("L0001", "linux");
    release->add("/bin/app", main_program);
    // The release carries the edition that is installed, L0001 on both sides, and that comparison
    // alone must end the run before the pass over the files.
    release->publish(box->product(), "linux", "L0001", release_base());
    start_run();
    wait_for_end();
    const QString target = box->root() + "/TEMP/Download/inf_" + box->product() + "_linux.ini";
    QString missing;
    QVERIFY2(has_in_order(lines(),
                          {"Download web ini finish.", "Check the web ini...", "Target ini path:  " + target,
                           "The current version is the lastest."},
                          &missing),
             qPrintable(missing));
    // The verdict is the last line, so neither the file check nor the start of the main program
    // may follow it.
    QCOMPARE(lines().last(), QString("The current version is the lastest."));
    QCOMPARE(probe->outcome, Run_Outcome::Up_To_Date);
    // Nothing else happens: no log. The run record tells what the run found.
    QVERIFY(box->logs().isEmpty());
    const QJsonObject record = QJsonDocument::fromJson(read_file(run->record_path())).object();
    QCOMPARE(record.value("installed_edition").toString(), QString("L0001"));
    QCOMPARE(record.value("signed").toBool(), false);
    QCOMPARE(record.value("updater_version").toString(), QString(UPDATER_VERSION));
    // What concerns the maintainer and not the user goes into the notes of the run. The missing
    // signature is noted there and is also visible in the record as signed = false.
    QVERIFY(probe->noted("The web ini is not signed: no public key is configured, so its origin is not "
                         "checked."));
}

void Tst_Update_Run::verdict_wrong_length()
{
    make_installation("L0001", "linux");
    release->add("/bin/app", main_program);
    // L0001 has five characters and L00002 has six. The length is checked apart from the order of
    // the editions, so an edition that looks newer is refused all the same, and the lines end with
    // the edition found and its length, 6.
    release->publish(box->product(), "linux", "L00002", release_base());
    const auto before = Sandbox::installed(box->root());
    start_run();
    wait_for_end();
    QCOMPARE(Sandbox::installed(box->root()), before);
    QCOMPARE(probe->outcome, Run_Outcome::Refused);
    QCOMPARE(
        lines().mid(lines().size() - 3),
        QStringList({"The web ini file is wrong, please contact Tarnwick, https://" UPDATER_VENDOR_SITE "/",
                     "L00002", "6"}));
    QVERIFY(box->logs().isEmpty());
}

void Tst_Update_Run::three_entries_none_changed()
{
    make_installation("W0001", "win");
    const QList<QPair<QString, QByteArray>> files{
        {"/bin/app", main_program}, {"/lib/a.dll", "a"}, {"/data/b.txt", "b"}};
    // Release and installation get the same bytes, so the digests agree. The paths of a manifest
    // begin with a slash and those of the sandbox do not, hence mid(1): "/lib/a.dll" is written as
    // "lib/a.dll".
    for (const auto &f : files) {
        release->add(f.first, f.second);
        box->write(f.first.mid(1), f.second);
    }
    release->publish(box->product(), "win", "W0002", release_base());
    // no permission step on Windows: the test's stand-in program must already be runnable
    QFile::setPermissions(box->root() + "/bin/app",
                          QFile::permissions(box->root() + "/bin/app") | QFileDevice::ExeOwner);
    start_run(on_windows);
    wait_for_end();
    const QStringList lines = this->lines();
    QString missing;
    // has_in_order looks for these lines in this order and not for an exact list, so lines in
    // between are allowed. What must be absent is therefore checked by itself further down.
    QStringList expected{"[Main-Update-Prepare]", "Update start...",
                         "Update file check...start at (current/total): 0/3"};
    for (int i = 0; i < 3; ++i) {
        // Two counts run side by side in the lines: [Checking] begins at 1 and the file number at
        // 0. The first entry is thus told as "1/3" and as "The 0 file".
        const QString n = QString::number(i);
        const QString local = box->root() + files[i].first;
        expected += {"[Checking]: " + QString::number(i + 1) + "/3",
                     "The " + n + " file should be located at: " + local,
                     "MD5 of file " + n + " in ini should be: " + Sandbox::md5(files[i].second),
                     "MD5 of file " + n + " in local is: " + Sandbox::md5(files[i].second),
                     "The " + n + " file does not need update/modify."};
    }
    expected += {"Create baned dir list",
                 "Get all local file infomations.",
                 "Main dir in: " + box->root(),
                 "Update finished.",
                 "Ready to start the main program...",
                 box->root() + "/bin/app",
                 "To start " + box->root() + "/bin/app",
                 "Main Path: " + box->root() + "/bin/app",
                 "Update progress finished."};
    QVERIFY2(has_in_order(lines, expected, &missing), qPrintable(missing + "\n" + lines.join('\n')));
    // The permission step belongs to the Linux branch. The platform test says Windows here, so it
    // must be left out even where the test runs on Linux.
    QVERIFY(!lines.contains("Grant executable permissions in linux."));
    // The bar moves by entries when the manifest gives no sizes. The same five values are expected
    // in entry_one_changed, where one of the three files is fetched, so a download does not change
    // the steps.
    QCOMPARE(probe->total_bar, QList<int>({0, 20, 40, 80, 100}));
    QCOMPARE(probe->outcome, Run_Outcome::Updated);
    // The main program writes its marker as it runs: wait for the whole of it.
    if (linux_file_rules) // the stand-in is a shell script
        QTRY_COMPARE(box->read("started.txt").trimmed(), box->root().toUtf8());
}

void Tst_Update_Run::entry_one_changed()
{
    make_installation("L0001", "linux");
    release->add("/bin/app", main_program);
    release->add("/lib/libcore.so.5", "new library");
    release->add("/data/c.txt", "c");
    // Entries 0 and 2 are current and entry 1 is not. The changed entry in the middle shows that
    // the pass goes on after a download and that the unchanged files around it are left out of it.
    box->write("bin/app", main_program);
    box->write("lib/libcore.so.5", "old library");
    box->write("data/c.txt", "c");
    release->publish(box->product(), "linux", "L0002", release_base());
    start_run();
    wait_for_end();
    const QStringList lines = this->lines();
    const QString local = box->root() + "/lib/libcore.so.5";
    QString missing;
    // The digest appears twice for a reason: once as the value the manifest asks for, and again
    // after the download as the value of the bytes that arrived.
    QVERIFY2(has_in_order(lines,
                          {"[Checking]: 1/3", "The 0 file does not need update/modify.", "[Checking]: 2/3",
                           "The 1 file should be located at: " + local,
                           "MD5 of file 1 in ini should be: " + Sandbox::md5("new library"),
                           "MD5 of file 1 in local is: " + Sandbox::md5("old library"),
                           "The 1 file needs update/modify.", "Download file 1 to: " + local,
                           "libcore.so.5 download finished!", Sandbox::md5("new library"),
                           "Download file 1 finished.", "[Checking]: 3/3", "Update progress finished."},
                          &missing),
             qPrintable(missing + "\n" + lines.join('\n')));
    QCOMPARE(probe->total_bar, QList<int>({0, 20, 40, 80, 100}));
    QCOMPARE(box->read("lib/libcore.so.5"), QByteArray("new library"));
    // The staging area goes once the install has succeeded. After a failed run it may stay, and
    // staged_file_is_used_again depends on that.
    QVERIFY(!QDir(box->root() + "/TEMP/Update").exists());
    // What the window never showed is in the run's record.
    QVERIFY(probe->noted("Installed: " + local));
    QVERIFY(lines.filter("Installed: ").isEmpty());
    // The record lists the files that were fetched and not the entries that were checked: three
    // entries, one item.
    const QJsonArray files = run->run_record().file_list();
    QCOMPARE(files.size(), 1);
    QCOMPARE(files[0].toObject().value("form").toString(), QString("plain"));
    QCOMPARE(files[0].toObject().value("path").toString(), local);
}

void Tst_Update_Run::linux_permission_rule()
{
    SKIP_WITHOUT_LINUX_FILE_RULES("execute bits");
    make_installation("L0001", "linux");
    // The names stand for the cases of the rule. Without a dot (app), with .so in either case
    // (libcore.so.5, LIBX.SO) or ending in .sh (run.sh, archive.tar.sh) a file is treated. The
    // ending .SH in capitals, data.json and a name that ends in a dot are not.
    const QStringList names{"app",    "libcore.so.5", "LIBX.SO",        "run.sh",
                            "run.SH", "data.json",    "archive.tar.sh", "name."};
    for (const QString &name : names)
        box->write(name, "x");
    // Tools without a dot would be treated by their name, but those under Update and Config are
    // passed over by folder. The folder names are matched with their case, so config/tool is an
    // ordinary file and gets its execute bit.
    box->write("Update/bin/tool", "x");
    box->write("Config/tool", "x");
    box->write("config/tool", "x");
    release->add("/app", main_program);
    release->publish(box->product(), "linux", "L0002", release_base());
    start_run();
    wait_for_end();
    const QStringList treated = lines().filter("Treat: ");
    const QString r = box->root();
    // The order is part of the check: the files of a folder come before those of its subfolders
    // and are sorted without regard to case, which puts libcore.so.5 before LIBX.SO.
    QCOMPARE(
        treated,
        QStringList({"Treat: " + r + "/app successful.", "Treat: " + r + "/archive.tar.sh successful.",
                     "Treat: " + r + "/libcore.so.5 successful.", "Treat: " + r + "/LIBX.SO successful.",
                     "Treat: " + r + "/run.sh successful.", "Treat: " + r + "/config/tool successful."}));
    // Others may run the file but not write to it: mode 0755 would pass these two checks and 0777
    // would fail the second.
    QVERIFY(QFile::permissions(r + "/run.sh") & QFileDevice::ExeOther);
    QVERIFY(!(QFile::permissions(r + "/run.sh") & QFileDevice::WriteOther));
    QVERIFY(!(QFile::permissions(r + "/run.SH") & QFileDevice::ExeOwner));
    QVERIFY(!(QFile::permissions(r + "/Config/tool") & QFileDevice::ExeOwner));
}

// The permission walk is read during the pass, before the install puts new files in place: what
// the pass changed is read again, and the files treated are those a walk after it finds.
void Tst_Update_Run::permission_walk_read_ahead_sees_the_install()
{
    SKIP_WITHOUT_LINUX_FILE_RULES("execute bits");
    make_installation("L0001", "linux");
    for (const QString &name : {QString("bin/tool"), QString("lib/libold.so.1"), QString("lib/deep/run.sh"),
                                QString("data/readme.txt"), QString("data/unpack")})
        box->write(name, "x");
    release->add("/app", main_program);
    release->add("/lib/libnew.so.2", "new library");
    release->add("/data/more/setup.sh", "new script");
    release->publish(box->product(), "linux", "L0002", release_base());
    // Old enough for the read-ahead to stand for the directories the pass leaves as they are.
    QTest::qWait(2100);
    start_run();
    wait_for_end();
    QCOMPARE(probe->outcome, Run_Outcome::Updated);
    QStringList walked;
    Permission_Step::run(box->root(), [&](const QString &path, bool granted) {
        walked << "Treat: " + path + (granted ? " successful." : " failed.");
    });
    QCOMPARE(lines().filter("Treat: "), walked);
    QVERIFY(walked.contains("Treat: " + box->root() + "/lib/libnew.so.2 successful."));
    QVERIFY(walked.contains("Treat: " + box->root() + "/data/more/setup.sh successful."));
    QVERIFY(walked.contains("Treat: " + box->root() + "/lib/deep/run.sh successful."));
}

void Tst_Update_Run::hand_back_targets_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("bare");
    QTest::addColumn<QString>("script");
    // Whether the program is named with or without .sh, both forms of it are made executable, so a
    // start script and the binary beside it work together. The first two rows expect the same pair
    // from either name.
    QTest::newRow("program") << "/bin/app"
                             << "/bin/app"
                             << "/bin/app.sh";
    QTest::newRow("script") << "/bin/app.sh"
                            << "/bin/app"
                            << "/bin/app.sh";
    // Taking every ".sh" out of "/x.shared/app.sh" would give "/xared/app". Only the ending may be
    // cut, which leaves "/x.shared/app".
    QTest::newRow(".sh inside a folder name") << "/x.shared/app.sh"
                                              << "/x.shared/app"
                                              << "/x.shared/app.sh";
    // The path must reach the program as one argument. Split at its spaces, it would ask for a
    // program called "/my".
    QTest::newRow("spaces in the path") << "/my bin/the app"
                                        << "/my bin/the app"
                                        << "/my bin/the app.sh";
}

void Tst_Update_Run::hand_back_targets()
{
    SKIP_WITHOUT_LINUX_FILE_RULES("execute bits or shell scripts");
    QFETCH(QString, program);
    QFETCH(QString, bare);
    QFETCH(QString, script);
    make_installation("L0001", "linux");
    // The hand-back is called directly, with no check before it and no update.ini, so it has to
    // manage with the path it is given.
    QFile::remove(box->root() + "/Config/update.ini");
    box->write(bare.mid(1), main_program);
    box->write(script.mid(1), main_program);
    // The file that the wrong cut described in the table would find. Its missing execute bit,
    // checked below, shows that it was not touched.
    box->write("xared/app", "must stay untouched");
    make_run();
    QSignalSpy started(run.get(), &Update_Run::main_program_started);
    run->hand_back(box->root() + program);
    QCOMPARE(lines().mid(lines().size() - 2),
             QStringList({"Ready to start the main program...", box->root() + program}));
    QVERIFY(QFile::permissions(box->root() + bare) & QFileDevice::ExeOther);
    QVERIFY(QFile::permissions(box->root() + script) & QFileDevice::ExeOther);
    QVERIFY(!(QFile::permissions(box->root() + "/xared/app") & QFileDevice::ExeOwner));
    // The main program writes its marker as it runs: wait for the whole of it.
    QTRY_COMPARE(box->read("started.txt").trimmed(), box->root().toUtf8());
    // Checked after the marker was seen, so the program has run by then. Exactly one signal means
    // that the two forms of the name did not lead to two starts.
    QCOMPARE(started.count(), 1);
}

void Tst_Update_Run::main_program_missing()
{
    make_installation("L0001", "linux");
    QFile::remove(box->root() + "/Config/update.ini");
    make_run();
    QSignalSpy missing(run.get(), &Update_Run::main_program_missing);
    QSignalSpy started(run.get(), &Update_Run::main_program_started);
    // No program is put at this path. The run says so by a signal in place of
    // main_program_started, and tells the same two lines as for a program that exists, so the
    // window learns of the difference from the signal alone.
    run->hand_back(box->root() + "/bin/app");
    QCOMPARE(missing.count(), 1);
    QCOMPARE(started.count(), 0);
    QCOMPARE(lines(), QStringList({"Ready to start the main program...", box->root() + "/bin/app"}));
}

void Tst_Update_Run::upper_case_digest_is_fetched()
{
    make_installation("L0001", "linux");
    release->add("/bin/app", main_program);
    box->write("bin/app", main_program);
    // The digest is replaced in the text of the manifest. Publishing then writes the ordinary
    // manifest along with the files, and the changed text is written over it: in the other order
    // publish would undo the change.
    const QString manifest = release->manifest("L0002", release_base())
                                 .replace(Sandbox::md5(main_program), Sandbox::md5(main_program).toUpper());
    release->publish(box->product(), "linux", "L0002", release_base());
    QFile file(site_dir.path() + "/" + box->product() + "/update/latest/inf_" + box->product() +
               "_linux.ini");
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(manifest.toUtf8());
    file.close();
    // Digests are compared as text: the upper-case one never equals the local digest, so the
    // file is fetched on every run; the fetched file matches it without regard to case.
    for (int pass = 0; pass < 2; ++pass) {
        // Puts the installed edition back to L0001. Without this the second pass could find L0002
        // already installed and end as up to date, before it looks at a single digest.
        box->write_update_ini("L0001", release_base());
        start_run();
        wait_for_end();
        QVERIFY(probe->has("The 0 file needs update/modify."));
        QCOMPARE(probe->outcome, Run_Outcome::Updated);
        // One file was fetched in the first pass and again in the second, although the first had
        // already put the right content in place.
        QCOMPARE(run->run_record().file_list().size(), 1);
    }
}

// An address whose last segment is not the entry's file name (a content-addressed server, or a
// slip of the vendor's) still installs the file where its path says, and nowhere else: stored
// under the address's name, it would overwrite whatever has that name beside it, leave the path
// empty and be fetched again on every run. The lines name the file as the address does.
void Tst_Update_Run::address_named_otherwise_installs_at_path()
{
    make_installation("L0001", "linux");
    const QByteArray table = "region,price\nnorth,2\n";
    release->add("/bin/app", main_program);
    release->add("/data/table.csv", table);
    box->write("bin/app", main_program);
    box->write("data/table.csv", "region,price\nnorth,1\n");
    // Stands exactly where the file would land if it were stored under the last part of its
    // address.
    box->write("data/blob-7f3a", "a user's own file\n");
    release->publish(box->product(), "linux", "L0002", release_base());
    const QString site = site_dir.path() + "/" + box->product();
    // The release keeps entry n in the folder files/n, so entry 1 is renamed there and its address
    // in the manifest is changed to match. Its Path_1 stays /data/table.csv.
    QVERIFY(QFile::rename(site + "/files/1/table.csv", site + "/files/1/blob-7f3a"));
    const QString manifest = site + "/update/latest/inf_" + box->product() + "_linux.ini";
    write_file(manifest, read_file(manifest).replace("/files/1/table.csv", "/files/1/blob-7f3a"));

    start_run();
    wait_for_end();
    QCOMPARE(probe->outcome, Run_Outcome::Updated);
    // The start of the download is told with the path of the entry and its end with the name from
    // the address, so the two lines name the same file differently.
    QVERIFY(probe->has("Download file 1 to: " + box->root() + "/data/table.csv"));
    QVERIFY(probe->has("blob-7f3a download finished!"));
    QCOMPARE(box->read("data/table.csv"), table);
    QCOMPARE(box->read("data/blob-7f3a"), QByteArray("a user's own file\n"));

    // The path now holds the entry's content: the next run finds it unchanged.
    box->write_update_ini("L0001", release_base());
    start_run();
    wait_for_end();
    QVERIFY(probe->has("The 1 file does not need update/modify."));
}

void Tst_Update_Run::count_zero_or_absent_data()
{
    QTest::addColumn<QString>("count");
    QTest::addColumn<QString>("main");
    QTest::addColumn<QString>("main_path");
    QTest::newRow("Count=0") << "Count=0" << "main" << "/bin/app";
    QTest::newRow("no Count") << "" << "main" << "/bin/app";
    QTest::newRow("Count not a number") << "Count=three" << "main" << "/bin/app";
    // A negative count is shown as it stands, and the pass still looks at entry 0, as it does for
    // 0.
    QTest::newRow("Count below 0") << "Count=-2" << "main" << "/bin/app";
    // The release's main program is an entry the pass does not reach: it is started all the same.
    QTest::newRow("main program beyond the count") << "Count=0" << "3" << "/bin/start";
}

void Tst_Update_Run::count_zero_or_absent()
{
    // Entry 0 is examined once all the same; its main program too (Main_Number not a number: 0).
    QFETCH(QString, count);
    QFETCH(QString, main);
    QFETCH(QString, main_path);
    make_installation("L0001", "linux");
    // Needed by the last row, whose main program is not an entry of the pass: the run can start it
    // only if it is in the installation already.
    box->write("bin/start", main_program);
    release->add("/bin/app", main_program);
    release->publish(box->product(), "linux", "L0002", release_base());
    const QString manifest =
        site_dir.path() + "/" + box->product() + "/update/latest/inf_" + box->product() + "_linux.ini";
    // The three replacements work on the bytes of the finished manifest. An empty count takes the
    // whole line out, and Path_3 is added in each row, though only the row that sets Main_Number=3
    // makes use of it.
    write_file(manifest, read_file(manifest)
                             .replace("Count=1\n", count.isEmpty() ? QByteArray() : count.toUtf8() + "\n")
                             .replace("Main_Number=0", "Main_Number=" + main.toUtf8())
                             .replace("[Path]\n", "[Path]\nPath_3=\"/bin/start\"\n"));
    start_run();
    wait_for_end();
    // What the lines show as the total: mid(6) cuts off "Count=", so "Count=-2" gives "-2" and the
    // line reads "[Checking]: 1/-2". A count that is absent or is not a number reads as 0.
    const QString shown_total = count.isEmpty() || count == "Count=three" ? "0" : count.mid(6);
    QString missing;
    QVERIFY2(has_in_order(lines(),
                          {"Update file check...start at (current/total): 0/" + shown_total,
                           "[Checking]: 1/" + shown_total, "The 0 file needs update/modify.",
                           "Download file 0 finished.", "Create baned dir list", "Update finished.",
                           "Main Path: " + box->root() + main_path, "Update progress finished."},
                          &missing),
             qPrintable(missing));
    // Exactly one entry is looked at. A loop that took -2 or 0 literally would look at none, and
    // one that followed Path_3 would look at more.
    QCOMPARE(lines().filter("[Checking]: ").size(), 1);
    QCOMPARE(probe->outcome, Run_Outcome::Updated);
    QCOMPARE(box->read("bin/app"), main_program);
}

void Tst_Update_Run::what_is_not_a_file_is_replaced_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("named pipe") << "pipe";
    QTest::newRow("link to a device") << "device";
}

void Tst_Update_Run::what_is_not_a_file_is_replaced()
{
#ifdef Q_OS_LINUX
    // A pipe has no writer and a device no end: reading either for its digest would never finish.
    // Neither has content, so the entry is fetched and the new file takes its place.
    QFETCH(QString, kind);
    make_installation("L0001", "linux");
    release->add("/bin/app", main_program);
    release->add("/data/d.txt", "new data");
    box->write("bin/app", main_program);
    QDir().mkpath(box->root() + "/data");
    const QByteArray local = QFile::encodeName(box->root() + "/data/d.txt");
    if (kind == "pipe")
        QCOMPARE(::mkfifo(local.constData(), 0644), 0);
    else
        QCOMPARE(::symlink("/dev/zero", local.constData()), 0);
    release->publish(box->product(), "linux", "L0002", release_base());
    start_run();
    wait_for_end();
    // A thing without content counts as an empty file, so the digest shown is that of no bytes. It
    // differs from the entry's digest, and the ordinary path of a changed file does the rest.
    QVERIFY2(probe->has("MD5 of file 1 in local is: " + Sandbox::md5("")), qPrintable(lines().join('\n')));
    QCOMPARE(probe->outcome, Run_Outcome::Updated);
    // Read back as a plain file: writing through the link would have sent the bytes to the device
    // and left the link in place.
    QCOMPARE(box->read("data/d.txt"), QByteArray("new data"));
#else
    QSKIP("named pipes and devices at a path are a Unix matter");
#endif
}

void Tst_Update_Run::lines_of_a_run_that_died_are_kept_data()
{
    QTest::addColumn<QByteArray>("left");
    QTest::addColumn<QByteArray>("kept");
    const QByteArray lines = "2026-01-02 03:04:05 \n2026-01-02 03:04:05 [AutoCheck]\n";
    // A log ends without a line end, so the last one is dropped from what is kept. The other rows
    // keep to this rule as well.
    QTest::newRow("whole lines") << lines << lines.left(lines.size() - 1);
    // A power cut can leave the end of a file as zeros: what follows the first one is not a line.
    QTest::newRow("zeros after the lines") << lines + QByteArray(4096, '\0') << lines.left(lines.size() - 1);
    // The cut falls inside a line: "Rea" stays, and the "dy" after the zeros is lost with them.
    QTest::newRow("zeros in a line") << lines + "2026-01-02 03:04:05 Rea" + QByteArray(100, '\0') + "dy\n"
                                     << lines + "2026-01-02 03:04:05 Rea";
    // One line end is dropped and not all of them: the blank line goes, and the line end before it
    // stays as the last byte.
    QTest::newRow("blank line last") << lines + "\n" << lines;
    // Copied a megabyte at a time: a line that ends at the end of a block, and zeros that begin
    // the next one.
    QByteArray block = lines;
    // Filled up to exactly one block of 1 << 20 bytes, with the line end as its last byte. The
    // subtraction leaves room for that byte.
    block.append(QByteArray((1 << 20) - block.size() - 1, 'x')).append('\n');
    QTest::newRow("line end at a block's end") << block + lines << block + lines.left(lines.size() - 1);
    // The last line end sits in the first block, and that it is the last one is known only when
    // the second block proves to begin with zeros. It must be held back until then, or it would
    // already be in the kept log.
    QTest::newRow("zeros from a block's start")
        << block + QByteArray(10, '\0') << block.left(block.size() - 1);
}

void Tst_Update_Run::lines_of_a_run_that_died_are_kept()
{
    // A run that died before saving its log left its lines behind: the next start keeps them as a
    // log named after the time they were last written, and says where.
    QFETCH(QByteArray, left);
    QFETCH(QByteArray, kept);
    make_installation("L0001", "linux");
    release->add("/bin/app", main_program);
    box->write("bin/app", main_program);
    release->publish(box->product(), "linux", "L0001", release_base());
    const QString unsaved = box->root() + "/TEMP/unsaved_update.log";
    write_file(unsaved, left);
    // Qt sets a file time through an open file. It is done after the content is written, because
    // writing would set the time anew.
    QFile file(unsaved);
    QVERIFY(file.open(QIODevice::ReadWrite));
    // One second after the stamps in the lines, so the name of the kept log shows where its time
    // came from: 03_04_06 is the file's time, while 03_04_05 would be that of the last line.
    const QDateTime died(QDate(2026, 1, 2), QTime(3, 4, 6));
    QVERIFY(file.setFileTime(died, QFileDevice::FileModificationTime));
    file.close();
    start_run();
    wait_for_end();
    const QString kept_as = box->root() + "/log/2026-01-02_03_04_06_update.log";
    // A log file: on Windows its lines end in CR LF.
    QCOMPARE(read_file(kept_as).replace("\r\n", "\n"), kept);
    QVERIFY(probe->has("The log of an earlier run that ended before saving it was kept as " + kept_as + "."));
    QVERIFY(!QFile::exists(unsaved));
    QCOMPARE(box->logs().size(), 1); // this run was up to date: no log of its own
}

void Tst_Update_Run::event_loop_keeps_turning()
{
    // Large enough that digesting takes a good part of a second: the event loop must keep turning.
    make_installation("L0001", "linux");
    release->add("/bin/app", main_program);
    box->write("bin/app", main_program);
    for (int n = 0; n < 100; ++n) {
        const QByteArray content(4 << 20, char('a' + n % 26));
        release->add(QString("/data/f%1.bin").arg(n), content);
        box->write(QString("data/f%1.bin").arg(n), content);
    }
    release->publish(box->product(), "linux", "L0002", release_base());
    make_run();
    // From the end of the manifest's download (the manager hears of it first) to the hand-back.
    int turns = 0;
    bool passing = false;
    QElapsedTimer clock;
    qint64 pass_ms = 0;
    QTimer ticker;
    connect(&ticker, &QTimer::timeout, this, [&] { turns += passing ? 1 : 0; });
    connect(run->transfers(), &Transfer_Pool::response_ended, this, [&] {
        passing = true;
        clock.start();
    });
    connect(run.get(), &Update_Run::restart_due, this, [&] {
        passing = false;
        pass_ms = clock.elapsed();
    });
    ticker.start(10);
    run->check(box->root() + "/Config/update.ini", release_base() + "/update/latest/inf");
    wait_for_end();
    QVERIFY(probe->has("Update progress finished."));
    qInfo("pass over 400 MB: %lld ms, %d turns of the event loop", pass_ms, turns);
    if (pass_ms < 150)
        QSKIP("this machine digests too fast for the pass to need a break");
    QVERIFY2(turns >= 2, qPrintable(QString::number(turns))); // a blocked loop sees none
}

void Tst_Update_Run::stop_during_download()
{
    make_installation("L0001", "linux");
    release->add("/bin/app", main_program);
    release->add("/data/slow.bin", QByteArray(100000, 's'));
    // Entry 0 is out of date too, so there is a file that may be staged by the time of the stop.
    // The tree compared below shows that it was not installed.
    box->write("bin/app", "old program");
    release->publish(box->product(), "linux", "L0002", release_base());
    faults.route("/stop/slow.bin", {200, QByteArray(100000, 's'), Fault_Server::Mode::Stall, {}});
    const QString manifest_path =
        site_dir.path() + "/" + box->product() + "/update/latest/inf_" + box->product() + "_linux.ini";
    write_file(manifest_path,
               release->manifest("L0002", release_base())
                   .replace(release->url_of(1, release_base()), faults.base_url() + "/stop/slow.bin")
                   .toUtf8());
    const auto before = Sandbox::installed(box->root());
    make_run();
    // Longer than the 10 seconds this test waits: if the run ends in time, it was the stop that
    // ended it and not the limit on the stalled transfer.
    run->set_transfer_timeout(30000);
    // Stopped while the stalling file is in flight.
    connect(run.get(), &Update_Run::line, this, [this](const QString &line) {
        // The stop hangs on the line that begins the transfer and comes 300 ms later, so the
        // request is on its way by then. The timer belongs to the run and dies with it.
        if (line.startsWith("Download file 1 to: "))
            QTimer::singleShot(300, run.get(), &Update_Run::stop);
    });
    run->check(box->root() + "/Config/update.ini", release_base() + "/update/latest/inf");
    wait_for_end(10000);
    QVERIFY2(probe->outcome == Run_Outcome::Stopped, qPrintable(lines().mid(25).join('\n')));
    QCOMPARE(lines().at(lines().size() - 2),
             QString("Update stopped by the user. The installation was not changed."));
    QVERIFY(lines().last().startsWith("The suite was not changed and can be used as before. The log is "));
    QCOMPARE(Sandbox::installed(box->root()), before);
    // An aborted reply can still report itself as finished in a later turn of the event loop. The
    // short wait gives it the chance, and the unchanged count shows that no failure line follows
    // the end.
    const int count = lines().size();
    QTest::qWait(50); // nothing acts on the aborted transfer afterwards
    QCOMPARE(lines().size(), count);
    QVERIFY(box->last_log().contains("Update stopped by the user."));
}

void Tst_Update_Run::failure_lines_name_their_cause_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QString>("because");
    QTest::newRow("404") << "404"
                         << "Download file 1 failed: data/d.txt from <url> (HTTP status 404 Not Found)."
                         << "download file 1 failed";
    QTest::newRow("connection refused") << "refused"
                                        << "Download file 1 failed: data/d.txt from http://127.0.0.1:1/d.txt "
                                           "(Connection refused)."
                                        << "download file 1 failed";
    QTest::newRow("digest mismatch") << "mismatch"
                                     << "The downloaded file 1 does not match the web ini: MD5 "
                                     << "the downloaded file 1 does not match the web ini";
    // An escaped address ("%2C") in the reason is carried into the summary as it stands.
    QTest::newRow("escaped address") << "escaped"
                                     << "Download file 1 failed: data/d.txt from <url>%2C1"
                                     << "download file 1 failed";
}

void Tst_Update_Run::failure_lines_name_their_cause()
{
    // The last lines say what failed, with its file, address and reason, and that the update
    // could not be completed because of it; the record and the summary carry it too.
    QFETCH(QString, fault);
    // The text is a pattern: <url> stands for the address of entry 1, which is known only once the
    // nginx port and the product are.
    QFETCH(QString, failure);
    QFETCH(QString, because);
    make_installation("L0001", "linux");
    release->add("/bin/app", main_program);
    release->add("/data/d.txt", "new data");
    box->write("bin/app", main_program);
    release->publish(box->product(), "linux", "L0002", release_base());
    QString manifest = release->manifest("L0002", release_base());
    const QString url = release->url_of(1, release_base());
    if (fault == "404")
        QFile::remove(site_dir.path() + "/" + box->product() + "/files/1/d.txt");
    else if (fault == "refused")
        manifest.replace(url, "http://127.0.0.1:1/d.txt");
    else if (fault == "escaped")
        manifest.replace(url, url + "%2C1");
    else
        manifest.replace(Sandbox::md5("new data"), Sandbox::md5("other data"));
    // Written in each row, also where the manifest did not change: the 404 row takes away the
    // served file and leaves the manifest right.
    write_file(site_dir.path() + "/" + box->product() + "/update/latest/inf_" + box->product() + "_linux.ini",
               manifest.toUtf8());
    start_run();
    wait_for_end();
    failure.replace("<url>", url);
    // The pattern is escaped, since addresses and brackets hold characters with a meaning in
    // expressions. The open end lets the reason run on, as with the digests after "MD5".
    const int at = lines().indexOf(QRegularExpression("^" + QRegularExpression::escape(failure) + ".*"));
    QVERIFY2(at >= 0, qPrintable(lines().join('\n')));
    // The summary must follow the failure directly. value() gives an empty string past the end, so
    // a missing line shows up as a plain difference.
    QCOMPARE(lines().value(at + 1),
             "The update could not be completed because " + because + ". The installation was not changed.");
    QVERIFY(lines().last().startsWith("The suite was not changed and can be used as before. The log is "));
    QCOMPARE(run->outcome_reason(), lines().at(at));
    QVERIFY(run->summary_line().contains(lines().at(at)));
}

void Tst_Update_Run::faults_leave_installation_unchanged_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("line");
    QTest::newRow("404") << "404"
                         << "Download failed: ";
    QTest::newRow("digest mismatch") << "mismatch"
                                     << "The downloaded file 1 does not match the web ini: MD5";
    QTest::newRow("stall") << "stall"
                           << "Download failed: ";
    QTest::newRow("traversal path") << "traversal"
                                    << "Path_1: the path leaves the installation root";
    QTest::newRow("path among the updater's files") << "working area"
                                                    << "Path_1: the path lies among the updater's own files in TEMP";
    // QSettings reads an INI value with an unquoted comma as a list. A list of two has no single
    // string, which is why the message speaks of an empty name and not of a comma.
    QTest::newRow("comma without quotes") << "comma"
                                          << "File_1: the file name is empty";
    QTest::newRow("missing key") << "missing"
                                 << "Md5_1: is not 32 hexadecimal digits";
    // The count claims two billion entries and the manifest has three, numbered 0 to 2. The check
    // stops at the first one that is absent, File_3, and does not walk to the end of the count.
    QTest::newRow("huge count") << "count"
                                << "File_3: the file name is empty";
    // Entry 7 lies beyond the count of 3 and the pass never fetches it, but its path would be
    // started as a program. It is held to the same rules as the others.
    QTest::newRow("main program outside") << "main outside"
                                          << "Path_7: the path leaves the installation root";
    QTest::newRow("main program without a path") << "main nowhere"
                                                 << "Path_7: the path does not begin with \"/\"";
    QTest::newRow("install fails") << "install"
                                   << "Install failed: ";
    // The one row whose expected line is a warning. The run goes on past it and ends at the
    // install, which is checked at the end of the test.
    QTest::newRow("a folder where a file goes") << "folder"
                                                << "WARNING: Remove the old file failed at: ";
    QTest::newRow("trickle") << "trickle"
                             << "Download failed: ";
    QTest::newRow("redirect to a file") << "redirect to file"
                                        << "Download failed: ";
    // A NUL cuts a value short for the file system and not for the updater: refused everywhere.
    for (const QString key : {"File_1", "Md5_1", "Url_1", "Path_1", "Edition"})
        QTest::newRow(qPrintable("NUL in " + key)) << "NUL " + key << key + ": holds a control character";
    QTest::newRow("another product") << "product"
                                     << "Name: names the product Other, not ";
    QTest::newRow("another platform") << "platform"
                                      << "Platform: is for the platform win, not linux";
    QTest::newRow("Windows edition on Linux")
        << "edition letter"
        << "Edition: does not begin with L, the letter of this platform";
    // One value that is no number, one just above the range, one just below it, and one that has a
    // valid number in front but does not end with it.
    for (const char *share : {"abc", "101", "-1", "50%"})
        QTest::newRow(qPrintable(QString("a share of %1").arg(share)))
            << QString("rollout ") + share << "Rollout: must be a whole number from 0 to 100";
}

void Tst_Update_Run::faults_leave_installation_unchanged()
{
    QFETCH(QString, fault);
    QFETCH(QString, line);
    make_installation("L0001", "linux");
    // The new program would write "new" and the old one its directory. All three entries differ
    // from the release, so a run that installed part of it would show in the comparison of the
    // tree.
    release->add("/bin/app", "#!/bin/sh\necho new > started.txt\n");
    release->add("/lib/lib,core.so", "new library");
    release->add("/data/d.txt", "new data");
    box->write("bin/app", main_program);
    box->write("lib/lib,core.so", "old library");
    box->write("data/d.txt", "old data");
    release->publish(box->product(), "linux", "L0002", release_base());

    const QString manifest_path =
        site_dir.path() + "/" + box->product() + "/update/latest/inf_" + box->product() + "_linux.ini";
    QString manifest = release->manifest("L0002", release_base());
    if (fault == "404")
        QFile::remove(site_dir.path() + "/" + box->product() + "/files/2/d.txt");
    else if (fault == "mismatch")
        manifest.replace(Sandbox::md5("new library"), Sandbox::md5("something else"));
    else if (fault == "stall") {
        // The route promises 100,000 bytes and stalls, so the limit of 1,500 ms set in make_run
        // ends the transfer.
        faults.route("/stall/d.txt", {200, QByteArray(100000, 'x'), Fault_Server::Mode::Stall, {}});
        manifest.replace(release->url_of(2, release_base()), faults.base_url() + "/stall/d.txt");
    } else if (fault == "traversal")
        manifest.replace("Path_1=\"/lib/lib,core.so\"", "Path_1=\"/../../lib,core.so\"");
    else if (fault == "working area")
        manifest.replace("Path_1=\"/lib/lib,core.so\"", "Path_1=\"/TEMP/Update/lib,core.so\"");
    else if (fault == "comma")
        manifest.replace("File_1=\"lib,core.so\"", "File_1=lib,core.so");
    else if (fault == "missing")
        manifest.remove(QRegularExpression("Md5_1=[^\n]*\n"));
    else if (fault == "count")
        manifest.replace("Count=3", "Count=2000000000");
    else if (fault == "main outside")
        manifest.replace("Main_Number=0", "Main_Number=7").replace("[Path]\n", "[Path]\nPath_7=\"/../app\"\n");
    else if (fault == "main nowhere")
        manifest.replace("Main_Number=0", "Main_Number=7");
    else if (fault == "install") {
        // entry 2's directory is taken by a file: the install fails after entry 1 is in place
        QDir(box->root() + "/data").removeRecursively();
        box->write("data", "a file where the directory must be");
    } else if (fault == "folder") {
        QFile::remove(box->root() + "/data/d.txt");
        box->write("data/d.txt/inner.txt", "a folder where the file must be");
    } else if (fault == "trickle") {
        faults.route("/trickle/d.txt", {200, QByteArray(100000, 'x'), Fault_Server::Mode::Trickle, {}});
        manifest.replace(release->url_of(2, release_base()), faults.base_url() + "/trickle/d.txt");
    } else if (fault == "redirect to file") {
        // The server answers with a redirect to a file on this machine. The run must not follow it
        // from the network to the disk, and reports a failed download.
        faults.route("/to-file/d.txt", {302, {}, Fault_Server::Mode::Normal, "file:///etc/passwd"});
        manifest.replace(release->url_of(2, release_base()), faults.base_url() + "/to-file/d.txt");
    } else if (fault.startsWith("NUL ")) {
        const QString key = fault.mid(4);
        // Finds the value after the key, with or without a quote in front. The second group stops
        // before the closing quote, so the escape lands inside the value:
        // Path_1="/lib/lib,core.so" becomes Path_1="/lib/lib,core.so\0x".
        const QRegularExpression value("(" + key + "=\"?)([^\"\n]*)");
        manifest.replace(value, "\\1\\2<NUL>");
        manifest.replace("<NUL>", "\\0x"); // the INI escape of a NUL, then an x
        // An x more would make the edition too long, and the length would be what refuses it.
        // "L000\0" is L, three zeros and the NUL, five in all, so the control character itself has
        // to be found.
        if (key == "Edition")              // still five characters
            manifest.replace("Edition=L0002\\0x", "Edition=\"L000\\0\"");
    } else if (fault == "product")
        manifest.replace("[Current]\n", "[Current]\nName=Other\n");
    else if (fault == "platform")
        manifest.replace("[Current]\n", "[Current]\nPlatform=win\n");
    else if (fault == "edition letter")
        manifest.replace("Edition=L0002", "Edition=W0002");
    else if (fault.startsWith("rollout "))
        manifest.replace("[Current]\n", "[Current]\nRollout=" + fault.mid(8) + "\n");
    QFile file(manifest_path);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(manifest.toUtf8());
    file.close();

    // Taken after the fault is set up, because the rows "install" and "folder" change the
    // installation themselves. What counts is that the run adds nothing to that.
    const auto before = Sandbox::installed(box->root());
    const auto before_update_ini = box->read("Config/update.ini");
    make_run();
    // At 10 bytes a second the 100,000 bytes would take nearly three hours while data kept coming
    // in, so a lower bound on the speed has to end this transfer.
    run->set_speed_floor(1000, 1000); // the trickle sends 10 bytes a second
    run->check(box->root() + "/Config/update.ini", release_base() + "/update/latest/inf");
    wait_for_end(60000);
    QVERIFY2(probe->has_starting(line), qPrintable(lines().join('\n')));
    // After a failure the hand-back is not begun, so the old program is not started by the run
    // either.
    QVERIFY(!probe->has("Ready to start the main program..."));
    QVERIFY(probe->outcome == Run_Outcome::Failed || probe->outcome == Run_Outcome::Refused);
    QCOMPARE(Sandbox::installed(box->root()), before);
    QCOMPARE(box->read("Config/update.ini"), before_update_ini);
    QVERIFY(!QFile::exists(box->temp_path() + "/lib,core.so"));
    QCOMPARE(box->logs().size(), 1); // every stop is logged
    QVERIFY(box->last_log().contains(line));
    // What was staged may stay for a later run; no install was begun.
    QVERIFY(!QFile::exists(box->root() + "/TEMP/Update/install.journal"));
    if (fault == "folder") {
        // Warned of where the old copy is removed, and again as its download starts; the file is
        // still fetched, and the install then refuses to put it over the folder.
        const QString path = box->root() + "/data/d.txt";
        const QString warning = "WARNING: Remove the old file failed at: " + path;
        const int at = lines().indexOf("The 2 file needs update/modify.");
        // The four lines after the verdict are compared as a block, which fixes where the warning
        // appears twice. The 8 bytes are the length of "new data".
        QCOMPARE(lines().mid(at, 5), QStringList({"The 2 file needs update/modify.", warning,
                                                  "Download file 2 to: " + path, warning,
                                                  "downloaded 8 bytes 100 %"}));
        QVERIFY(probe->has_starting("Install failed: a directory stands where the file " + path));
    }
}

void Tst_Update_Run::full_disk()
{
#ifdef Q_OS_LINUX
    if (::geteuid() != 0)
        QSKIP("mounting a small tmpfs on the staging area needs root");
    make_installation("L0001", "linux");
    release->add("/bin/app", main_program);
    release->add("/data/big.bin", QByteArray(1 << 20, 'b'));
    box->write("bin/app", main_program);
    release->publish(box->product(), "linux", "L0002", release_base());
    const QString staging = box->root() + "/TEMP/Update";
    // A mount needs an existing folder. The file of 1 MiB cannot fit into the 256 kB mounted
    // there, while the rest of the installation keeps its normal space.
    QDir().mkpath(staging);
    QVERIFY(::mount("tmpfs", QFile::encodeName(staging).constData(), "tmpfs", 0, "size=256k") == 0);
    const auto before = Sandbox::installed(box->root());
    start_run();
    wait_for_end();
    ::umount(QFile::encodeName(staging).constData());
    // Checked after the unmount above: a failed check leaves the test at once, and the mount would
    // then stay in the sandbox that cleanup removes.
    QVERIFY2(probe->has_starting("Download failed: " + release->url_of(1, release_base()) +
                                 " (the disk is full: "),
             qPrintable(lines().join('\n')));
    QCOMPARE(Sandbox::installed(box->root()), before);
#else
    QSKIP("the tmpfs mount is Linux only");
#endif
}

void Tst_Update_Run::permission_step_stays_home()
{
    SKIP_WITHOUT_LINUX_FILE_RULES("execute bits");
    // A private key, data without a dot, links out of the tree and back into it.
    make_installation("L0001", "linux");
    release->add("/bin/app", main_program);
    release->publish(box->product(), "linux", "L0002", release_base());
    box->write("bin/app", main_program);
    box->write("keys/id_ed25519", "private");
    // Private before the run, readable and writable by its owner alone. The name has no dot, so
    // the permission step treats it like a program.
    QFile::setPermissions(box->root() + "/keys/id_ed25519", QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // ".sorted" begins with ".so" but is no library name: the letters after it have to count as
    // well.
    box->write("data/notes.sorted.txt", "notes");
    write_file(box->temp_path() + "/outside/tool", "not ours");
    // Relative to the installation, the link leads to a folder beside it. The tool there has no
    // dot and would be treated if the walk went through the link.
    QVERIFY(QFile::link("../outside", box->root() + "/plugins"));
    QVERIFY(QFile::link("..", box->root() + "/bin/up"));
    QVERIFY(QFile::link(".", box->root() + "/self"));
    start_run();
    wait_for_end(); // a walk that followed bin/up or self would never end
    QCOMPARE(probe->outcome, Run_Outcome::Updated);
    // The mask picks the bits of owner, group and others and leaves out Qt's separate bits for the
    // current user, which depend on who runs the test. The owner gains the execute bit and nobody
    // else gains anything.
    QCOMPARE(QFile::permissions(box->root() + "/keys/id_ed25519") & 0x7077,
             QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QVERIFY(!(QFile::permissions(box->root() + "/data/notes.sorted.txt") & QFileDevice::ExeOwner));
    QVERIFY(!(QFile::permissions(box->temp_path() + "/outside/tool") & QFileDevice::ExeOwner));
    QVERIFY(lines().filter("Treat: ").filter("outside").isEmpty());
}

void Tst_Update_Run::hand_back_faults_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("line");
    // The main program is started whatever its name; one that cannot start is reported and the
    // window stays.
    QTest::newRow("not a runnable program") << "not runnable"
                                            << "The main program could not be started: ";
}

void Tst_Update_Run::hand_back_faults()
{
    QFETCH(QString, fault);
    QFETCH(QString, line);
    make_installation("L0001", "linux");
    Q_UNUSED(fault)
    release->add("/bin/app", "this is no program\n");
    release->publish(box->product(), "linux", "L0002", release_base());
    start_run();
    wait_for_end();
    QVERIFY2(probe->has_starting(line), qPrintable(lines().join('\n')));
    // The update itself succeeded, and a main program that does not start does not turn that into
    // a failure. The difference is kept in handed_back and in the record.
    QCOMPARE(probe->outcome, Run_Outcome::Updated);
    QVERIFY(!run->handed_back());
    QCOMPARE(lines().last(), QString("Update progress finished."));
    QCOMPARE(QJsonDocument::fromJson(read_file(run->record_path())).object().value("main_program_started"),
             QJsonValue(false));
}

void Tst_Update_Run::stop_during_a_large_digest()
{
    // A sparse 8 GiB file takes seconds to digest and no time to make.
    make_installation("L0001", "linux");
    release->add("/bin/app", main_program);
    release->add("/data/huge.bin", "small in the release");
    release->publish(box->product(), "linux", "L0002", release_base());
    box->write("bin/app", main_program);
    // Writing the empty file makes its folder too. The resize then sets the length without storing
    // data, and the cast is needed because 8 << 30 does not fit into an int.
    box->write("data/huge.bin", "");
    QFile huge(box->root() + "/data/huge.bin");
    QVERIFY(huge.open(QIODevice::WriteOnly) && huge.resize(qint64(8) << 30));
    huge.close();
    // Stopped (or closed) while the digest is under way: the digest is given up, not finished,
    // so nothing of it is remembered, and the installation is as it was.
    for (const bool by_destruction : {false, true}) {
        make_run();
        bool stopped = false;
        connect(run.get(), &Update_Run::line, this, [&](const QString &text) {
            // The lines follow the order of the manifest, so this one tells that entry 0 is done
            // and the large file is next. At 300 ms its digest is under way and far from its end.
            if (text == "The 0 file does not need update/modify.")
                QTimer::singleShot(300, this, [&] {
                    if (by_destruction)
                        run.reset();
                    else
                        run->stop();
                    stopped = true;
                });
        });
        run->check(box->root() + "/Config/update.ini", release_base() + "/update/latest/inf");
        QTRY_VERIFY_WITH_TIMEOUT(stopped, 30000);
        // After a destruction there is no run left to ask, so outcome and count are read in the
        // other round. The cache and the file on disk are checked in both.
        if (!by_destruction) {
            QCOMPARE(probe->outcome, Run_Outcome::Stopped);
            QCOMPARE(run->files_digested(), 1); // the main program only
        }
        QVERIFY(!read_file(box->root() + "/TEMP/digest.cache").contains("huge.bin"));
        QCOMPARE(QFileInfo(box->root() + "/data/huge.bin").size(), qint64(8) << 30);
        // Both go before the next round, the probe first, so that the second run begins with the
        // installation free.
        probe.reset();
        run.reset();
    }
}

void Tst_Update_Run::total_bar_by_bytes_data()
{
    QTest::addColumn<bool>("sizes");
    QTest::newRow("sizes given: by bytes") << true;
    QTest::newRow("no sizes: by files") << false;
}

void Tst_Update_Run::total_bar_by_bytes()
{
    QFETCH(bool, sizes);
    make_installation("L0001", "linux");
    release->set_sizes(sizes);
    // 1,000 bytes current, then 3,000 and 6,000 to fetch.
    const QByteArray app = main_program + QByteArray(1000 - main_program.size() - 1, '#') + "\n";
    release->add("/bin/app", app);
    release->add("/data/a.bin", QByteArray(3000, 'a'));
    release->add("/data/b.bin", QByteArray(6000, 'b'));
    release->publish(box->product(), "linux", "L0002", release_base());
    box->write("bin/app", app);
    make_run();
    QStringList texts;
    connect(run.get(), &Update_Run::total_text, this, [&texts](const QString &text) { texts << text; });
    run->check(box->root() + "/Config/update.ini", release_base() + "/update/latest/inf");
    wait_for_end();
    QCOMPARE(probe->outcome, Run_Outcome::Updated);
    if (!sizes) {
        // The entries make the bar, as the window always counted them; the text tells what came.
        QCOMPARE(probe->total_bar, QList<int>({0, 20, 40, 80, 100}));
        QVERIFY2(!texts.isEmpty() && texts.last().startsWith("9.0 kB"), qPrintable(texts.join(" | ")));
        return;
    }
    // By what travels: the 9,000 bytes to fetch (the current file counts for nothing), the bar and
    // its text about the same bytes, and never going back.
    QVERIFY2(std::is_sorted(probe->total_bar.begin(), probe->total_bar.end()), qPrintable([&] {
                 QStringList l;
                 for (int v : probe->total_bar)
                     l << QString::number(v);
                 return l.join(",");
             }()));
    QCOMPARE(probe->total_bar.last(), 100);
    QVERIFY2(!texts.isEmpty() && texts.last().startsWith("9.0 kB of 9.0 kB"), qPrintable(texts.join(" | ")));
    // The total is known from the first text on. If the current file of 1,000 bytes were counted
    // in, these would read "of 10.0 kB".
    for (const QString &text : texts)
        QVERIFY2(text.contains(" of 9.0 kB"), qPrintable(text));
}

void Tst_Update_Run::log_of_every_ending_data()
{
    // A finished pass saves its log, and so does every ending the updater detects beyond the
    // window's own; the window's own stops and "up to date" save none. Either way the run leaves
    // its record, and no unsaved lines.
    QTest::addColumn<QString>("ending");
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("logged");
    QTest::addColumn<QString>("outcome");
    QTest::newRow("updated") << "updated"
                             << "Update progress finished." << true << "updated";
    QTest::newRow("up to date") << "current"
                                << "The current version is the lastest." << false << "up to date";
    // The last line of this ending is the bare length of the edition, 6 for L00002.
    QTest::newRow("wrong edition length") << "length"
                                          << "6" << false << "refused";
    QTest::newRow("a file fails") << "404"
                                  << "The update could not be completed because download file 1 failed."
                                  << true << "failed";
    QTest::newRow("refused") << "refused"
                             << "Path_1: the path leaves the installation root" << true << "refused";
    QTest::newRow("missing manifest") << "no manifest"
                                      << "Download failed: " << true << "failed";
    QTest::newRow("server unreachable") << "unreachable"
                                        << "Download failed: " << true << "failed";
}

void Tst_Update_Run::log_of_every_ending()
{
    QFETCH(QString, ending);
    QFETCH(QString, line);
    QFETCH(bool, logged);
    QFETCH(QString, outcome);
    make_installation("L0001", "linux");
    release->add("/bin/app", main_program);
    release->add("/data/d.txt", "new data");
    box->write("bin/app", main_program);
    // The edition alone brings about the first three endings: L0001 is already installed, L00002
    // is too long, and L0002 lets the run go on to the files.
    const QString published = ending == "current" ? "L0001" : ending == "length" ? "L00002" : "L0002";
    release->publish(box->product(), "linux", published, release_base());
    const QString manifest =
        site_dir.path() + "/" + box->product() + "/update/latest/inf_" + box->product() + "_linux.ini";
    if (ending == "404")
        QFile::remove(site_dir.path() + "/" + box->product() + "/files/1/d.txt");
    else if (ending == "refused")
        write_file(manifest, read_file(manifest).replace("Path_1=\"/data/d.txt\"", "Path_1=\"/../d.txt\""));
    else if (ending == "no manifest")
        QFile::remove(manifest);
    else if (ending == "unreachable")
        box->write_update_ini("L0001", "http://127.0.0.1:1");
    make_run();
    // The main program is not under test here, and a script still writing its marker could meet
    // the removal of the sandbox.
    run->set_start_main_program(false);
    // The address is taken from update.ini and not from release_base, so that the row
    // "unreachable", which rewrites that file, really asks the dead port.
    run->check(box->root() + "/Config/update.ini",
               team_web_of(box->root() + "/Config/update.ini") + "/update/latest/inf");
    wait_for_end();

    if (logged)
        QVERIFY2(probe->has_starting(line), qPrintable(lines().join('\n')));
    else
        QCOMPARE(lines().last(), line);
    QVERIFY(!QFile::exists(box->root() + "/TEMP/unsaved_update.log"));
    QVERIFY(QFile::exists(run->record_path()));
    const QJsonObject record = QJsonDocument::fromJson(read_file(run->record_path())).object();
    QCOMPARE(record.value("outcome").toString(), outcome);
    if (!logged) {
        QVERIFY(box->logs().isEmpty());
        return;
    }
    QCOMPARE(box->logs().size(), 1);
    QCOMPARE(record.value("log").toString(), box->root() + "/log/" + box->logs().first());
    // The log is the run's lines, each stamped, and nothing else: no line end after the last.
    const QString log = box->last_log();
    // A line end after the last line would also give an empty last piece in the split below, which
    // the stamp pattern would refuse.
    QVERIFY(!log.endsWith('\n'));
    // The text after the stamp may be empty. A run begins with a blank line, which the log holds
    // as a stamp and one space.
    const QRegularExpression stamped("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d (.*)$");
    QStringList body;
    for (const QString &text : log.split('\n')) {
        const auto match = stamped.match(text);
        QVERIFY2(match.hasMatch(), qPrintable(text));
        body << match.captured(1);
    }
    // Told lines and logged lines must agree one for one, which includes the closing lines that
    // name the log itself.
    QCOMPARE(body, lines());
    if (outcome != "updated")
        QCOMPARE(lines().last(), "The suite was not changed and can be used as before. The log is " +
                                     box->root() + "/log/" + box->logs().first() + ".");
}

void Tst_Update_Run::digest_cache_spares_unchanged_files()
{
    make_installation("L0001", "linux");
    release->add("/bin/app", main_program);
    for (int n = 0; n < 4; ++n)
        release->add(QString("/data/%1.txt").arg(n), "file " + QByteArray::number(n));
    for (int n = 0; n < 5; ++n) {
        const QString path = release->path_of(n).mid(1);
        // Entry 0 is the main program, so entry n holds the text of data file n - 1. The same
        // shift explains why data/2.txt is told as "The 3 file" below.
        box->write(path, n == 0 ? main_program : "file " + QByteArray::number(n - 1));
        // Written well before the pass, so no record of theirs is racy.
        QFile file(box->root() + "/" + path);
        file.open(QIODevice::ReadWrite);
        file.setFileTime(QDateTime::currentDateTime().addSecs(-60), QFileDevice::FileModificationTime);
    }
    // Each edition lists the same files; only the edition changes, so every pass finds all current.
    auto pass = [&](const QString &installed, const QString &published) {
        box->write_update_ini(installed, release_base());
        release->publish(box->product(), "linux", published, release_base());
        make_run();
        run->set_start_main_program(false);
        run->check(box->root() + "/Config/update.ini", release_base() + "/update/latest/inf");
        [&] { wait_for_end(); }();
        return run->files_digested();
    };
    QCOMPARE(pass("L0001", "L0002"), 5);
    // Neither size nor time has changed, so the five digests are taken from the cache.
    QCOMPARE(pass("L0002", "L0003"), 0);
    // "file 2" and "file 9" are both six bytes long, so the size gives nothing away and the
    // changed time must. One file is read again, and its digest no longer matches the entry.
    write_file(box->root() + "/data/2.txt", "file 9"); // same size, other content
    QCOMPARE(pass("L0003", "L0004"), 1);
    QVERIFY(probe->has("The 3 file needs update/modify."));
}

void Tst_Update_Run::lines_keep_the_manifest_order()
{
    // Files that finish out of order, fetched six at a time, give the lines one at a time gives.
    QStringList sequences[2];
    QList<int> bars[2];
    for (int round = 0; round < 2; ++round) {
        make_installation("L0001", "linux");
        release->add("/bin/app", main_program);
        for (int n = 1; n <= 4; ++n)
            release->add(QString("/data/%1.bin").arg(n), QByteArray(20000 * n, char('a' + n)));
        box->write("bin/app", main_program);
        release->publish(box->product(), "linux", "L0002", release_base());
        QString manifest = release->manifest("L0002", release_base());
        // Entries 1 and 3 answer after 400 / 1 = 400 ms and 400 / 3 = 133 ms, while 2 and 4 come
        // from nginx without a delay. With several transfers at once the later entries are ready
        // before entry 1.
        for (const int slow : {1, 3}) {
            const QByteArray path =
                "/order/" + box->product().toUtf8() + "/" + QByteArray::number(slow) + ".bin";
            faults.route(path, {200,
                                QByteArray(20000 * slow, char('a' + slow)),
                                Fault_Server::Mode::Normal,
                                {},
                                false,
                                {},
                                false,
                                400 / slow});
            manifest.replace(release->url_of(slow, release_base()), faults.base_url() + path);
        }
        write_file(site_dir.path() + "/" + box->product() + "/update/latest/inf_" + box->product() +
                       "_linux.ini",
                   manifest.toUtf8());
        // The first round uses the default number of transfers and the second allows one at a
        // time, which gives the order to compare with.
        box->write_update_ini("L0001", release_base(), round == 0 ? "" : "Parallel=1\n");
        start_run();
        wait_for_end();
        QCOMPARE(probe->outcome, Run_Outcome::Updated);
        const QString manifest_md5 = Sandbox::md5(manifest.toUtf8());
        // The rounds have different products, so lines with the root, the product or the
        // manifest's digest differ by nature and are left out. Progress lines depend on how the
        // bytes arrive and are left out too.
        for (const QString &line : lines())
            if (!line.startsWith("downloaded ") && !line.contains(box->root()) &&
                !line.contains(box->product()) && line != manifest_md5)
                sequences[round] << line;
        bars[round] = probe->total_bar;
    }
    QCOMPARE(sequences[0], sequences[1]);
    QCOMPARE(bars[0], bars[1]);
}

void Tst_Update_Run::a_burst_of_lines_is_handed_on_in_order()
{
    // The file fetched first holds back the lines of the thousands of unchanged files behind it:
    // when it arrives they come out at once, and go on to the window in shares, none lost or moved.
    make_installation("L0001", "linux");
    // Entry 0 is the one that needs a download, and everything after it is current. The lines must
    // keep the manifest's order, so the finished ones wait for it.
    release->add("/a/first.bin", "the new content");
    box->write("a/first.bin", "the old content");
    release->add("/bin/app", main_program);
    box->write("bin/app", main_program);
    for (int n = 0; n < 2500; ++n) {
        const QString path = QString("/data/%1.txt").arg(n);
        release->add(path, QByteArray::number(n));
        box->write(path.mid(1), QByteArray::number(n));
    }
    release->publish(box->product(), "linux", "L0002", release_base());
    box->write_update_ini("L0001", release_base());
    make_run();
    QStringList handed_on;
    int largest_share = 0;
    // The run hands its lines on in lists. They are joined here as they come and compared with the
    // probe's, so that a share lost, repeated or out of place would show.
    connect(run.get(), &Update_Run::lines, this, [&](const QStringList &share) {
        handed_on += share;
        largest_share = qMax(largest_share, int(share.size()));
    });
    run->check(box->root() + "/Config/update.ini", release_base() + "/update/latest/inf");
    wait_for_end();
    QCOMPARE(probe->outcome, Run_Outcome::Updated);
    // An unchanged file gives five lines, from [Checking] to the verdict, so 2,500 of them give
    // 12,500, and those of the first file come on top.
    QVERIFY(lines().size() > 5 * 2500);
    QCOMPARE(handed_on, lines());
    QVERIFY(largest_share <= 1000);
}

void Tst_Update_Run::transfers_at_once_data()
{
    QTest::addColumn<QString>("setting");
    QTest::addColumn<int>("at_once");
    QTest::newRow("default") << QString() << 6;
    QTest::newRow("one") << QString("Parallel=1\n") << 1;
    // Past the six connections one manager opens to a server.
    QTest::newRow("eight") << QString("Parallel=8\n") << 8;
    // One more than two managers with six connections each could carry, so spreading the transfers
    // over two would not be enough.
    QTest::newRow("thirteen") << QString("Parallel=13\n") << 13;
}

void Tst_Update_Run::transfers_at_once()
{
    // Every answer waits a while, so the server sees as many requests at once as the run sends.
    QFETCH(QString, setting);
    QFETCH(int, at_once);
    // A server of its own for each row, so the peak it reports holds no requests of another row or
    // test.
    Fault_Server slow;
    make_installation("L0001", "linux");
    release->add("/bin/app", main_program);
    box->write("bin/app", main_program);
    // More files than the largest setting, 13, so that a full set of transfers can be waiting at
    // one time.
    const int files = 16;
    for (int n = 1; n <= files; ++n)
        release->add(QString("/data/%1.bin").arg(n), QByteArray(1000 + n, char('a' + n)));
    release->publish(box->product(), "linux", "L0002", release_base());
    QString manifest = release->manifest("L0002", release_base());
    for (int n = 1; n <= files; ++n) {
        const QByteArray path = "/slow/" + QByteArray::number(n) + ".bin";
        slow.route(path, {200,
                          QByteArray(1000 + n, char('a' + n)),
                          Fault_Server::Mode::Normal,
                          {},
                          false,
                          {},
                          false,
                          300});
        manifest.replace(release->url_of(n, release_base()), slow.base_url() + path);
    }
    write_file(site_dir.path() + "/" + box->product() + "/update/latest/inf_" + box->product() + "_linux.ini",
               manifest.toUtf8());
    box->write_update_ini("L0001", release_base(), setting);
    start_run();
    wait_for_end();
    QCOMPARE(probe->outcome, Run_Outcome::Updated);
    // An exact comparison: too few would mean that the setting is not reached, too many that it is
    // not kept.
    QCOMPARE(slow.peak_waiting(), at_once);
}

void Tst_Update_Run::one_failure_stops_the_others()
{
    make_installation("L0001", "linux");
    release->add("/bin/app", main_program);
    release->add("/data/stalls.bin", QByteArray(100000, 's'));
    release->add("/data/missing.bin", "gone");
    box->write("bin/app", main_program);
    release->publish(box->product(), "linux", "L0002", release_base());
    faults.route("/others/stalls.bin", {200, QByteArray(100000, 's'), Fault_Server::Mode::Stall, {}});
    // The failure comes 200 ms late, which gives the stalling transfer time to begin, so that
    // there is something to stop.
    faults.route("/others/missing.bin", {404, "no", Fault_Server::Mode::Normal, {}, false, {}, false, 200});
    write_file(site_dir.path() + "/" + box->product() + "/update/latest/inf_" + box->product() + "_linux.ini",
               release->manifest("L0002", release_base())
                   .replace(release->url_of(1, release_base()), faults.base_url() + "/others/stalls.bin")
                   .replace(release->url_of(2, release_base()), faults.base_url() + "/others/missing.bin")
                   .toUtf8());
    const auto before = Sandbox::installed(box->root());
    make_run();
    run->set_transfer_timeout(30000); // the stalled file would hold a sequential pass this long
    run->check(box->root() + "/Config/update.ini", release_base() + "/update/latest/inf");
    wait_for_end(20000); // well before the stalled transfer's own 30 s: it was stopped, not waited for
    QCOMPARE(probe->outcome, Run_Outcome::Failed);
    // The line names entry 2, which really failed. Entry 1 was given up on its account and must
    // not be told as the cause.
    QVERIFY(probe->has_starting("Download file 2 failed: "));
    QCOMPARE(Sandbox::installed(box->root()), before);
    // Gives aborted transfers a turn of the event loop to finish before they are looked at.
    QTest::qWait(50);
    for (Transfer *transfer : run->findChildren<Transfer *>())
        QVERIFY(transfer->is_finished()); // nothing left running
}

void Tst_Update_Run::resume_across_runs_data()
{
    QTest::addColumn<QString>("second");
    QTest::addColumn<int>("size");
    QTest::newRow("the rest, with 206") << "206" << 2400000;
    QTest::newRow("a server that ignores Range") << "no ranges" << 2400000;
    QTest::newRow("a changed ETag") << "new etag" << 2400000;
    QTest::newRow("a partial file damaged on disk") << "damaged" << 2400000;
    // The MD5 goes on from the state kept beside the partial file; the SHA-256 sees every byte.
    QTest::newRow("the rest, with the MD5's state") << "206, state" << 2400000;
    QTest::newRow("damaged, with the MD5's state") << "damaged, state" << 2400000;
    // A rest of several blocks, from an offset between two aligned ones (where the file system
    // lets the rest go past the page cache, it is written and read back a block at a time).
    QTest::newRow("a rest of several blocks") << "206, state" << 6000000;
    QTest::newRow("a rest of several blocks, damaged") << "damaged, state" << 6000000;
    // A large body goes past the page cache after its first 8 MB in the first run as well: what
    // it holds when the run fails is in the file, and a body fetched again whole is digested too.
    QTest::newRow("a large file, resumed") << "206, state" << 20000000;
    QTest::newRow("a large file, fetched again whole") << "no ranges" << 20000000;
}

void Tst_Update_Run::resume_across_runs()
{
    QFETCH(QString, second);
    QFETCH(int, size);
    const int half = size / 2; // what the first run gets before the connection stalls
    make_installation("L0001", "linux");
    QByteArray body(size, Qt::Uninitialized);
    for (int i = 0; i < body.size(); ++i)
        body[i] = char((qint64(i) * 7919) >> 5);
    release->add("/bin/app", main_program);
    release->add("/data/big.bin", body);
    box->write("bin/app", main_program);
    release->publish(box->product(), "linux", "L0002", release_base());
    const QByteArray path = "/resume/" + box->product().toUtf8() + "/big.bin";
    const bool with_state = second.endsWith(", state");
    const auto sha256_of = [](const QByteArray &bytes) {
        return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    };
    write_file(site_dir.path() + "/" + box->product() + "/update/latest/inf_" + box->product() + "_linux.ini",
               (release->manifest("L0002", release_base())
                    .replace(release->url_of(1, release_base()), faults.base_url() + path) +
                (with_state ? "\n[Sha256]\nSha256_0=" + sha256_of(main_program) + "\nSha256_1=" + sha256_of(body) + "\n"
                            : QString()))
                   .toUtf8());

    // The first run gets half of the file, then the connection stalls and the run fails.
    faults.route(path, {200, body, Fault_Server::Mode::Stall, {}, false, "\"v1\"", true});
    start_run();
    wait_for_end();
    QCOMPARE(probe->outcome, Run_Outcome::Failed);
    const QString part = box->root() + "/TEMP/Update/files/" + Sandbox::md5(body) + ".part";
    QCOMPARE(QFileInfo(part).size(), qint64(half));

    Fault_Server::Route route{200, body, Fault_Server::Mode::Normal, {}, false, "\"v1\"", true};
    if (second == "no ranges")
        route.ranges = false;
    else if (second == "new etag")
        route.etag = "\"v2\"";
    if (second.startsWith("damaged"))
        write_file(part, QByteArray(half, 'x'));
    if (with_state) {
        // The state of the half that was sent, whatever the file holds now.
        Digest_Stream md5(Digest_Kind::Md5);
        md5.add(body.constData(), half);
        const QString validators = Partial_Sink::validators_path(part);
        QJsonObject kept = QJsonDocument::fromJson(read_file(validators)).object();
        QVERIFY(kept.contains("validator"));
        kept.insert("md5", QString::fromLatin1(md5.saved_state().toHex()));
        write_file(validators, QJsonDocument(kept).toJson());
    }
    faults.route(path, route);
    start_run();
    wait_for_end();
    QVERIFY2(probe->outcome == Run_Outcome::Updated, qPrintable(lines().join('\n').right(800)));
    QCOMPARE(box->read("data/big.bin"), body);
    QCOMPARE(faults.ranges_asked(path).value(1), "bytes=" + QByteArray::number(half) + "-");
    QCOMPARE(probe->noted_starting("The resumed file 1 does not match the web ini"), second.startsWith("damaged"));
    // Resumed, only the missing half crossed the wire (the manifest itself was not fetched again).
    QCOMPARE(run->bytes_over_network() == half, second.startsWith("206"));
    // Whatever happened behind it, the window tells one download of the file.
    QCOMPARE(lines().filter("big.bin download finished!").size(), 1);
    QVERIFY(!QFile::exists(part));
}

void Tst_Update_Run::staged_file_is_used_again()
{
    // The files arrive, but the install cannot happen (a file stands where a directory must be).
    make_installation("L0001", "linux");
    release->add("/bin/app", main_program);
    release->add("/data/sub/new.txt", "new");
    box->write("bin/app", main_program);
    box->write("data/sub", "in the way");
    release->publish(box->product(), "linux", "L0002", release_base());
    start_run();
    wait_for_end();
    QCOMPARE(probe->outcome, Run_Outcome::Failed);
    QVERIFY(probe->has_starting("Install failed: "));

    // Once the way is clear, the next run installs what it staged, without fetching it again.
    QFile::remove(box->root() + "/data/sub");
    // No edition is put back: the failed run left update.ini as it was, so this run finds the same
    // update to do.
    start_run();
    wait_for_end();
    QCOMPARE(probe->outcome, Run_Outcome::Updated);
    QVERIFY(probe->noted("new.txt was fetched by an earlier run and is used as it is."));
    QCOMPARE(run->bytes_over_network(), qint64(0)); // the manifest came as a 304, the file not at all
    // The window shows what the download it stands for would have shown.
    QString missing;
    QVERIFY2(
        has_in_order(lines(),
                     {"Download file 1 to: " + box->root() + "/data/sub/new.txt", "downloaded 3 bytes 100 %",
                      "new.txt download finished!", Sandbox::md5("new"), "Download file 1 finished."},
                     &missing),
        qPrintable(missing));
    QCOMPARE(box->read("data/sub/new.txt"), QByteArray("new"));
}

void Tst_Update_Run::unchanged_manifest_is_not_fetched_again()
{
    make_installation("L0001", "linux");
    release->add("/bin/app", main_program);
    release->publish(box->product(), "linux", "L0001", release_base());
    const QString kept = box->root() + "/TEMP/Download/inf_" + box->product() + "_linux.ini";
    QStringList first_lines;
    for (const QString round : {"first", "second", "tampered", "oversized"}) {
        if (round == QString("tampered"))
            write_file(kept, read_file(kept).replace("L0001", "L0009"));
        if (round == QString("oversized")) {
            // Grown past what a download of it may be, with validators that vouch for it all the
            // same: not taken on the server's word, but fetched whole.
            const QByteArray grown = read_file(kept) + "\n;" + QByteArray(UPDATER_MANIFEST_MAX_BYTES, 'x') + "\n";
            write_file(kept, grown);
            QJsonObject validators = QJsonDocument::fromJson(read_file(kept + ".validators")).object();
            validators["size"] = double(grown.size());
            validators["md5"] = Sandbox::md5(grown);
            write_file(kept + ".validators", QJsonDocument(validators).toJson());
        }
        start_run();
        wait_for_end();
        QCOMPARE(probe->outcome, Run_Outcome::Up_To_Date);
        const bool reused = round == QString("second");
        QCOMPARE(probe->noted("The web ini has not changed since it was last fetched."), reused);
        // A copy changed behind the validators is found out by the 304's own digest of it.
        QCOMPARE(probe->noted("The kept copy of the web ini has changed; it is fetched again."),
                 round == QString("tampered"));
        QCOMPARE(run->run_record().value("manifest_not_modified").toBool(), reused);
        // Nothing but headers came over the wire when the copy was reused.
        QCOMPARE(run->bytes_over_network() == 0, reused);
        // A copy answered with 304 is told as the download of that copy: the same lines. One that
        // changed since is not asked for with its validators: it is fetched whole. How many
        // progress lines a transfer gets depends on how its bytes arrive (Qt reports progress at
        // most every 150 ms, and once more at the end): only the last one is compared.
        QStringList told = lines();
        for (int k = told.size() - 1; k > 0; --k)
            if (told[k].startsWith("downloaded ") && told[k - 1].startsWith("downloaded "))
                told.removeAt(k - 1);
        if (first_lines.isEmpty())
            first_lines = told;
        else
            QVERIFY2(told == first_lines, qPrintable(told.join('\n') + "\n----\n" + first_lines.join('\n')));
    }
    QVERIFY(read_file(kept).contains("L0001"));
    QVERIFY(QFileInfo(kept).size() < 4096);
}

void Tst_Update_Run::kept_copy_gone_behind_a_304_is_a_failed_download()
{
    make_installation("L0001", "linux");
    release->add("/bin/app", main_program);
    box->write("bin/app", main_program);
    const QByteArray manifest = release->manifest("L0001", release_base()).toUtf8();
    const QByteArray path = "/gone/update/latest/inf_" + box->product().toUtf8() + "_linux.ini";
    faults.route(path, {200, manifest, Fault_Server::Mode::Normal, {}, false, "\"v1\""});
    const auto check = [&] {
        make_run();
        run->check(box->root() + "/Config/update.ini", faults.base_url() + "/gone/update/latest/inf");
        wait_for_end();
    };
    check();
    QCOMPARE(probe->outcome, Run_Outcome::Up_To_Date);
    const QString kept = box->root() + "/TEMP/Download/inf_" + box->product() + "_linux.ini";
    QVERIFY(QFile::exists(kept + ".validators"));
    // The server vouches for the copy, which is gone by the time its answer comes.
    faults.route(path, {304, {}, Fault_Server::Mode::Normal, {}, false, "\"v1\"", false, 400});
    const int asked_before = faults.hits(path);
    QTimer watch;
    connect(&watch, &QTimer::timeout, this, [&] {
        if (faults.hits(path) > asked_before) {
            QFile::remove(kept);
            watch.stop();
        }
    });
    watch.start(5);
    check();
    QCOMPARE(probe->outcome, Run_Outcome::Failed);
    const QStringList failed = lines().filter("Download failed: ");
    QCOMPARE(failed.size(), 1);
    QVERIFY2(failed[0].contains("cannot be read"), qPrintable(failed[0]));
}

// The variant without a GUI needs no display, as the run is driven without its window. The moc
// file is included because the class with Q_OBJECT is declared in this source file and not in a
// header.
QTEST_GUILESS_MAIN(Tst_Update_Run)
#include "tst_update_run.moc"
