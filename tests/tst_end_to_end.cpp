/*
 * These end-to-end tests start the built publisher and the built updater as child processes and
 * judge them by exit code, printed text and the files they leave. A made-up release is published
 * into a directory that a local nginx serves; an updater copied into a sandbox installation then
 * fetches from it, and the resulting tree is compared with the release. The server and the
 * temporary directory are shared by the whole run and are set up before the first test. Tests of
 * the publisher alone need no server and work in a temporary directory of their own.
 */
#include "build_config.h"
#include "support/local_nginx.h"
#include "support/platform_rules.h"
#include "support/file_stamp.h"
#include "support/sandbox.h"
#include "tools/release_publisher.h"

#include <QDir>
#include <QProcess>
#include <QTextStream>
#include <QtTest>

#ifndef Q_OS_WIN
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// The main program leaves the environment it was given and, last, the directory it was started in
// as its marker.
const char *const main_name = linux_file_rules ? "bin/app" : "bin/app.bat";
// Both files are written relative to the directory the program is started in, so they appear in
// the installation only if the updater started it there. The environment is complete before
// started.txt is created, so whoever has seen started.txt can read environment.txt at once.
const QByteArray main_program = linux_file_rules ? "#!/bin/sh\nenv > environment.txt\npwd > started.txt\n"
                                                 : "@set > environment.txt\r\n@cd > started.txt\r\n";

// The updater picks its own event loops through the environment; the suite it starts is given
// the environment the updater was given.
void verify_environment_handed_on(const Sandbox &box)
{
    // Call this only after started.txt has been seen, or the file may be missing or half written.
    // The search for PATH ignores case because Windows commonly spells it Path. A failed check
    // returns from this helper only: the test is marked as failed, but its caller carries on.
    const QByteArray environment = box.read("environment.txt");
    QVERIFY(environment.toUpper().contains("PATH="));
    QVERIFY2(!environment.contains("QT_NO_GLIB=") && !environment.contains("QT_NO_THREADED_GLIB="),
             environment.constData());
}

// What a user sees of an installation: everything but the updater's scratch area, its logs and
// the marker the main program leaves.
QMap<QString, QByteArray> installation(const QString &root)
{
    // The keys are paths relative to the root, with forward slashes, as the prefix test below
    // expects.
    auto files = Sandbox::installed(root);
    // erase() already returns the entry after the removed one, so the loop header advances
    // nothing; stepping on from an erased iterator would be invalid. The key is copied out first
    // because it is needed before the entry goes.
    for (auto it = files.begin(); it != files.end();) {
        const QString key = it.key();
        const bool skip = key.startsWith("Update/") || key == "started.txt" || key == "environment.txt";
        it = skip ? files.erase(it) : std::next(it);
    }
    return files;
}

// Puts the built updater and its translations where run_updater() starts it. The directory given
// must exist already, since QFile::copy creates no folders; only the translations folder is made
// here.
void copy_updater(const QString &updater_dir)
{
    // The copy is named Update plus the platform's program suffix, the same name run_updater()
    // puts together, so the two must change together.
    QFile::copy(UPDATE_EXECUTABLE, updater_dir + "/Update" + program_suffix);
    QDir().mkpath(updater_dir + "/translations");
    for (const QString &qm : QDir(TRANSLATIONS_DIR).entryList({"*.qm"}))
        QFile::copy(QString(TRANSLATIONS_DIR) + "/" + qm, updater_dir + "/translations/" + qm);
}

// Publishes `release` as edition L0002 of Demo for Linux (a publisher on any system publishes for
// any platform); the output directory is the caller's.
QStringList release_options(const QString &release, const QString &base_url = "http://127.0.0.1:1")
{
    // The output directory is missing from the list on purpose, so a caller adds "-o" itself and
    // can publish the same release to several places. The default address is the one the updater
    // tests use as an unreachable server; that does no harm here, as the tests using this list run
    // no updater.
    return {"-r",
            release,
            "-n",
            "Demo",
            "-p",
            "linux",
            "-e",
            "L0002",
            "-m",
            main_name,
            "-u",
            base_url,
            "--write-update-ini"};
}

// Runs the copied updater from another directory, as a user or a scheduler would; the window runs
// offscreen, the console modes get no display at all. Returns the exit code, -1 when it hung.
int run_updater(const Sandbox &box, const QStringList &arguments, QString *output = nullptr)
{
    // An empty argument list means the window, any argument a console mode. Starting in "/" makes
    // sure the updater finds its installation from where it lies and not from the current
    // directory.
    QProcess updater;
    updater.setWorkingDirectory("/");
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    // A QT_QPA_PLATFORM inherited from the test run, such as offscreen, would let a console mode
    // that wrongly needs a display succeed unnoticed; therefore it is removed for those modes and
    // set only for the window.
    if (arguments.isEmpty())
        env.insert("QT_QPA_PLATFORM", "offscreen");
    else
        env.remove("QT_QPA_PLATFORM");
    updater.setProcessEnvironment(env);
    updater.start(box.updater_dir() + "/Update" + program_suffix, arguments);
    // The result is kept so that the warning can name the phase that failed: up to 10 s are
    // allowed for the start, then another 60 s for the whole run.
    const bool started = updater.waitForStarted(10000);
    if (!started || !updater.waitForFinished(60000)) {
        // Said, with what the updater printed, so that a run that hung can be told from one that
        // never started.
        qWarning("Update %s did not %s: %s\n%s%s", qPrintable(arguments.join(' ')),
                 started ? "end within 60 s" : "start within 10 s", qPrintable(updater.errorString()),
                 updater.readAllStandardOutput().constData(), updater.readAllStandardError().constData());
        // The killed process is waited for, so that it has ended before the QProcess object is
        // destroyed.
        updater.kill();
        updater.waitForFinished(5000);
        return -1;
    }
    // Only standard output is handed back; error output is printed solely in the warning above.
    // After a return of -1 from that branch the caller's string still holds the text of an earlier
    // run, so compare the exit code before looking at the output.
    if (output)
        *output =
            QString::fromUtf8(updater.readAllStandardOutput()).replace("\r\n", "\n"); // Windows ends lines so
    // A crash is mapped to -1 too, since the exit code means nothing then and could pass for one
    // of the expected codes.
    return updater.exitStatus() == QProcess::NormalExit ? updater.exitCode() : -1;
}

// The installation with each file's mode, as a user has it.
QMap<QString, QPair<QByteArray, int>> with_modes(const QString &root)
{
    // Two of these maps compare equal only if paths, contents and modes all agree, which is how
    // the roll back tests prove that an installation is exactly as it was.
    QMap<QString, QPair<QByteArray, int>> tree;
    const auto files = installation(root);
    // Qt reports permissions in four hexadecimal digits: owner, current user, group, others. The
    // mask drops the second, which only repeats what applies to the user running the test: a file
    // of mode 0755 owned by that user reads 0x7755 and is kept as 0x7055. Without the Linux file
    // rules the mode is 0 throughout, so only contents count.
    for (auto it = files.begin(); it != files.end(); ++it)
        tree.insert(it.key(),
                    {it.value(), linux_file_rules ? int(QFile::permissions(root + "/" + it.key())) & 0x7077 : 0});
    return tree;
}

// Returns bare file names, not paths. A missing log folder gives an empty list just as an empty
// one does, so isEmpty() covers both when a test expects that nothing was logged.
QStringList logs_of(const Sandbox &box)
{
    return QDir(box.root() + "/log").entryList({"*_update.log"});
}

} // namespace

// Qt Test runs the private slots in the order they are declared, initTestCase() first, and calls a
// slot ending in _data to supply the rows for the test of the same name. Tests that publish to the
// shared server take a folder of their own below site, so they do not disturb each other; the
// release under site/cli is shared and must not be changed by a test.
class Tst_End_To_End : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void whole_update_with_the_built_updater();
    void check_exit_codes_data();
    void check_exit_codes();
    void check_tells_size_and_notes_data();
    void check_tells_size_and_notes();
    void gradual_release_then_roll_back();
    void signed_rollout_cannot_be_edited();
    void roll_back_without_a_kept_edition();
    void unattended_update_data();
    void unattended_update();
    void unattended_failure_changes_nothing();
    void reports_stay_one_line();
    void repair_fixes_what_changed_behind_its_back();
    void help_and_version();
    void publisher_refusals_data();
    void publisher_refusals();
    void publisher_is_repeatable();
    void publisher_reads_changed_sources_again();
    void publisher_serials_and_signatures();
    void publisher_errors_in_the_vendors_words();
    void publisher_leaves_out_working_folders();
    void publisher_progress_on_a_terminal();

private:
    void make_release(const QString &dir);
    int publish(const QStringList &arguments, QString *output = nullptr);
    // A release of edition L0002 published once for the command-line tests, and an installation
    // of edition `edition` of it with the updater copied in.
    QString published_base();
    // The caller owns the installation; it goes with the returned pointer at the end of the test.
    std::unique_ptr<Sandbox> installation_of(const QString &edition, const QString &team_web);

    // Declared before the server on purpose: members are destroyed in reverse order, so the server
    // object is gone before the directory it serves is deleted.
    QTemporaryDir work;
    std::unique_ptr<Local_Nginx> nginx;
};

// If a check fails here, Qt Test skips the test functions, so they may rely on a running server
// and on work/site being there.
void Tst_End_To_End::initTestCase()
{
    // The folder is made first because it is the root the server is given; what tests publish into
    // it later is reachable at once.
    QDir().mkpath(work.path() + "/site");
    nginx = std::make_unique<Local_Nginx>(work.path() + "/site");
    QString error;
    QVERIFY2(nginx->start(&error), qPrintable(error));
}

// Writes the release that nearly all tests publish. It mixes the cases that tend to break a
// transfer: an empty file, zero bytes, names with spaces, commas and semicolons, Chinese names and
// deep folders.
void Tst_End_To_End::make_release(const QString &dir)
{
    // The expected counts elsewhere rest on this list. It has 8 files; publishing leaves out
    // Config/Demo_config.ini and adds Config/update.ini, which makes the "8 files" the tests look
    // for. The 70000 bytes of 'L' matter as well: several tests compute the MD5 of that content to
    // find the library again. Adding or removing an entry means changing those numbers.
    const QMap<QString, QByteArray> files{
        {main_name, main_program},
        {"bin/helper.sh", "#!/bin/sh\necho helper\n"},
        {"lib/libcore.so.2", QByteArray(70000, 'L')},
        {"data/with space/a,b;c.txt", "comma, semicolon; and spaces"},
        {QString::fromUtf8("data/中文/说明.txt"), QString::fromUtf8("中文内容").toUtf8()},
        {"data/empty", ""},
        {"deep/a/b/c/d/e/leaf.bin", QByteArray(1000, '\0')},
        {"Config/Demo_config.ini", "[UI]\nLanguage=1\n"},
    };
    for (auto it = files.begin(); it != files.end(); ++it) {
        // QFile creates no folders, so the parent path is made before the file is opened. The file
        // is closed, and so written out, at the end of each round.
        const QString path = dir + "/" + it.key();
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        // A failure here leaves this helper only; the calling test goes on with an incomplete
        // release, already marked as failed.
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(it.value());
    }
}

// Runs the built publisher to its end, with up to 60 s allowed, and returns its exit code. Unlike
// run_updater(), it hands back both channels.
int Tst_End_To_End::publish(const QStringList &arguments, QString *output)
{
    QProcess process;
    // Error output is merged in, so one string holds the reports and the refusals alike and tests
    // need not know which channel a message takes. Since this is a pipe and not a terminal, no
    // progress lines are mixed in.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(PUBLISH_EXECUTABLE, arguments);
    process.waitForFinished(60000);
    if (output)
        *output = QString::fromUtf8(process.readAll()).replace("\r\n", "\n"); // Windows ends lines so
    return process.exitCode();
}

// The one test that drives the updater through its window mode. It goes from edition 1 to edition
// 2, then checks in turn the files, the restarted main program, the modes, the log and a following
// check.
void Tst_End_To_End::whole_update_with_the_built_updater()
{
    const QString release = work.path() + "/release2";
    make_release(release);
    const QString base = nginx->base_url() + "/demo";
    QString output;
    // The updater really installs this release, so platform and edition are those of the system
    // the test runs on, unlike the Linux-only list in release_options().
    QCOMPARE(publish({"-r", release, "-o", work.path() + "/site/demo", "-n", "Demo", "-p", own_platform(),
                      "-e", own_edition(2), "-m", main_name, "-u", base, "--write-update-ini"},
                     &output),
             0);
    QVERIFY2(output.contains("8 files"), qPrintable(output));

    // Edition 1: one file the same, one different, one missing, and the user's own settings.
    Sandbox box("Demo");
    // The installation's update.ini holds the installed edition and the address to ask, so it
    // decides both that an update is due and where it comes from.
    box.write_update_ini(own_edition(1), base);
    box.write(main_name, main_program);
    box.write("lib/libcore.so.2", "old library");
    box.write("Config/Demo_config.ini", "[UI]\nLanguage=0\n");
    box.write("unlisted.txt", "not in the release, left alone");
    copy_updater(box.updater_dir());

    QCOMPARE(run_updater(box, {}), 0);

    // The release folder is the measure of what must be installed. Two entries need care: the
    // user's settings keep Language=0 although the release holds Language=1, and unlisted.txt
    // stays although no release names it.
    auto expected = Sandbox::snapshot(release);
    expected.remove("Config/Demo_config.ini");
    expected.insert("Config/Demo_config.ini", "[UI]\nLanguage=0\n"); // never published, so kept
    expected.insert("unlisted.txt", "not in the release, left alone");
    auto actual = installation(box.root());
    // Taking the entry from the actual tree removes it from the comparison; the edition inside it
    // is checked on its own below.
    expected.insert("Config/update.ini", actual.value("Config/update.ini")); // written by the publisher
    QCOMPARE(actual, expected);
    QVERIFY(actual.value("Config/update.ini").contains(("Edition=" + own_edition(2)).toUtf8()));

    // The main program writes its marker as it runs: wait for the whole of it.
    QTRY_COMPARE(box.read("started.txt").trimmed(), QDir::toNativeSeparators(box.root()).toUtf8());
    verify_environment_handed_on(box);
    if (linux_file_rules) {
        // make_release() sets no execute bit and a download over HTTP carries no mode, so these
        // bits can only come from the updater. The library is checked too, as it replaced an older
        // file.
        QVERIFY(QFile::permissions(box.root() + "/bin/helper.sh") & QFileDevice::ExeOwner);
        QVERIFY(QFile::permissions(box.root() + "/lib/libcore.so.2") & QFileDevice::ExeOwner);
    }

    // One run leaves exactly one log. The Chinese file name looked for below also shows that the
    // log is written as UTF-8.
    const QStringList logs = QDir(box.root() + "/log").entryList({"*_update.log"});
    QCOMPARE(logs.size(), 1);
    QFile log(box.root() + "/log/" + logs[0]);
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(log.readAll());
    QVERIFY(text.contains("Update progress finished."));
    QVERIFY(text.contains(QString::fromUtf8("说明.txt download finished!")));

    // A second run finds the installation current.
    QCOMPARE(run_updater(box, {"--check"}, &output), 0);
    QVERIFY2(output.contains("Installed edition: " + own_edition(2)) &&
                 output.contains("Published edition: " + own_edition(2)),
             qPrintable(output));
}

// Publishes edition 2 under /cli the first time it is asked and returns its address. Because
// whichever test comes first does the work, any single test can be run alone.
QString Tst_End_To_End::published_base()
{
    const QString base = nginx->base_url() + "/cli";
    // The output folder itself is the sign that the release was published. A failed publication
    // only prints its output here; the test that asked then fails at its own checks. The source
    // folder release-cli stays, since unattended_update() compares the installation with it.
    if (!QFileInfo::exists(work.path() + "/site/cli")) {
        const QString release = work.path() + "/release-cli";
        make_release(release);
        QString output;
        if (publish({"-r", release, "-o", work.path() + "/site/cli", "-n", "Demo", "-p", own_platform(), "-e",
                     own_edition(2), "-m", main_name, "-u", base, "--write-update-ini"},
                    &output) != 0)
            qWarning() << output;
    }
    return base;
}

// Makes an installation with the current main program and an outdated library; the other release
// files are missing, so an update has both something to replace and something to add.
std::unique_ptr<Sandbox> Tst_End_To_End::installation_of(const QString &edition, const QString &team_web)
{
    auto box = std::make_unique<Sandbox>("Demo");
    box->write_update_ini(edition, team_web);
    box->write(main_name, main_program);
    box->write("lib/libcore.so.2", "old library");
    copy_updater(box->updater_dir());
    return box;
}

void Tst_End_To_End::check_exit_codes_data()
{
    // The codes are what a calling script sees: 0 when there is nothing to do, 10 when an update
    // is available, 1 when the check failed.
    QTest::addColumn<QString>("edition");
    QTest::addColumn<bool>("server_up");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("published");
    const QString published = "Published edition: " + own_edition(2);
    QTest::newRow("up to date") << own_edition(2) << true << 0 << published;
    QTest::newRow("update available") << own_edition(1) << true << 10 << published;
    QTest::newRow("server unreachable") << own_edition(1) << false << 1 << "Check failed: ";
    // Editions begin with a platform letter, so Linux is given a W edition and other systems an L
    // edition. The server is up in this row: the refusal must come from the letter and not from
    // the network.
    QTest::newRow("the other platform's edition")
        << QString(linux_file_rules ? "W0001" : "L0001") << true << 1 << "Check failed: ";
}

// A check may only report. Besides code and text, the test proves that the installation is
// unchanged, that no log was written and that the main program was not started.
void Tst_End_To_End::check_exit_codes()
{
    QFETCH(QString, edition);
    QFETCH(bool, server_up);
    QFETCH(int, code);
    QFETCH(QString, published);
    // The snapshot is taken after the updater was copied in and before the run, so whatever
    // differs later was done by the check.
    const auto box = installation_of(edition, server_up ? published_base() : "http://127.0.0.1:1");
    const auto before = installation(box->root());
    QString output;
    QCOMPARE(run_updater(*box, {"--check"}, &output), code);
    QVERIFY2(output.contains("Installed edition: " + edition) && output.contains(published),
             qPrintable(output));
    QCOMPARE(installation(box->root()), before);
    QVERIFY(logs_of(*box).isEmpty());
    QVERIFY(!QFile::exists(box->root() + "/started.txt"));
}

void Tst_End_To_End::check_tells_size_and_notes_data()
{
    QTest::addColumn<QString>("forms");
    QTest::addColumn<QString>("notes");
    QTest::addColumn<QString>("shown");
    QStringList long_notes;
    for (int n = 1; n <= 14; ++n)
        long_notes << "Line " + QString::number(n);
    QTest::newRow("plain files, no notes") << "plain" << QString() << QString();
    QTest::newRow("compressed, notes cut after ten lines") << "compressed" << long_notes.join("\n") + "\n"
                                                           << "Release notes:\n  Line 1\n";
    // The escape character must come out as "?" and the Windows line end as a plain one, while the
    // Chinese text stays. Otherwise notes could send commands to the terminal of whoever reads
    // them.
    QTest::newRow("a patch of the installed copy, notes with a terminal escape")
        << "patch" << QString::fromUtf8("Fixed: \x1b[2Jthe 保存 button\r\n")
        << QString::fromUtf8("  Fixed: ?[2Jthe 保存 button\n");
    // Only the start of the message is compared; the reason given in the brackets is left open.
    QTest::newRow("notes changed after publishing") << "compressed"
                                                    << "Good notes\n"
                                                    << "Release notes: not shown (";
}

// A check tells what an update would bring over the network, in the forms it would come in, and
// exactly that much comes when the update runs.
void Tst_End_To_End::check_tells_size_and_notes()
{
    QFETCH(QString, forms);
    QFETCH(QString, notes);
    QFETCH(QString, shown);
    // The tag keeps the folders of the rows apart. The form alone would not do, as two rows use
    // "compressed", so the first letter of the row's name goes in front in hexadecimal: 'c' gives
    // "63compressed", 'n' gives "6ecompressed". A new row needs a first letter and form that are
    // not yet paired.
    const QString tag = QString::number(QTest::currentDataTag()[0], 16) + forms;
    const QString site = work.path() + "/site/check-" + tag;
    const QString base = nginx->base_url() + "/check-" + tag;
    const QString release = work.path() + "/release-" + tag;
    make_release(release);
    QStringList options{"-r",   release,   "-o",           site, "-n",
                        "Demo", "-p",      own_platform(), "-e", own_edition(2),
                        "-m",   main_name, "-u",           base, "--write-update-ini"};
    // Level 0 turns compression off, so that the files travel in the plain form the last check of
    // this test asks for.
    if (forms == "plain")
        options << "--compression-level"
                << "0";
    // Content that does not compress, changed a little since the installed edition: a patch.
    QByteArray changing(20000, Qt::Uninitialized);
    // A fixed seed gives the same bytes on every run and every system, so a failure can be
    // repeated. The arithmetic is unsigned and wraps at 32 bits; the top byte is taken because the
    // low bits of such a generator repeat after short periods. The first step gives 3554416254,
    // whose top byte is 211.
    quint32 seed = 12345;
    for (char &c : changing)
        c = char((seed = seed * 1103515245u + 12345u) >> 24);
    QByteArray installed_copy = changing;
    // Eight bytes are exchanged for eight others at offset 100, so the size stays 20000 and all
    // the rest agrees: a patch is far smaller than the file.
    installed_copy.replace(100, 8, "EARLIER!");
    const QString previous = work.path() + "/previous-" + tag;
    // The new content goes into the release and the old one into a separate folder that --previous
    // names, which gives the publisher the pair to make a patch from. That folder holds this one
    // file only.
    if (forms == "patch") {
        for (const auto &file :
             {std::make_pair(release, changing), std::make_pair(previous, installed_copy)}) {
            QDir().mkpath(file.first + "/lib");
            QFile out(file.first + "/lib/changing.bin");
            QVERIFY(out.open(QIODevice::WriteOnly));
            out.write(file.second);
        }
        options << "--previous" << previous;
    }
    if (!notes.isEmpty()) {
        // The file closes at the end of this block, so the notes are fully on disk before the
        // publisher reads them. With empty notes the option is not given at all.
        QFile file(work.path() + "/notes-" + tag + ".txt");
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(notes.toUtf8());
        options << "--notes" << file.fileName();
    }
    QString output;
    QVERIFY2(publish(options, &output) == 0, qPrintable(output));
    // The stored notes are overwritten behind the manifest's back. They lie in one of several
    // folders under update/files, so all of them are tried; the exists() test matters because
    // opening for writing would otherwise create a notes.txt in each.
    if (QTest::currentDataTag() == QByteArray("notes changed after publishing")) {
        const QStringList stored = QDir(site + "/update/files").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        for (const QString &dir : stored) {
            QFile file(site + "/update/files/" + dir + "/notes.txt");
            if (file.exists() && file.open(QIODevice::WriteOnly))
                file.write("Evil notes\n");
        }
    }

    const auto box = installation_of(own_edition(1), base);
    // The installed copy has to be the very content the patch was made from, or the file could not
    // come as a patch.
    if (forms == "patch")
        box->write("lib/changing.bin", installed_copy);
    QCOMPARE(run_updater(*box, {"--check"}, &output), 10);
    // The brackets around the size are literal, the inner groups capture. A line ending in "(5120
    // bytes) in 3 files" gives 5120 and 3; the final s is optional for a single file.
    const QRegularExpression size_line("Download size: .* \\((\\d+) bytes\\) in (\\d+) files?\n");
    const QRegularExpressionMatch size = size_line.match(output);
    QVERIFY2(size.hasMatch(), qPrintable(output));
    if (shown.isEmpty())
        QVERIFY2(!output.contains("Release notes"), qPrintable(output));
    else
        QVERIFY2(output.contains(shown), qPrintable(output));
    if (notes.count('\n') > 10)
        QVERIFY2(output.contains("  Line 10\n") && !output.contains("Line 11"), qPrintable(output));
    // Text changed after publishing must not reach the user in any form; the other rows pass this
    // trivially.
    QVERIFY(!output.contains("Evil"));

    QCOMPARE(run_updater(*box, {"--unattended", "--no-restart"}, &output), 0);
    // The check's record first, then the update's.
    const QStringList records =
        QDir(box->root() + "/TEMP/runs").entryList({"*_run.json"}, QDir::Files, QDir::Name);
    // The check and the update each write a record. Sorting by name puts the later one second, so
    // records[1] belongs to the update.
    QCOMPARE(records.size(), 2);
    QFile record_file(box->root() + "/TEMP/runs/" + records[1]);
    QVERIFY(record_file.open(QIODevice::ReadOnly));
    const QJsonArray fetched =
        QJsonDocument::fromJson(record_file.readAll()).object().value("files").toArray();
    // JSON numbers are doubles, which hold whole byte counts far beyond these sizes exactly, so
    // the conversion loses nothing.
    qint64 bytes = 0;
    QStringList travelled;
    for (const QJsonValue &file : fetched) {
        bytes += qint64(file.toObject().value("bytes").toDouble());
        travelled << file.toObject().value("form").toString();
    }
    // Both figures must agree exactly with what the check announced; an estimate would not pass.
    // Changing how either side counts files or bytes means changing the other.
    QCOMPARE(fetched.size(), size.captured(2).toInt());
    QCOMPARE(bytes, size.captured(1).toLongLong());
    // It is enough that one file came in the form of this row. The others may come differently.
    QVERIFY2(travelled.contains(forms == "patch"   ? "patch"
                                : forms == "plain" ? "plain"
                                                   : "compressed"),
             qPrintable(travelled.join(' ')));
}

// A vendor releases to nobody first (0 %), then to everyone; the user returns to the edition
// before, which is then not taken again, while a newer one is.
void Tst_End_To_End::gradual_release_then_roll_back()
{
    const QString site = work.path() + "/site/gradual";
    const QString base = nginx->base_url() + "/gradual";
    const QString release = work.path() + "/release-gradual";
    make_release(release);
    // The rollout share is left out here and added per publication, so that the same edition can
    // be published twice with different shares and a third time with none.
    const QStringList options{"-r", release, "-o", site, "-n", "Demo", "-p", own_platform(), "-e", own_edition(2),
                              "-m", main_name, "-u", base, "--write-update-ini", "--no-progress"};
    QString output;
    QVERIFY2(publish(options + QStringList{"--rollout", "0"}, &output) == 0, qPrintable(output));

    const auto box = installation_of(own_edition(1), base);
    // Gives edition 1 its own text in a file that edition 2 replaces, so that the roll back has to
    // bring back content and not only remove new files.
    box->write("data/with space/a,b;c.txt", "edition 1 text");
    // Modes as the permission step leaves them (it follows a roll back too), one of them private.
    if (linux_file_rules) {
        // The three modes are 0700 for the library, 0755 for the main program and 0600 for the
        // text. They are set before the snapshot below, so a roll back that restored contents but
        // not modes would fail the comparison.
        const auto owner = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
        const auto all_read = owner | QFileDevice::ReadGroup | QFileDevice::ReadOther;
        const auto all_run = QFileDevice::ExeOwner | QFileDevice::ExeGroup | QFileDevice::ExeOther;
        QFile::setPermissions(box->root() + "/lib/libcore.so.2", owner | QFileDevice::ExeOwner);
        QFile::setPermissions(box->root() + "/" + main_name, all_read | all_run);
        QFile::setPermissions(box->root() + "/data/with space/a,b;c.txt", owner);
    }
    const auto edition_1 = with_modes(box->root());
    const QString waits = "Edition " + own_edition(2) + " is being released gradually; this installation receives it later.";
    // An edition held back counts as nothing to do: the check ends with 0 and not 10, and the
    // unattended run changes no file and writes no log.
    QCOMPARE(run_updater(*box, {"--check"}, &output), 0);
    QVERIFY2(output.contains(waits), qPrintable(output));
    QCOMPARE(run_updater(*box, {"--unattended", "--no-restart"}, &output), 0);
    QVERIFY2(output.contains(waits), qPrintable(output));
    QCOMPARE(with_modes(box->root()), edition_1);
    QVERIFY(logs_of(*box).isEmpty());
    // The id appears with the first runs, before anything is installed, and has 32 characters
    // without its line end. It is read here to prove below that an update leaves it alone.
    const QByteArray id = read_file(box->root() + "/TEMP/installation.id");
    QCOMPARE(id.trimmed().size(), 32);

    // The same edition is published again to the same place with the full share; the installation
    // that waited before must now take it.
    QVERIFY2(publish(options + QStringList{"--rollout", "100"}, &output) == 0, qPrintable(output));
    QCOMPARE(run_updater(*box, {"--unattended", "--no-restart"}, &output), 0);
    const auto edition_2 = with_modes(box->root());
    QVERIFY(edition_2 != edition_1);
    QVERIFY(read_file(box->root() + "/Config/update.ini").contains(own_edition(2).toUtf8()));
    QCOMPARE(read_file(box->root() + "/TEMP/installation.id"), id);

    QCOMPARE(run_updater(*box, {"--rollback", "--no-restart"}, &output), 0);
    QVERIFY2(output.contains("Rolled back to edition " + own_edition(1)), qPrintable(output));
    QCOMPARE(with_modes(box->root()), edition_1);
    // Rolling back uses up the kept edition, which is why a second roll back further down ends
    // with 1 and changes nothing.
    QVERIFY(!QFileInfo::exists(box->root() + "/TEMP/previous"));
    QVERIFY(!QFileInfo::exists(box->root() + "/deep")); // the folders that edition made are gone too

    const QString declined = "Edition " + own_edition(2) + " was rolled back on this installation; it waits for a newer edition.";
    QCOMPARE(run_updater(*box, {"--unattended", "--no-restart"}, &output), 0);
    QVERIFY2(output.contains(declined), qPrintable(output));
    QCOMPARE(run_updater(*box, {"--check"}, &output), 0);
    QVERIFY2(output.contains(declined), qPrintable(output));
    QCOMPARE(with_modes(box->root()), edition_1);
    // A second roll back has nothing left to return to.
    QCOMPARE(run_updater(*box, {"--rollback", "--no-restart"}, &output), 1);
    QCOMPARE(with_modes(box->root()), edition_1);

    write_file(release + "/data/with space/a,b;c.txt", "edition 3 text");
    // The value after "-e" is found by its content and replaced, leaving the other options as they
    // are. No share is given, and the installation must still receive the edition. Being newer
    // than the one rolled back, it is taken without further ado.
    QStringList third = options;
    third[third.indexOf(own_edition(2))] = own_edition(3);
    QVERIFY2(publish(third, &output) == 0, qPrintable(output));
    QCOMPARE(run_updater(*box, {"--unattended", "--no-restart"}, &output), 0);
    QVERIFY(read_file(box->root() + "/Config/update.ini").contains(own_edition(3).toUtf8()));
    QCOMPARE(box->read("data/with space/a,b;c.txt"), QByteArray("edition 3 text"));
}

// The share is part of what the vendor signed: a manifest whose Rollout was changed is refused.
void Tst_End_To_End::signed_rollout_cannot_be_edited()
{
    const QString site = work.path() + "/site/signed-rollout";
    const QString base = nginx->base_url() + "/signed-rollout";
    const QString release = work.path() + "/release-signed-rollout";
    make_release(release);
    QString output;
    QCOMPARE(publish({"keygen", work.path() + "/rollout-key.pem"}, &output), 0);
    // keygen writes the private key to the file and prints the public one, so the trimmed output
    // is the value for PublicKey in update.ini.
    const QString key = output.trimmed();
    QVERIFY2(publish({"-r", release, "-o", site, "-n", "Demo", "-p", own_platform(), "-e", own_edition(2), "-m",
                      main_name, "-u", base, "--write-update-ini", "--no-progress", "--sign-key",
                      work.path() + "/rollout-key.pem", "--rollout", "0"},
                     &output) == 0,
             qPrintable(output));
    const auto box = installation_of(own_edition(1), base);
    // Written a second time, now with the key, so that this installation insists on a signed
    // manifest.
    box->write_update_ini(own_edition(1), base, "PublicKey=" + key + "\n");
    // The genuine manifest must pass first; without this step the refusal below could have another
    // cause, such as a wrong key.
    QCOMPARE(run_updater(*box, {"--check"}, &output), 0);
    const QString manifest = site + "/update/latest/inf_Demo_" + own_platform() + ".ini";
    QByteArray text = read_file(manifest);
    // If the line were written differently, the replacement below would change nothing and the
    // test would check an unedited manifest. Note that the signature file beside it stays as it
    // was.
    QVERIFY(text.contains("Rollout=0\n"));
    write_file(manifest, text.replace("Rollout=0\n", "Rollout=100\n"));
    QCOMPARE(run_updater(*box, {"--check"}, &output), 1);
    QVERIFY2(output.contains("Check failed: "), qPrintable(output));
}

void Tst_End_To_End::roll_back_without_a_kept_edition()
{
    // The address is unreachable on purpose: the message must be about the missing edition, so a
    // roll back may not depend on the server.
    const auto box = installation_of(own_edition(1), "http://127.0.0.1:1");
    const auto before = with_modes(box->root());
    QString output;
    QCOMPARE(run_updater(*box, {"--rollback", "--no-restart"}, &output), 1);
    QVERIFY2(output.contains("Nothing was rolled back: no earlier edition is kept on this installation."),
             qPrintable(output));
    QCOMPARE(with_modes(box->root()), before);
}

void Tst_End_To_End::unattended_update_data()
{
    QTest::addColumn<bool>("restart");
    QTest::addColumn<bool>("chinese");
    QTest::newRow("restarts the main program") << true << false;
    QTest::newRow("--no-restart") << false << false;
    QTest::newRow("in the configured Chinese") << false << true;
}

// Each row runs the same update without a window and compares files, printed lines and log. Only
// the rows' restart and language differ.
void Tst_End_To_End::unattended_update()
{
    QFETCH(bool, restart);
    QFETCH(bool, chinese);
#if defined(__SANITIZE_ADDRESS__)
    // This compiler's AddressSanitizer does not make its allocator safe across fork(): a child
    // forked while another thread held the allocator's lock waits for it for good, before it can
    // run the main program. Seen in this configuration only; the plain builds' allocator is
    // fork-safe, and they run this row.
    if (restart)
        QSKIP("AddressSanitizer's allocator is not fork-safe; the plain builds start the main program");
#endif
    const auto box = installation_of(own_edition(1), published_base());
    // Language=1 in the product's own settings switches the updater to Chinese; without that file
    // it speaks English, as the texts compared below show.
    if (chinese)
        box->write("Config/Demo_config.ini", "[UI]\nLanguage=1\n");
    QString output;
    QStringList arguments{"--unattended"};
    if (!restart)
        arguments << "--no-restart";
    QCOMPARE(run_updater(*box, arguments, &output), 0);

    // The measure is the folder published_base() published from. The user's settings are in the
    // installation only in the Chinese row, and the two files under Config are copied from the
    // actual tree, so they do not take part in the comparison.
    auto expected = Sandbox::snapshot(work.path() + "/release-cli");
    expected.remove("Config/Demo_config.ini"); // each user's own, never published
    auto actual = installation(box->root());
    if (chinese)
        expected.insert("Config/Demo_config.ini", actual.value("Config/Demo_config.ini"));
    expected.insert("Config/update.ini", actual.value("Config/update.ini"));
    QCOMPARE(actual, expected);
    QVERIFY(actual.value("Config/update.ini").contains(("Edition=" + own_edition(2)).toUtf8()));

    // Every line, time-stamped as in the window, and the same lines in the log.
    const QStringList printed = output.trimmed().split('\n');
    const QRegularExpression stamped("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d ");
    for (const QString &line : printed)
        QVERIFY2(stamped.match(line).hasMatch(), qPrintable(line));
    // The summary comes last on standard output; the log holds the run's lines alone. Both speak
    // the installation's language, as the window would; fixed texts stay as they are.
    const QString summary = chinese ? QString::fromUtf8("总结：版本 %1 已更新为 %2")
                                    : QString("Summary: edition %1 updated to %2");
    QVERIFY2(printed.last().contains(summary.arg(own_edition(1), own_edition(2))), qPrintable(printed.last()));
    // The line before the summary, hence size() - 2. It is the last line that the log shares with
    // the output.
    QVERIFY(printed.at(printed.size() - 2)
                .endsWith(chinese ? QString::fromUtf8("更新流程已完成。") : QString("Update progress finished.")));
    // A search in a string list with a regular expression must match the whole line, so ".* "
    // stands for the time stamp in front.
    QVERIFY(printed.indexOf(QRegularExpression(".* \\[AutoCheck\\]")) >= 0);
    QVERIFY(printed.indexOf(QRegularExpression(".* Update finished\\.")) >= 0);
    QCOMPARE(logs_of(*box).size(), 1);
    const QString log = box->last_log();
    QVERIFY(!log.endsWith('\n'));
    // With n lines printed, the log holds the first n - 1, in the same order and with the same
    // stamps. It has no final line break, so splitting it gives no empty line at the end.
    QCOMPARE(log.split('\n'), printed.mid(0, printed.size() - 1));

    if (restart) {
        QTRY_VERIFY(QFile::exists(box->root() + "/started.txt"));
        verify_environment_handed_on(*box);
    } else {
        // The main program would start on its own after the updater ended, so its absence means
        // something only after a short wait.
        QTest::qWait(300);
        QVERIFY(!QFile::exists(box->root() + "/started.txt"));
    }
    // The second run is allowed to restart but has nothing to install. It also proves that the
    // first one recorded the new edition.
    QCOMPARE(run_updater(*box, {"--unattended"}, &output), 0); // then up to date
    QVERIFY2(output.contains(chinese ? QString::fromUtf8("当前版本已是最新版本。")
                                     : QString("The current version is the lastest.")),
             qPrintable(output));
}

// The summary and the check's key lines are one line each, for the scripts that read them, even
// when update.ini writes its edition across two ("\n" is a line break in an INI value).
void Tst_End_To_End::reports_stay_one_line()
{
    // The four spaces become "\n" in the INI file, so the updater reads an edition of five lines.
    // Printed raw, its parts would pass for lines of their own. The reports must show it with
    // spaces again, which is the text kept in this variable.
    const QString edition = own_edition(1) + " 2026-01-01 00:00:00 Update finished.";
    const auto box = installation_of(QString(edition).replace(' ', "\\n"), published_base());
    QString output;
    QCOMPARE(run_updater(*box, {"--check"}, &output), 10); // an update is available
    QVERIFY2(output.startsWith("Installed edition: " + edition + "\nPublished edition: " + own_edition(2) + "\n"),
             qPrintable(output));
    QCOMPARE(run_updater(*box, {"--unattended", "--no-restart"}, &output), 0);
    const QStringList printed = output.trimmed().split('\n');
    // The stamp is 10 characters of date and 8 of time. The edition is escaped because its full
    // stop would otherwise match any character, and the anchor at the start proves that the
    // summary begins the line.
    QVERIFY2(printed.last().contains(QRegularExpression("^[-0-9]{10} [:0-9]{8} Summary: edition " +
                                                        QRegularExpression::escape(edition) + " updated to " +
                                                        own_edition(2) + ", \\d+ files replaced")),
             qPrintable(printed.last()));
}

void Tst_End_To_End::unattended_failure_changes_nothing()
{
    const QString base = published_base();
    // Declared before the second server, so it outlives it. The shared release under site/cli is
    // copied and only the copy is damaged.
    QTemporaryDir site;
    // The same release, but one of its files is gone from the server.
    const QString copy = site.path() + "/cli";
    QVERIFY(copy_tree(work.path() + "/site/cli", copy));
    // The whole store of contents goes while the manifest under update/latest stays, so the
    // updater learns of an update and fails on downloading.
    QDir(copy + "/update/files").removeRecursively();
    Local_Nginx broken(site.path());
    QString error;
    QVERIFY2(broken.start(&error), qPrintable(error));
    // The manifest holds the address it was published for. Left as it is, it would lead the
    // updater to the intact files on the main server and the update would succeed, so that address
    // is replaced by the second server's.
    QByteArray manifest = read_file(copy + "/update/latest/inf_Demo_" + own_platform() + ".ini");
    write_file(copy + "/update/latest/inf_Demo_" + own_platform() + ".ini",
               manifest.replace(base.toUtf8(), (broken.base_url() + "/cli").toUtf8()));

    const auto box = installation_of(own_edition(1), broken.base_url() + "/cli");
    const auto before = installation(box->root());
    QString output;
    // Restarting was not forbidden here, so the missing started.txt below shows that a failed
    // update does not start the main program. A log is written even so, as there was an update to
    // attempt.
    QCOMPARE(run_updater(*box, {"--unattended"}, &output), 1);
    QCOMPARE(installation(box->root()), before);
    QVERIFY2(output.contains(". The installation was not changed."), qPrintable(output));
    QVERIFY2(output.contains("The update could not be completed because download file "), qPrintable(output));
    QCOMPARE(logs_of(*box).size(), 1);
    QVERIFY(!QFile::exists(box->root() + "/started.txt"));
}

// First brings an installation to edition 2, then damages it and shows that an ordinary update
// passes over the damage while a repair mends it.
void Tst_End_To_End::repair_fixes_what_changed_behind_its_back()
{
    const auto box = installation_of(own_edition(1), published_base());
    QString output;
    QCOMPARE(run_updater(*box, {"--unattended", "--no-restart"}, &output), 0);
    // The state right after a good update, used both to prove the damage and to prove its repair.
    const auto sound = installation(box->root());

    // The edition is current, yet a file was changed (size kept) and another deleted.
    write_file(box->root() + "/lib/libcore.so.2", QByteArray(70000, 'X'));
    // Together with the rewritten library this makes the 2 files counted below. The library keeps
    // its 70000 bytes, so comparing sizes would not find it.
    QFile::remove(box->root() + "/bin/helper.sh");
    QCOMPARE(run_updater(*box, {"--unattended", "--no-restart"}, &output), 0);
    QVERIFY(output.contains("The current version is the lastest."));
    QVERIFY(installation(box->root()) != sound); // an update alone does not see it

    QCOMPARE(run_updater(*box, {"--repair", "--no-restart"}, &output), 0);
    QVERIFY2(output.contains("Repair: every file is compared with the published edition " + own_edition(2) +
                             ".") &&
                 output.contains("Repaired: 2 files differed from the published edition."),
             qPrintable(output));
    QCOMPARE(installation(box->root()), sound);
    QVERIFY2(output.contains("Summary: edition " + own_edition(2) + " repaired, 2 files replaced"),
             qPrintable(output));
    // Several runs have written logs by now, so they are joined and searched as one text instead
    // of guessing which belongs to the repair.
    QString logs;
    for (const QString &log : logs_of(*box))
        logs += QString::fromUtf8(read_file(box->root() + "/log/" + log));
    QVERIFY(logs.contains("Repaired: 2 files differed from the published edition."));

    // A sound installation is left as it is.
    QCOMPARE(run_updater(*box, {"--repair", "--no-restart"}, &output), 0);
    QVERIFY2(output.contains("Repaired: 0 files differed from the published edition."), qPrintable(output));
    // Either nothing at all is reported as downloaded or one single file is; a repair that fetched
    // release files again would exceed that.
    QVERIFY(!output.contains("download finished!") ||
            output.count("download finished!") == 1); // the manifest only
    QCOMPARE(installation(box->root()), sound);
}

void Tst_End_To_End::help_and_version()
{
    // There is no update.ini in this sandbox: both options must work without a configured
    // installation.
    Sandbox box("Demo");
    copy_updater(box.updater_dir());
    QString output;
    QCOMPARE(run_updater(box, {"--help"}, &output), 0);
    for (const char *option : {"--check", "--unattended", "--repair", "--no-restart", "--version"})
        QVERIFY2(output.contains(option), qPrintable(output));
    QCOMPARE(run_updater(box, {"--version"}, &output), 0);
    QVERIFY2(output.contains(UPDATER_VERSION), qPrintable(output));
    QCOMPARE(run_updater(box, {"--no-restart"}, &output), 1); // needs --unattended
}

void Tst_End_To_End::publisher_refusals_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message");
    // The edition is left out so that a row can add its own. Words in capitals such as STALE_INI
    // or FIFO are no options of the publisher: publisher_refusals() takes them out of the list and
    // prepares the release accordingly. A new marker must be handled there, or it would be passed
    // on.
    const QStringList good{"-n", "Demo", "-p", "linux", "-m", main_name, "-u", "http://127.0.0.1:1"};
    QTest::newRow("options missing")
        << QStringList{"-m", main_name}
        << "missing options --name, --platform, --edition, --base-url\n\nUsage: ";
    QTest::newRow("serial not a number")
        << (good + QStringList{"-e", "L0002", "--write-update-ini", "--serial", "abc"})
        << "--serial must be a number, not \"abc\"";
    QTest::newRow("expiry not a number")
        << (good + QStringList{"-e", "L0002", "--write-update-ini", "--expires-days", "soon"})
        << "--expires-days must be a number of days, not \"soon\"";
    // "L002" has 4 characters and "L00002" in the next row has 6, one to each side of the required
    // 5.
    QTest::newRow("edition of 4") << (good + QStringList{"-e", "L002", "--write-update-ini"})
                                  << "exactly 5 characters";
    QTest::newRow("edition of 6") << (good + QStringList{"-e", "L00002", "--write-update-ini"})
                                  << "exactly 5 characters";
    QTest::newRow("main program missing") << QStringList{"-n",
                                                         "Demo",
                                                         "-p",
                                                         "linux",
                                                         "-m",
                                                         "bin/none",
                                                         "-u",
                                                         "http://127.0.0.1:1",
                                                         "-e",
                                                         "L0002",
                                                         "--write-update-ini"}
                                          << "is not in the release";
    QTest::newRow("no update.ini") << (good + QStringList{"-e", "L0002"}) << "has no Config/update.ini";
    QTest::newRow("update.ini of another edition")
        << (good + QStringList{"-e", "L0002", "STALE_INI"}) << "names edition \"L0001\"";
    QTest::newRow("backslash in a name")
        << (good + QStringList{"-e", "L0002", "--write-update-ini", "BACKSLASH"}) << "not a plain file name";
    QTest::newRow("symbolically linked directory")
        << (good + QStringList{"-e", "L0002", "--write-update-ini", "DIR_LINK"})
        << "symbolic links cannot be published";
    QTest::newRow("FIFO") << (good + QStringList{"-e", "L0002", "--write-update-ini", "FIFO"})
                          << "only regular files can be published";
    // Qt lists no such name at all: without its own look the file would be left out unseen.
    QTest::newRow("name that is not UTF-8")
        << (good + QStringList{"-e", "L0002", "--write-update-ini", "NOT_UTF8"})
        << "/data/caf\\xe9.txt: the file name is not UTF-8 text";
    QTest::newRow("platform letter") << (good + QStringList{"-e", "W0002", "--write-update-ini"})
                                     << "begins with L";
    QTest::newRow("output is a file") << (good + QStringList{"-e", "L0002", "--write-update-ini", "OUT_FILE"})
                                      << "is a file, not a directory";
    // Published for Windows, where the two names would be one file. The main program keeps the
    // name that make_release() wrote, so this row fails for the names and not for a missing
    // program.
    QTest::newRow("names that differ only in case, for Windows") << QStringList{"-n",
                                                                                "Demo",
                                                                                "-p",
                                                                                "win",
                                                                                "-m",
                                                                                main_name,
                                                                                "-u",
                                                                                "http://127.0.0.1:1",
                                                                                "-e",
                                                                                "W0002",
                                                                                "--write-update-ini",
                                                                                "CASE_TWIN"}
                                                                 << "differs only in case from /data/";
}

// Builds a fresh release per row, adds the fault its marker asks for and expects exit code 1 with
// the row's message. A refusal must also come before anything is written.
void Tst_End_To_End::publisher_refusals()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);
    QTemporaryDir dir;
    const QString release = dir.path() + "/release";
    make_release(release);
    // Asked before any marker is removed from the list, since the names would no longer be found
    // afterwards.
    if (!linux_file_rules && (arguments.contains("BACKSLASH") || arguments.contains("DIR_LINK") ||
                              arguments.contains("FIFO") || arguments.contains("CASE_TWIN") ||
                              arguments.contains("NOT_UTF8")))
        QSKIP("Windows file names hold no backslash nor differ only in case nor are other than UTF-16, and it has "
              "no links or FIFOs");
    // removeAll() returns how many entries it took out, so one call both asks for the marker and
    // keeps it from the publisher. The file names edition L0001 while the row publishes L0002.
    if (arguments.removeAll("STALE_INI")) {
        QFile ini(release + "/Config/update.ini");
        ini.open(QIODevice::WriteOnly);
        ini.write("[Current]\nName=Demo\nEdition=L0001\n");
    }
    if (arguments.removeAll("BACKSLASH")) {
        QFile odd(release + "/data/odd\\name.txt");
        odd.open(QIODevice::WriteOnly);
    }
    if (arguments.removeAll("CASE_TWIN")) { // one file on Windows
        write_file(release + "/data/README.TXT", "upper");
        write_file(release + "/data/readme.txt", "lower");
    }
    if (arguments.removeAll("DIR_LINK"))
        QVERIFY(QFile::link(release + "/data", release + "/more-data"));
    if (arguments.removeAll("FIFO"))
        QCOMPARE(QProcess::execute("mkfifo", {release + "/data/pipe"}), 0);
#ifndef Q_OS_WIN
    if (arguments.removeAll("NOT_UTF8")) { // "café.txt" as Latin-1 would write it
        // The single byte 0xE9 followed by a full stop is not valid UTF-8. The file is created
        // through the system call with raw bytes, because a QString passed to QFile would be
        // encoded as proper text.
        const QByteArray name = QFile::encodeName(release + "/data/") + "caf\xe9.txt";
        const int fd = ::open(name.constData(), O_CREAT | O_WRONLY, 0644);
        QVERIFY(fd >= 0);
        ::close(fd);
    }
#endif
    // Remembered because the marker is gone from the list by the time the result is checked.
    const bool out_file = arguments.removeAll("OUT_FILE") > 0;
    if (out_file)
        write_file(dir.path() + "/out", "a file");
    QString output;
    QCOMPARE(publish(QStringList{"-r", release, "-o", dir.path() + "/out"} + arguments, &output), 1);
    QVERIFY2(output.contains(message), qPrintable(output));
    // The file in the way must be left with its content; in the other rows the output folder must
    // not even have been created.
    if (out_file)
        QCOMPARE(read_file(dir.path() + "/out"), QByteArray("a file"));
    else
        QVERIFY(!QFileInfo::exists(dir.path() + "/out"));
}

void Tst_End_To_End::publisher_is_repeatable()
{
    QTemporaryDir dir;
    const QString release = dir.path() + "/release";
    make_release(release);
    const QStringList arguments = release_options(release, "http://127.0.0.1:1/x");
    QString first, second;
    // The first publication stores the 8 contents. The second, to the same place, finds them
    // there, so the counts change sides. A third goes to an empty folder, so that two outputs made
    // independently can be compared.
    QCOMPARE(publish(QStringList{"-o", dir.path() + "/a"} + arguments, &first), 0);
    QCOMPARE(publish(QStringList{"-o", dir.path() + "/a"} + arguments, &second), 0);
    QVERIFY2(first.contains("8 new, 0 reused"), qPrintable(first));
    QVERIFY2(!first.contains("digesting") && !first.contains('\r'), qPrintable(first)); // not a terminal
    QVERIFY2(second.contains("0 new, 8 reused"), qPrintable(second));
    QCOMPARE(publish(QStringList{"-o", dir.path() + "/b"} + arguments), 0);
    // What is uploaded is the same; the publisher's own notes of the output (not uploaded) differ.
    const auto uploaded = [](const QString &output) {
        auto tree = Sandbox::snapshot(output);
        for (auto it = tree.begin(); it != tree.end();)
            it = it.key().startsWith(".update-publish/") ? tree.erase(it) : std::next(it);
        return tree;
    };
    QCOMPARE(uploaded(dir.path() + "/a"), uploaded(dir.path() + "/b"));
    const auto tree = Sandbox::snapshot(dir.path() + "/a");
    for (const QString &path : tree.keys())
        QVERIFY2(!path.endsWith("Demo_config.ini"), qPrintable(path));
    // A content is stored under update/files in a folder named after its MD5, with the file's own
    // name inside. The tests build such paths themselves, so a change of this layout shows here.
    QVERIFY(tree.contains(QString::fromUtf8("update/files/") +
                          Sandbox::md5(QString::fromUtf8("中文内容").toUtf8()) +
                          QString::fromUtf8("/说明.txt")));

    QCOMPARE(publish(QStringList{"-o", dir.path() + "/c", "--include-product-config"} + arguments), 0);
    QVERIFY(Sandbox::snapshot(dir.path() + "/c")
                .value("update/latest/inf_Demo_linux.ini")
                .contains("Demo_config.ini"));

    // What the output held is not read again while it is unchanged; a file damaged since (same
    // size, another time) is, and is written again.
    const QString library = "update/files/" + Sandbox::md5(QByteArray(70000, 'L')) + "/libcore.so.2";
    // The compressed form lies beside the plain one and is named after the MD5 of the uncompressed
    // content.
    const QString packed = "update/files/" + Sandbox::md5(QByteArray(70000, 'L')) + "/" +
                           Sandbox::md5(QByteArray(70000, 'L')) + ".zst";
    QVERIFY(tree.contains(library) && tree.contains(packed));
    // The files below are rewritten to the same size, so only a different modification time gives
    // the damage away; without the wait the two times might be equal.
    QTest::qWait(20); // another modification time
    write_file(dir.path() + "/a/" + library, QByteArray(70000, 'X'));
    write_file(dir.path() + "/a/" + packed, QByteArray(tree.value(packed).size(), 'X'));
    QCOMPARE(publish(QStringList{"-o", dir.path() + "/a"} + arguments, &second), 0);
    // Both forms of the library were damaged, yet they count as one entry: 1 new and 7 reused make
    // the 8 files again.
    QVERIFY2(second.contains("1 new, 7 reused"), qPrintable(second));
    QCOMPARE(uploaded(dir.path() + "/a"), uploaded(dir.path() + "/b"));
}

// Sources whose stamps are those they had when last read are not read again; a source rewritten
// since, to the same size and modification time, is.
void Tst_End_To_End::publisher_reads_changed_sources_again()
{
    QTemporaryDir dir;
    const QString release = dir.path() + "/release";
    make_release(release);
    // A file written within two seconds before a publication is not remembered by it.
    QTest::qWait(2100);
    const QStringList arguments = release_options(release) + QStringList{"-o", dir.path() + "/out"};
    QCOMPARE(publish(arguments), 0);
    const QString library = release + "/lib/libcore.so.2";
    // The record names each source by its path followed by a tab, and keeps the MD5 found, which
    // is what saves reading the file again.
    const QByteArray record = read_file(dir.path() + "/out/.update-publish/sources");
    QVERIFY2(record.contains(library.toUtf8() + '\t'), record.constData());
    QVERIFY2(record.contains(Sandbox::md5(QByteArray(70000, 'L')).toLatin1()), record.constData());

    // Published again as it is: both records stand as they are, and neither is written again.
    const QString sources = dir.path() + "/out/.update-publish/sources";
    const QString verified = dir.path() + "/out/.update-publish/verified";
    // Taken before the second publication and compared after it. Both must be valid, or equal
    // stamps would prove nothing.
    const File_Stamp sources_before = stamp_of(sources), verified_before = stamp_of(verified);
    QVERIFY(sources_before.valid() && verified_before.valid());
    QCOMPARE(publish(arguments), 0);
    QVERIFY(stamp_of(sources) == sources_before);
    QVERIFY(stamp_of(verified) == verified_before);

    // The modification time put back to the nanosecond: only the change time tells.
#ifdef Q_OS_WIN
    const QDateTime modified = QFileInfo(library).lastModified();
    write_file(library, QByteArray(70000, 'M'));
    QFile rewritten(library);
    QVERIFY(rewritten.open(QIODevice::ReadWrite) &&
            rewritten.setFileTime(modified, QFileDevice::FileModificationTime));
    rewritten.close();
#else
    // The old times are read before the file is rewritten. utimensat() can put back access and
    // modification time to the nanosecond, but the system sets the change time itself, so that one
    // still moves on.
    struct stat before;
    QCOMPARE(::stat(QFile::encodeName(library).constData(), &before), 0);
    write_file(library, QByteArray(70000, 'M'));
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(library).constData(), times, 0), 0);
#endif
    QCOMPARE(publish(arguments), 0);
    // The manifest must name the MD5 of the new content and no longer that of the old. A publisher
    // relying on size and modification time alone would publish the old one here.
    const QString manifest = read_file(dir.path() + "/out/update/latest/inf_Demo_linux.ini");
    QVERIFY2(manifest.contains(Sandbox::md5(QByteArray(70000, 'M'))), qPrintable(manifest));
    QVERIFY(!manifest.contains(Sandbox::md5(QByteArray(70000, 'L'))));
    // The record of the sources no longer holds what the library held.
    QVERIFY(!read_file(sources).contains(Sandbox::md5(QByteArray(70000, 'L')).toLatin1()));
}

// The publications below build on one another in the same output folder. A refused one must leave
// the release as it was, as the next step counts on it: serial 5 signed, then 6 unsigned, then 7
// with another key. Moving a step changes what the later ones meet.
void Tst_End_To_End::publisher_serials_and_signatures()
{
    QTemporaryDir dir;
    const QString release = dir.path() + "/release";
    make_release(release);
    QString output;
    QCOMPARE(publish({"keygen", dir.path() + "/key.pem"}, &output), 0);
    const QString key = output.trimmed();
    const QStringList common = release_options(release) + QStringList{"-o", dir.path() + "/out"};
    const QString manifest = dir.path() + "/out/update/latest/inf_Demo_linux.ini";

    QCOMPARE(publish(common + QStringList{"--sign-key", dir.path() + "/key.pem", "--serial", "5"}, &output),
             0);
    QVERIFY2(output.contains("Installations must trust the public key " + key), qPrintable(output));
    // The signature lies beside the manifest under the same name with .sig added; the same path is
    // used below to see that it is gone.
    QVERIFY(QFile::exists(manifest + ".sig"));
    // A serial only grows: installations would refuse the same or a lower one as a rollback.
    for (const char *serial : {"5", "4"}) {
        QCOMPARE(
            publish(common + QStringList{"--sign-key", dir.path() + "/key.pem", "--serial", serial}, &output),
            1);
        QVERIFY2(output.contains("is not higher than the serial 5 already published"), qPrintable(output));
    }
    // Signed with another key the published release does not name: installations would refuse it.
    QCOMPARE(publish({"keygen", dir.path() + "/other.pem"}, &output), 0);
    QCOMPARE(publish(common + QStringList{"--sign-key", dir.path() + "/other.pem", "--serial", "6"}, &output),
             1);
    QVERIFY2(output.contains("is not signed by the key in " + dir.path() +
                             "/other.pem, nor does it name that key") &&
                 output.contains("--new-key"),
             qPrintable(output));
    // Unsigned over a signed release: refused unless asked for; then the old signature goes.
    QCOMPARE(publish(common + QStringList{"--serial", "6"}, &output), 1);
    QVERIFY2(output.contains("is signed: installations that trust its key would refuse an unsigned one"),
             qPrintable(output));
    QCOMPARE(publish(common + QStringList{"--serial", "6", "--unsigned"}, &output), 0);
    QVERIFY(!QFile::exists(manifest + ".sig"));
    QVERIFY2(output.contains("Removed the earlier release's signature " + manifest + ".sig"),
             qPrintable(output));
    QVERIFY(output.contains("The manifest is not signed"));
    // The manifest is checked for the serial given and for its name and platform lines, quotation
    // marks included.
    QVERIFY(read_file(manifest).contains("Serial=6"));
    QVERIFY(read_file(manifest).contains("Name=\"Demo\"\nPlatform=linux\n"));
    // Installations may have seen serial 6 whatever is published since: a lower one stays refused.
    QCOMPARE(publish(common, &output), 0); // unsigned, no serial of its own
    QCOMPARE(publish(common + QStringList{"--sign-key", dir.path() + "/key.pem", "--serial", "5"}, &output),
             1);
    QVERIFY2(output.contains("is not higher than the serial 6 already published"), qPrintable(output));
    // The other key, said explicitly.
    QCOMPARE(
        publish(common + QStringList{"--sign-key", dir.path() + "/other.pem", "--serial", "7", "--new-key"},
                &output),
        0);
}

// The messages must name the file and say what to do in plain words, without a Qt class name
// showing through.
void Tst_End_To_End::publisher_errors_in_the_vendors_words()
{
    QTemporaryDir dir;
    const QString release = dir.path() + "/release";
    make_release(release);
    QString output;
    QCOMPARE(publish(release_options(release) +
                         QStringList{"-o", dir.path() + "/out", "--sign-key", dir.path() + "/missing.pem"},
                     &output),
             1);
    QVERIFY2(output.contains("the signing key " + dir.path() + "/missing.pem does not exist"),
             qPrintable(output));
    QVERIFY(!output.contains("QIODevice"));
    QCOMPARE(publish({"keygen", dir.path() + "/no/such/folder/key.pem"}, &output), 1);
    QVERIFY2(output.contains("does not exist: make it first"), qPrintable(output));
    QCOMPARE(publish({"keygen", dir.path() + "/key.pem"}, &output), 0);
    // The same command that just succeeded must now fail: replacing a key would cut off the
    // installations that trust it.
    QCOMPARE(publish({"keygen", dir.path() + "/key.pem"}, &output), 1);
    QVERIFY2(output.contains("exists already: a signing key is never overwritten"), qPrintable(output));
}

void Tst_End_To_End::publisher_leaves_out_working_folders()
{
    QTemporaryDir dir;
    const QString release = dir.path() + "/release";
    make_release(release);
    // One file in TEMP, two in log and one in Update/Download, matching the counts reported below.
    write_file(release + "/TEMP/cache/leftover.bin", "kept");
    write_file(release + "/log/old_update.log", "log");
    write_file(release + "/log/older_update.log", "log");
    write_file(release + "/Update/Download/fetched.zip", "by hand");
    const QStringList common = release_options(release);
    QString output;
    QCOMPARE(publish(common + QStringList{"-o", dir.path() + "/a"}, &output), 0);
    // Every file left out is named, with why: the user's settings and the updater's working folders.
    for (const QString &expected : {QString("Left out Config/Demo_config.ini: each user's own settings"),
                                    QString("Left out TEMP/ (1 files)"), QString("Left out log/ (2 files)"),
                                    QString("Left out Update/Download/ (1 files)")})
        QVERIFY2(output.contains(expected), qPrintable(output));
    // The four extra files change nothing in the count: 7 release files without the user's
    // settings, plus update.ini.
    QVERIFY2(output.contains("8 files"), qPrintable(output));
    QVERIFY(!read_file(dir.path() + "/a/update/latest/inf_Demo_linux.ini").contains("fetched.zip"));
    QCOMPARE(
        publish(common + QStringList{"-o", dir.path() + "/b", "--include-all", "--include-product-config"},
                &output),
        0);
    // With both options nothing is left out: the 8 files of the release, update.ini and the 4 from
    // the working folders make 13.
    QVERIFY2(output.contains("13 files") && !output.contains("Left out"), qPrintable(output));
    // Not even on request does a release put a file where the updater keeps its own: the updater
    // would remove it again after every install.
    write_file(release + "/TEMP/Update/leftover.bin", "staged");
    QCOMPARE(publish(common + QStringList{"-o", dir.path() + "/c", "--include-all"}, &output), 1);
    QVERIFY2(output.contains("TEMP/Update/leftover.bin: the path lies among the updater's own files in TEMP"),
             qPrintable(output));
    QFile::remove(release + "/TEMP/Update/leftover.bin");

    // An output folder inside the release is no part of it: publishing there again lists the same
    // files, not what the first publication wrote.
    QCOMPARE(publish(common + QStringList{"-o", release + "/site"}, &output), 0);
    const QString manifest = release + "/site/update/latest/inf_Demo_linux.ini";
    const QByteArray first = read_file(manifest);
    QCOMPARE(publish(common + QStringList{"-o", release + "/site"}, &output), 0);
    QVERIFY2(output.contains("8 files") && output.contains("Left out site/ ("), qPrintable(output));
    QCOMPARE(read_file(manifest), first);
    // Only a folder below the release is allowed, not the release itself; the slash at the end
    // checks that the two are recognised as the same folder in spite of the different spelling.
    QCOMPARE(publish(common + QStringList{"-o", release + "/"}, &output), 1);
    QVERIFY2(output.contains("is the release folder"), qPrintable(output));
}

// Calls the publisher's class directly, because the built program run through a pipe shows no
// progress. The switch is set by hand instead of by a real terminal.
void Tst_End_To_End::publisher_progress_on_a_terminal()
{
    QTemporaryDir dir;
    make_release(dir.path() + "/release");
    QString out_text, err_text;
    // The two streams are kept apart, so that progress can be shown to go to the error stream and
    // the result to the output stream. The strings are declared first, as they must outlive the
    // streams writing to them.
    QTextStream out(&out_text), err(&err_text);
    Publish_Options options;
    options.release_dir = dir.path() + "/release";
    options.output_dir = dir.path() + "/out";
    options.product = "Demo";
    options.platform = "linux";
    options.edition = "L0002";
    options.main_program = main_name;
    options.base_url = "http://127.0.0.1:1";
    options.write_update_ini = true;
    options.show_progress = true;
    QCOMPARE(Release_Publisher(out, err).publish(options), 0);
    // Each phase names itself with its bytes, and the last progress line is ended.
    QVERIFY2(err_text.contains("\rdigesting ") && err_text.contains("\rstoring "), qPrintable(err_text));
    // Progress lines start with a carriage return and so overwrite one another. The line break at
    // the end keeps whatever is printed next from landing on the last of them.
    QVERIFY(err_text.contains(" of "));
    QVERIFY(err_text.endsWith('\n'));
    QVERIFY(out_text.startsWith("Published Demo L0002"));
}

// Gives the tests an application object without a window system, as only the child processes show
// windows. The include that follows brings in the code generated for the class, which is needed
// here because the class is declared in a source file and not in a header.
QTEST_GUILESS_MAIN(Tst_End_To_End)
#include "tst_end_to_end.moc"
