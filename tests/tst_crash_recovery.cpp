#include "support/local_nginx.h"
#include "support/platform_rules.h"
#include "support/sandbox.h"

#include <QDir>
#include <QProcess>
#include <QtTest>

namespace {

using Tree = QMap<QString, QPair<QByteArray, int>>;

// The installation as a user has it, modes included: everything but the updater, its scratch
// area and its logs.
Tree tree_of(const QString &root)
{
    Tree tree;
    const auto files = Sandbox::installed(root);
    for (auto it = files.begin(); it != files.end(); ++it)
        if (!it.key().startsWith("Update/"))
            tree.insert(
                it.key(),
                {it.value(), linux_file_rules ? int(QFile::permissions(root + "/" + it.key())) & 0x7077 : 0});
    return tree;
}

QString describe(const Tree &tree)
{
    QStringList lines;
    for (auto it = tree.begin(); it != tree.end(); ++it)
        lines << QString("%1 %2 %3")
                     .arg(it.key())
                     .arg(it.value().second, 0, 16)
                     .arg(Sandbox::md5(it.value().first));
    return lines.join('\n');
}

} // namespace

class Tst_Crash_Recovery : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void killed_and_started_again_data();
    void killed_and_started_again();
    void roll_back_killed_and_started_again_data();
    void roll_back_killed_and_started_again();

private:
    int run(const QString &program, const QString &root, const QStringList &arguments,
            QString *output = nullptr, bool *crashed = nullptr);
    // A copy of the installation at `installed` in `place`, where the crash helper ran with
    // `point_arguments` and was killed there (or not: `crashed`, and then `why` tells how it
    // ended instead). Returns the copy's root.
    QString killed_copy(const QString &installed, const QTemporaryDir &place,
                        const QStringList &point_arguments, bool *crashed, QString *why);

    QTemporaryDir work;
    std::unique_ptr<Local_Nginx> nginx;
    QString old_root; // edition 1 as installed, the updater included
    Tree old_edition;
    Tree new_edition;
    QString updated_root; // edition 2, updated from edition 1 (which it keeps for a roll back)
    Tree rolled_back;     // what a roll back that nothing interrupts leaves
    int moves = 0;        // files the update installs
};

QString Tst_Crash_Recovery::killed_copy(const QString &installed, const QTemporaryDir &place,
                                        const QStringList &point_arguments, bool *crashed, QString *why)
{
    const QString root = place.path() + "/CrashSuite";
    // Under wine a helper was seen once to end without reaching its point, with no cause found
    // since. A second try on a fresh copy keeps that from failing the suite; how the first one
    // ended is printed, so that it is not lost.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (attempt > 0) {
            qWarning("the helper was not killed at %s: %s", qPrintable(point_arguments.join(' ')),
                     qPrintable(*why));
            QDir(root).removeRecursively();
        }
        QDir().mkpath(root);
        copy_tree(installed, root);
        *crashed = false;
        QString output;
        const int code = run(root + "/Update/crash_helper" + program_suffix, root,
                             QStringList{root + "/Update"} + point_arguments, &output, crashed);
        *why = QString("the helper ended with code %1 (-1: it did not start or did not end); its output:\n%2")
                   .arg(code)
                   .arg(output);
        if (*crashed)
            break;
    }
    return root;
}

int Tst_Crash_Recovery::run(const QString &program, const QString &root, const QStringList &arguments,
                            QString *output, bool *crashed)
{
    QProcess process;
    process.setWorkingDirectory("/");
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("DISPLAY");
    process.setProcessEnvironment(env);
    process.start(program, arguments);
    if (!process.waitForStarted(10000) || !process.waitForFinished(60000)) {
        const QString error = process.errorString();
        process.kill();
        process.waitForFinished(5000);
        if (output)
            *output = error + "\n" + QString::fromUtf8(process.readAllStandardOutput());
        return -1;
    }
    if (output)
        *output = QString::fromUtf8(process.readAllStandardOutput());
    if (crashed)
        *crashed = process.exitStatus() == QProcess::CrashExit;
    Q_UNUSED(root)
    return process.exitCode();
}

void Tst_Crash_Recovery::initTestCase()
{
    QDir().mkpath(work.path() + "/site");
    nginx = std::make_unique<Local_Nginx>(work.path() + "/site");
    QString error;
    QVERIFY2(nginx->start(&error), qPrintable(error));

    // Edition 2: replaced files, new ones (one of them a program in a new directory), one the same.
    const QString release = work.path() + "/release";
    const QString main = "#!/bin/sh\necho 2 > started.txt\n";
    write_file(release + "/bin/app", main.toUtf8());
    write_file(release + "/bin/newtool", "#!/bin/sh\necho new tool\n");
    write_file(release + "/lib/libcore.so.1", QByteArray(300000, '2'));
    for (int n = 0; n < 8; ++n)
        write_file(release + QString("/data/%1.txt").arg(n), "edition 2, file " + QByteArray::number(n));
    write_file(release + "/data/same.txt", "in both editions");
    write_file(release + "/docs/new/readme.txt", "new in edition 2");
    QProcess publish;
    publish.start(PUBLISH_EXECUTABLE, {"-r", release, "-o", work.path() + "/site", "-n", "Crash", "-p",
                                       own_platform(), "-e", own_edition(2), "-m", "bin/app", "-u",
                                       nginx->base_url(), "--write-update-ini", "--no-progress"});
    QVERIFY(publish.waitForFinished(60000));
    QCOMPARE(publish.exitCode(), 0);
    moves = 8 + 5; // the data files, app, newtool, libcore, readme and update.ini

    // Edition 1, with a private key the update must not widen and a program whose mode it keeps.
    old_root = work.path() + "/old/CrashSuite";
    write_file(old_root + "/bin/app", "#!/bin/sh\necho 1 > started.txt\n");
    write_file(old_root + "/lib/libcore.so.1", QByteArray(300000, '1'));
    for (int n = 0; n < 8; ++n)
        write_file(old_root + QString("/data/%1.txt").arg(n), "edition 1, file " + QByteArray::number(n));
    write_file(old_root + "/data/same.txt", "in both editions");
    write_file(old_root + "/keys/id_ed25519", "private");
    write_file(old_root + "/Config/update.ini", QString("[Current]\nName=Crash\nEdition=%1\nTeamWeb=%2\n")
                                                    .arg(own_edition(1), nginx->base_url())
                                                    .toUtf8());
    QFile::setPermissions(old_root + "/keys/id_ed25519", QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    QFile::setPermissions(old_root + "/bin/app", QFile::permissions(old_root + "/bin/app") |
                                                     QFileDevice::ExeOwner | QFileDevice::ExeGroup |
                                                     QFileDevice::ExeOther);
    QDir().mkpath(old_root + "/Update");
    QFile::copy(UPDATE_EXECUTABLE, old_root + "/Update/Update" + program_suffix);
    QFile::copy(CRASH_HELPER_EXECUTABLE, old_root + "/Update/crash_helper" + program_suffix);
    old_edition = tree_of(old_root);

    // What an update that nothing interrupts leaves behind.
    const QString reference = work.path() + "/reference/CrashSuite";
    QDir().mkpath(reference);
    copy_tree(old_root, reference);
    QString output;
    QCOMPARE(run(reference + "/Update/Update" + program_suffix, reference, {"--unattended", "--no-restart"},
                 &output),
             0);
    new_edition = tree_of(reference);
    QVERIFY(new_edition != old_edition);
    updated_root = reference;

    const QString rolled = work.path() + "/rolled/CrashSuite";
    QDir().mkpath(rolled);
    copy_tree(reference, rolled);
    QCOMPARE(run(rolled + "/Update/Update" + program_suffix, rolled, {"--rollback", "--no-restart"}, &output),
             0);
    rolled_back = tree_of(rolled);
    // The files of edition 1 come back as they were kept; the permission step follows a roll back.
    for (auto it = old_edition.begin(); it != old_edition.end(); ++it)
        QCOMPARE(rolled_back.value(it.key()).first, it.value().first);
    QCOMPARE(rolled_back.keys(), old_edition.keys());
    if (linux_file_rules)
        QVERIFY(new_edition.value("bin/newtool").second & QFileDevice::ExeOwner);
}

void Tst_Crash_Recovery::killed_and_started_again_data()
{
    QTest::addColumn<QString>("point");
    QTest::addColumn<int>("index");
    QTest::addColumn<bool>("server_up");
    // Spread over the downloads, the moves (the last one is update.ini), the permission step (Linux
    // has one) and the end of the install.
    QList<QPair<QString, int>> points{{"downloaded", 0}, {"downloaded", 6}, {"journal", 0},  {"move", 0},
                                      {"moved", 0},      {"move", 4},       {"move", 9},     {"moved", 11},
                                      {"move", 12},      {"moved", 12},     {"installed", 0}};
    if (linux_file_rules)
        points += {{"permission", 0}, {"permission", 2}};
    points.append({"finish", 0});
    for (const auto &point : points)
        for (const bool up : {true, false})
            QTest::newRow(qPrintable(
                QString("%1 %2, server %3").arg(point.first).arg(point.second).arg(up ? "up" : "down")))
                << point.first << point.second << up;
}

void Tst_Crash_Recovery::killed_and_started_again()
{
    QFETCH(QString, point);
    QFETCH(int, index);
    QFETCH(bool, server_up);
    QVERIFY(point != "move" || index < moves);
    QTemporaryDir place;
    bool crashed = false;
    QString why;
    const QString root = killed_copy(old_root, place, {point, QString::number(index)}, &crashed, &why);
    QVERIFY2(crashed, qPrintable("the update was not killed at that point: " + why));

    if (!server_up)
        nginx->stop();
    QString output;
    const int code =
        run(root + "/Update/Update" + program_suffix, root, {"--unattended", "--no-restart"}, &output);
    if (!server_up) {
        QString error;
        QVERIFY2(nginx->start(&error), qPrintable(error));
    }

    const Tree after = tree_of(root);
    const bool journal_left = point != "downloaded";
    if (server_up) {
        QCOMPARE(code, 0);
        QVERIFY2(after == new_edition, qPrintable(describe(after) + "\n---\n" + describe(new_edition)));
    } else {
        QCOMPARE(code, 1);
        QVERIFY2(after == new_edition || after == old_edition, qPrintable(describe(after)));
    }
    if (journal_left)
        QVERIFY2(output.contains("An interrupted update was completed: ") ||
                     output.contains("An interrupted update was undone: "),
                 qPrintable(output));
    QVERIFY(!QFile::exists(root + "/TEMP/Update/install.journal"));
    // The recovery is in the log too.
    QString logs;
    for (const QString &log : QDir(root + "/log").entryList({"*_update.log"}, QDir::Files))
        logs += QString::fromUtf8(read_file(root + "/log/" + log));
    QCOMPARE(logs.contains("An interrupted update was"), journal_left);
}

void Tst_Crash_Recovery::roll_back_killed_and_started_again_data()
{
    QTest::addColumn<QString>("point");
    QTest::addColumn<int>("index");
    // The moves: eleven files put back (update.ini last), two removed.
    QList<QPair<QString, int>> points{{"journal", 0}, {"move", 0},  {"moved", 4},
                                      {"move", 11},   {"move", 12}, {"installed", 0}};
    if (linux_file_rules)
        points += {{"permission", 1}};
    points.append({"finish", 0});
    for (const auto &point : points)
        QTest::newRow(qPrintable(QString("%1 %2").arg(point.first).arg(point.second)))
            << point.first << point.second;
}

// A roll back cut short is finished by whatever run starts next, which then leaves the edition it
// rolled back alone.
void Tst_Crash_Recovery::roll_back_killed_and_started_again()
{
    QFETCH(QString, point);
    QFETCH(int, index);
    QTemporaryDir place;
    bool crashed = false;
    QString why;
    const QString root =
        killed_copy(updated_root, place, {point, QString::number(index), "rollback"}, &crashed, &why);
    QVERIFY2(crashed, qPrintable("the roll back was not killed at that point: " + why));

    QString output;
    QCOMPARE(run(root + "/Update/Update" + program_suffix, root, {"--unattended", "--no-restart"}, &output),
             0);
    QVERIFY2(output.contains("An interrupted roll back was completed: "), qPrintable(output));
    QVERIFY2(output.contains("was rolled back on this installation"), qPrintable(output));
    const Tree after = tree_of(root);
    QVERIFY2(after == rolled_back, qPrintable(describe(after) + "\n---\n" + describe(rolled_back)));
    QVERIFY(!QFile::exists(root + "/TEMP/Update/install.journal"));
    QVERIFY(!QFile::exists(root + "/TEMP/previous"));
}

QTEST_GUILESS_MAIN(Tst_Crash_Recovery)
#include "tst_crash_recovery.moc"
