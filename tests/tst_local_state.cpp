// What the updater finds in its working area (TEMP/) is input like any other: links put where its
// files and folders belong, journals and kept editions naming places outside the installation,
// locks and partial files that no run could get past, digest states that vouch for other bytes,
// decoders fed more than a file holds, a disk that fills up, a folder that cannot be written.

#include "engine/manifest.h"
#include "engine/partial_sink.h"
#include "engine/patch_sink.h"
#include "engine/previous_edition.h"
#include "engine/roll_back.h"
#include "engine/run_log.h"
#include "engine/staged_install.h"
#include "engine/transfer_sink.h"
#include "engine/update_run.h"
#include "engine/zstd_sink.h"
#include "support/digest.h"
#include "support/local_nginx.h"
#include "support/no_follow.h"
#include "support/platform_rules.h"
#include "support/run_probe.h"
#include "support/sandbox.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QtEndian>
#include <QtTest>

#include <zstd.h>

#ifdef Q_OS_LINUX
#include <csignal>
#include <poll.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

bool on_platform()
{
    return !linux_file_rules;
}

const QByteArray main_program = linux_file_rules ? "#!/bin/sh\n" : "@rem\r\n";
const QByteArray new_content = "the new data file\n";

} // namespace

class Tst_Local_State : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void links_are_never_followed_data();
    void links_are_never_followed();
    void journal_naming_outside_paths_data();
    void journal_naming_outside_paths();
    void kept_edition_naming_what_it_may_not_data();
    void kept_edition_naming_what_it_may_not();
    void working_area_below_a_linked_or_missing_root();
    void lock_without_a_holder_data();
    void lock_without_a_holder();
    void lock_of_another_program();
    void partial_file_past_the_end_data();
    void partial_file_past_the_end();
    void kept_md5_state_vouches_for_nothing_data();
    void kept_md5_state_vouches_for_nothing();
    void validators_whole_after_a_kill();
    void decoders_stop_at_the_file_size();
    void full_disk_data();
    void full_disk();
    void folder_that_cannot_be_written();

private:
    // Edition 1 installed, edition 2 published: the main program the same, one data file new.
    void make_installation(bool sizes = true);
    void run_update();
    QString staged_path() const { return box->root() + "/TEMP/Update/files/" + Sandbox::md5(new_content); }
    QString manifest_path() const
    {
        return site.path() + "/" + box->product() + "/update/latest/inf_" + box->product() + "_" + own_platform() +
               ".ini";
    }

    QTemporaryDir site;
    QTemporaryDir outside; // what a link points to: it must stay as it is
    std::unique_ptr<Local_Nginx> nginx;
    int products = 0;
    std::unique_ptr<Sandbox> box;
    std::unique_ptr<Release_Site> release;
    std::unique_ptr<Update_Run> run;
    std::unique_ptr<Run_Probe> probe;
};

void Tst_Local_State::initTestCase()
{
    nginx = std::make_unique<Local_Nginx>(site.path());
    QString error;
    QVERIFY2(nginx->start(&error), qPrintable(error));
}

void Tst_Local_State::cleanup()
{
    probe.reset();
    run.reset();
    release.reset();
    box.reset();
}

void Tst_Local_State::make_installation(bool sizes)
{
    probe.reset();
    run.reset();
    box = std::make_unique<Sandbox>("S" + QString::number(++products));
    const QString base = nginx->base_url() + "/" + box->product();
    box->write_update_ini(own_edition(1), base);
    box->write("bin/app", main_program);
    release = std::make_unique<Release_Site>(site.path() + "/" + box->product());
    release->add("/bin/app", main_program);
    release->add("/data/new.txt", new_content);
    release->set_sizes(sizes);
    release->publish(box->product(), own_platform(), own_edition(2), base);
}

void Tst_Local_State::run_update()
{
    run = std::make_unique<Update_Run>(box->root());
    run->set_application_dir(box->updater_dir());
    run->chain_steps();
    run->set_platform_test(on_platform);
    run->set_transfer_timeout(3000);
    run->set_start_main_program(false);
    probe = std::make_unique<Run_Probe>(*run);
    run->check(box->root() + "/Config/update.ini",
               nginx->base_url() + "/" + box->product() + "/update/latest/inf");
    QTRY_VERIFY_WITH_TIMEOUT(probe->ended, 30000);
}

void Tst_Local_State::links_are_never_followed_data()
{
    // Where a file or folder of the updater's own belongs, and what the link there points to.
    QTest::addColumn<QString>("place");
    QTest::addColumn<bool>("folder");
    QTest::newRow("digest cache") << "TEMP/digest.cache" << false;
    QTest::newRow("staged whole file") << "staged" << false;
    QTest::newRow("partial file") << "staged.part" << false;
    QTest::newRow("staging folder") << "TEMP/Update" << true;
    QTest::newRow("backup folder") << "TEMP/Update/backup" << true;
    QTest::newRow("kept manifest") << "manifest" << false;
    QTest::newRow("records folder") << "TEMP/runs" << true;
    QTest::newRow("unsaved log") << "TEMP/unsaved_update.log" << false;
    // Not in the working area, but planted the same way by anyone who may write the installation.
    QTest::newRow("log file") << "log" << false;
}

void Tst_Local_State::links_are_never_followed()
{
    SKIP_WITHOUT_LINUX_FILE_RULES("symbolic links");
    QFETCH(QString, place);
    QFETCH(bool, folder);
    make_installation();
    // The target holds what the release holds, so that a check by digest alone would pass it.
    const QString target = outside.path() + "/" + QString::number(products) + (folder ? "/folder" : "/file");
    if (folder) {
        write_file(target + "/precious.txt", "keep me");
        write_file(target + "/0", "keep me too");
    } else {
        write_file(target, new_content);
    }
    const auto before = Sandbox::snapshot(outside.path());

    QString link = box->root() + "/" + place;
    if (place == "staged" || place == "staged.part") {
        link = staged_path() + (place == "staged.part" ? ".part" : "");
        write_file(box->root() + "/TEMP/Update/edition", own_edition(2).toUtf8()); // staged for this edition
        QDir().mkpath(box->root() + "/TEMP/Update/files");
        if (place == "staged.part")
            write_file(link + ".validators",
                       QJsonDocument(QJsonObject{{"url", release->url_of(1, nginx->base_url() + "/" + box->product())},
                                                 {"validator", "\"anything\""}})
                           .toJson());
    } else if (place == "manifest") {
        link = box->root() + "/TEMP/Download/inf_" + box->product() + "_" + own_platform() + ".ini";
    } else if (place == "TEMP/Update/backup") {
        write_file(box->root() + "/TEMP/Update/edition", own_edition(2).toUtf8());
    }
    if (place == "log") {
        // A log is named after the second it is saved in: a link for each of the next two minutes.
        QDir().mkpath(link);
        const QDateTime now = QDateTime::currentDateTime();
        for (int second = 0; second < 120; ++second)
            QVERIFY(QFile::link(target, link + "/" + Run_Log::file_name_for(now.addSecs(second))));
    } else {
        QDir().mkpath(QFileInfo(link).path());
        QVERIFY(QFile::link(target, link));
    }

    run_update();
    QCOMPARE(probe->outcome, Run_Outcome::Updated);
    if (place == "log") {
        link = run->log_path();
        QVERIFY(read_file(link).endsWith("Update progress finished."));
    }
    QCOMPARE(Sandbox::snapshot(outside.path()), before);
    QVERIFY(QFileInfo::exists(target));
    // What was installed is the file that came, not a link to something else.
    QCOMPARE(path_kind(box->root() + "/data/new.txt"), Path_Kind::File);
    QCOMPARE(box->read("data/new.txt"), new_content);
    QVERIFY(!is_link(link));
}

void Tst_Local_State::journal_naming_outside_paths_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("value");
    QTest::newRow("target elsewhere") << "target" << "<outside>/victim";
    QTest::newRow("target going backwards") << "target" << "<root>/data/../../victim";
    QTest::newRow("target in the working area") << "target" << "<root>/TEMP/Download/x.ini";
    QTest::newRow("target through a link") << "target" << "<root>/linked/victim";
    QTest::newRow("staged file elsewhere") << "staged" << "<outside>/victim";
    QTest::newRow("staged file going backwards") << "staged" << "<root>/TEMP/Update/../../../victim";
    QTest::newRow("kept copy elsewhere") << "backup" << "<outside>/victim";
    QTest::newRow("kept copy outside its folder") << "backup" << "<root>/TEMP/Update/files/x";
    QTest::newRow("made folder elsewhere") << "created_dirs" << "<outside>";
}

void Tst_Local_State::journal_naming_outside_paths()
{
    QFETCH(QString, field);
    QFETCH(QString, value);
    if (!linux_file_rules && value.contains("/linked/"))
        QSKIP("Windows has no symbolic links for the test to make");
    make_installation();
    const QString victim_dir = outside.path() + "/" + QString::number(products);
    write_file(victim_dir + "/victim", "the victim's own");
    if (linux_file_rules)
        QVERIFY(QFile::link(victim_dir, box->root() + "/linked"));
    box->write("data/app.txt", "installed");
    const auto before_outside = Sandbox::snapshot(outside.path());
    const auto before_inside = Sandbox::installed(box->root());

    // A journal as an install writes it, with one of its paths turned elsewhere; the staged file
    // matches its digests, so only the paths can stop a recovery.
    const QString staging = box->root() + "/TEMP/Update";
    write_file(staging + "/files/new", "the victim's own");
    QJsonObject item{{"staged", staging + "/files/new"},
                     {"target", box->root() + "/data/app.txt"},
                     {"backup", staging + "/backup/0"},
                     {"md5", Sandbox::md5("the victim's own")},
                     {"sha256", ""},
                     {"had_old", true},
                     {"created_dirs", QJsonArray()}};
    QString path = value;
    path.replace("<outside>", victim_dir).replace("<root>", box->root());
    if (field == "created_dirs")
        item.insert(field, QJsonArray{path});
    else
        item.insert(field, path);
    write_file(Staged_Install::journal_path(staging),
               QJsonDocument(QJsonObject{{"version", 1}, {"items", QJsonArray{item}}}).toJson(QJsonDocument::Compact) +
                   "\n");

    const auto recovery = Staged_Install::recover(staging, box->root(), native_replace_strategy());
    QCOMPARE(int(recovery.way), int(Staged_Install::Recovery::Way::Unusable));
    QVERIFY(!recovery.refusal.isEmpty());
    QCOMPARE(Sandbox::snapshot(outside.path()), before_outside);
    QCOMPARE(Sandbox::installed(box->root()), before_inside);
    QVERIFY(QFile::exists(Staged_Install::journal_path(staging) + ".refused")); // set aside as it was
    QVERIFY(!QFile::exists(Staged_Install::journal_path(staging)));
}

void Tst_Local_State::kept_edition_naming_what_it_may_not_data()
{
    QTest::addColumn<QString>("edit");
    QTest::addColumn<QString>("refusal");
    QTest::newRow("file elsewhere") << "path" << "it names /../victim, which is not a file";
    QTest::newRow("added file elsewhere") << "added" << "it names /data/../../victim, which is not a file";
    QTest::newRow("added folder elsewhere") << "added_dirs" << "it names /.., which is not a folder";
    QTest::newRow("main program elsewhere") << "main" << "it names /../victim as the main program";
    QTest::newRow("old copy named elsewhere") << "kept" << "the old copy of /data/new.txt is missing";
    QTest::newRow("old copy a link") << "link" << "the old copy of /data/new.txt is missing";
    QTest::newRow("old copy changed") << "changed" << "the old copy of /data/new.txt is damaged";
}

void Tst_Local_State::kept_edition_naming_what_it_may_not()
{
    QFETCH(QString, edit);
    QFETCH(QString, refusal);
    if (!linux_file_rules && edit == "link")
        QSKIP("Windows has no symbolic links for the test to make");
    make_installation();
    box->write("data/new.txt", "the old data file\n"); // replaced by the update, so kept
    run_update();
    QCOMPARE(probe->outcome, Run_Outcome::Updated);

    // The record as the update wrote it, with one thing in it turned elsewhere; the old copies
    // match their digests unless the row changes one.
    const QString kept_dir = Previous_Edition::dir_of(box->root() + "/TEMP");
    const QString record_path = kept_dir + "/edition.json";
    QFile record_file(record_path);
    QVERIFY(record_file.open(QIODevice::ReadOnly));
    QJsonObject record = QJsonDocument::fromJson(record_file.readAll()).object();
    record_file.close();
    QJsonArray files = record.value("files").toArray();
    QCOMPARE(files.size(), 1);
    QJsonObject file = files[0].toObject();
    QCOMPARE(file.value("path").toString(), QString("/data/new.txt"));
    const QString copy = kept_dir + "/files/" + file.value("kept").toString();
    const QString victim_dir = outside.path() + "/" + QString::number(products);
    write_file(victim_dir + "/victim", read_file(copy));
    if (edit == "path")
        file.insert("path", "/../victim");
    if (edit == "kept")
        file.insert("kept", "../../../../victim");
    if (edit == "added")
        record.insert("added", QJsonArray{"/data/../../victim"});
    if (edit == "added_dirs")
        record.insert("added_dirs", QJsonArray{"/.."});
    if (edit == "main")
        record.insert("main", "/../victim");
    if (edit == "link") {
        QVERIFY(QFile::remove(copy));
        QVERIFY(QFile::link(victim_dir + "/victim", copy));
    }
    if (edit == "changed")
        write_file(copy, "planted\n");
    files[0] = file;
    record.insert("files", files);
    write_file(record_path, QJsonDocument(record).toJson());
    const auto before_outside = Sandbox::snapshot(outside.path());
    const auto before_inside = Sandbox::installed(box->root());

    QStringList lines;
    const Roll_Back::Outcome outcome =
        Roll_Back(box->root(), on_platform(), {}).run(own_edition(2), [&](const QString &line) { lines << line; });
    QVERIFY(!outcome.result);
    QVERIFY2(outcome.result.error().contains(refusal), qPrintable(outcome.result.error()));
    QVERIFY(!outcome.changed);
    QCOMPARE(Sandbox::snapshot(outside.path()), before_outside);
    QCOMPARE(Sandbox::installed(box->root()), before_inside);
}

void Tst_Local_State::working_area_below_a_linked_or_missing_root()
{
    if (!linux_file_rules)
        QSKIP("Windows has no symbolic links for the test to make");
    // A root reached through a link (on Windows, a junction that moved the suite to another
    // drive) is the installation: its working area is made inside, and the link stays.
    QTemporaryDir dir;
    const QString real_root = dir.path() + "/suite-2";
    QVERIFY(QDir().mkpath(real_root));
    write_file(real_root + "/bin/app", main_program);
    const QString root = dir.path() + "/suite";
    QVERIFY(QFile::link(real_root, root));
    QVERIFY(make_own_dir(root + "/TEMP/runs"));
    QCOMPARE(path_kind(root), Path_Kind::Link);
    QCOMPARE(path_kind(real_root + "/TEMP/runs"), Path_Kind::Directory);
    QCOMPARE(read_file(root + "/bin/app"), main_program);

    // A root that is not there is not made, nor anything above it.
    const QString missing_root = dir.path() + "/gone/suite";
    QVERIFY(!make_own_dir(missing_root + "/TEMP/runs"));
    QVERIFY(!QFileInfo::exists(dir.path() + "/gone"));
}

void Tst_Local_State::lock_without_a_holder_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<qint64>("size"); // 0: as written
    QTest::newRow("empty") << QByteArray() << qint64(0);
    QTest::newRow("garbage") << QByteArray("\x01\x02 not a lock \xff") << qint64(0);
    // One endless line (a sparse file takes no room): read whole, it held the run up for minutes.
    QTest::newRow("far larger than a lock") << QByteArray() << qint64(3) * 1024 * 1024 * 1024;
}

void Tst_Local_State::lock_without_a_holder()
{
    // Left by an updater that died between creating and writing it: it holds nobody, and the next
    // runs go on (saying so) instead of each reporting another updater at work.
    QFETCH(QByteArray, content);
    QFETCH(qint64, size);
    make_installation();
    write_file(box->root() + "/TEMP/update.lock", content);
    if (size > 0)
        QVERIFY(QFile::resize(box->root() + "/TEMP/update.lock", size));
    for (int round = 0; round < 2; ++round) {
        run_update();
        QVERIFY(!probe->has("Another updater is already updating this installation. This one changes nothing and "
                            "ends."));
        QCOMPARE(probe->has_starting("A lock left by an updater that did not finish was removed"), round == 0);
    }
    QCOMPARE(box->read("data/new.txt"), new_content);
}

void Tst_Local_State::lock_of_another_program()
{
#ifdef Q_OS_LINUX
    // A lock naming a live program that is no updater (as its name says) was not taken by one;
    // honoured, it would keep every run out for as long as that program lives.
    QProcess other;
    other.start("sleep", {"30"});
    QVERIFY(other.waitForStarted(10000));
    make_installation();
    write_file(box->root() + "/TEMP/update.lock",
               QByteArray::number(other.processId()) + "\nsleep\n" + QSysInfo::machineHostName().toUtf8() + "\n");
    run_update();
    other.kill();
    other.waitForFinished(10000);
    QVERIFY(!probe->has("Another updater is already updating this installation. This one changes nothing and "
                        "ends."));
    QVERIFY(probe->has_starting("A lock that names no updater was removed"));
    QCOMPARE(box->read("data/new.txt"), new_content);
#else
    QSKIP("needs a live program of another name to name in the lock");
#endif
}

void Tst_Local_State::partial_file_past_the_end_data()
{
    QTest::addColumn<QString>("partial");
    QTest::addColumn<bool>("sizes");
    QTest::newRow("the whole file") << "whole" << true;
    QTest::newRow("more than the file") << "more" << true;
    QTest::newRow("more, no sizes: the server answers 416") << "more" << false;
}

void Tst_Local_State::partial_file_past_the_end()
{
    // A run killed after the body had arrived leaves the whole file as a partial one; asking for
    // its rest asks past the end. No two runs may fail on it the same way.
    QFETCH(QString, partial);
    QFETCH(bool, sizes);
    make_installation(sizes);
    const QString url = release->url_of(1, nginx->base_url() + "/" + box->product());
    QNetworkAccessManager network;
    QNetworkReply *head = network.head(QNetworkRequest(QUrl(url)));
    QTRY_VERIFY(head->isFinished());
    const QByteArray etag = head->rawHeader("ETag");
    head->deleteLater();
    QVERIFY(!etag.isEmpty());

    write_file(box->root() + "/TEMP/Update/edition", own_edition(2).toUtf8());
    const QString part = staged_path() + ".part";
    write_file(part, partial == "whole" ? new_content : new_content + "and more bytes than it has\n");
    write_file(part + ".validators", QJsonDocument(QJsonObject{{"url", url}, {"validator", QString(etag)}}).toJson());
    run_update();
    QVERIFY2(probe->outcome == Run_Outcome::Updated, qPrintable(probe->lines.join('\n')));
    QCOMPARE(box->read("data/new.txt"), new_content);
    const QJsonArray files = run->run_record().file_list();
    if (partial == "whole") {
        // Verified and used as it was: nothing more came.
        QCOMPARE(files[0].toObject().value("form").toString(), QString("reused"));
    } else {
        QCOMPARE(files[0].toObject().value("form").toString(), QString("plain"));
        QVERIFY(sizes ? probe->noted_starting("The partial file of new.txt holds more than the file")
                      : probe->noted_starting("The rest of the partial file 1 was refused"));
    }
    QVERIFY(!QFile::exists(part));
}

void Tst_Local_State::kept_md5_state_vouches_for_nothing_data()
{
    QTest::addColumn<bool>("sha256"); // the manifest gives a SHA-256
    QTest::newRow("with a SHA-256") << true;
    QTest::newRow("MD5 only") << false;
}

void Tst_Local_State::kept_md5_state_vouches_for_nothing()
{
    // A long transfer cut short keeps its MD5's state beside the partial file, and the next try
    // goes on from it instead of taking the MD5 of the kept part again. Here the kept part is
    // changed on disk behind the state's back: the SHA-256, taken anew over every byte, must see
    // it. Where there is no SHA-256 to see it, the state is not used.
    QFETCH(bool, sha256);
    QTemporaryDir dir;
    const QString part = dir.path() + "/file.part", url = "http://127.0.0.1:1/file";
    QByteArray body(48 << 20, Qt::Uninitialized);
    for (int i = 0; i < body.size(); i += 4)
        qToLittleEndian<quint32>(quint32(i) * 2654435761u, body.data() + i);
    const int cut = 40 << 20;
    const auto feed = [](Transfer_Sink &sink, const QByteArray &bytes, int from, int to) {
        for (int at = from; at < to; at += 1 << 20) {
            const Result written = sink.write(bytes.constData() + at, qMin(1 << 20, to - at));
            if (!written)
                return written;
        }
        return Result();
    };
    {
        Partial_Sink first(part, url);
        if (!sha256)
            first.skip_sha256();
        QVERIFY(first.open());
        first.keep_validator("\"v1\"", body.size());
        QVERIFY(feed(first, body, 0, cut));
        first.discard(); // the transfer failed: what arrived stays, to be resumed
    }
    QCOMPARE(QFileInfo(part).size(), qint64(cut));
    QFile validators(Partial_Sink::validators_path(part));
    QVERIFY(validators.open(QIODevice::ReadOnly));
    const QByteArray state = QByteArray::fromHex(
        QJsonDocument::fromJson(validators.readAll()).object().value("md5").toString().toLatin1());
    validators.close();
    Digest_Stream md5_so_far(Digest_Kind::Md5);
    const qint64 vouched = md5_so_far.restore_state(state);
    QVERIFY2(vouched >= 32 << 20 && vouched <= cut, qPrintable(QString::number(vouched)));
    md5_so_far.add(body.constData() + vouched, body.size() - vouched);
    QCOMPARE(md5_so_far.hex(), Sandbox::md5(body));

    QFile kept(part);
    QVERIFY(kept.open(QIODevice::ReadWrite));
    QVERIFY(kept.write("changed") == 7);
    kept.close();
    QByteArray changed = body;
    changed.replace(0, 7, "changed");

    Partial_Sink second(part, url);
    if (!sha256)
        second.skip_sha256();
    QVERIFY(second.open());
    QCOMPARE(second.resume_from(), qint64(cut));
    QVERIFY(feed(second, body, cut, body.size()));
    QVERIFY(second.commit());
    if (sha256) {
        // The MD5 went on from the state; the SHA-256 tells the bytes are not the file's.
        QCOMPARE(second.md5(), Sandbox::md5(body));
        QCOMPARE(second.sha256(), bytes_digest_hex(changed, Digest_Kind::Sha256));
    } else {
        QCOMPARE(second.md5(), Sandbox::md5(changed));
    }
}

void Tst_Local_State::validators_whole_after_a_kill()
{
#ifndef Q_OS_LINUX
    QSKIP("a process killed at an arbitrary point is made with fork");
#else
    // A partial file's validators are written again with every MD5 state, so a run killed at an
    // arbitrary point is often killed while it writes them. Whatever the point, what it leaves
    // must still name the validator: an empty or cut file would have the next run fetch the
    // whole file again. A child writes them over and over and is killed after a random while.
    QTemporaryDir dir;
    const QString part = dir.path() + "/file.part", url = "http://127.0.0.1:1/file";
    for (int round = 0; round < 40; ++round) {
        int ready[2];
        QVERIFY(::pipe(ready) == 0);
        const pid_t child = ::fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            ::close(ready[0]);
            Partial_Sink sink(part, url);
            if (!sink.open())
                ::_exit(1);
            sink.keep_validator("\"v1\"", 64 << 20);
            if (::write(ready[1], "r", 1) != 1)
                ::_exit(1);
            for (;;)
                sink.keep_validator("\"v1\"", 64 << 20);
        }
        ::close(ready[1]);
        pollfd wait_for{ready[0], POLLIN, 0};
        char byte = 0;
        const bool started = ::poll(&wait_for, 1, 10000) == 1 && ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
        if (started)
            QThread::usleep(QRandomGenerator::global()->bounded(2000));
        ::kill(child, SIGKILL);
        int status = 0;
        QVERIFY(::waitpid(child, &status, 0) == child);
        QVERIFY2(started, "the child wrote no validators");
        QFile validators(Partial_Sink::validators_path(part));
        QVERIFY(validators.open(QIODevice::ReadOnly));
        const QJsonObject kept = QJsonDocument::fromJson(validators.readAll()).object();
        QCOMPARE(kept.value("validator").toString(), QString("\"v1\""));
        QCOMPARE(kept.value("url").toString(), url);
    }
#endif
}

void Tst_Local_State::decoders_stop_at_the_file_size()
{
    // A compressed file or a patch that would make far more than the 400 bytes its file has.
    QTemporaryDir dir;
    const QByteArray huge(32 << 20, 'z');
    QByteArray bomb(int(ZSTD_compressBound(size_t(huge.size()))), Qt::Uninitialized);
    bomb.resize(int(ZSTD_compress(bomb.data(), size_t(bomb.size()), huge.constData(), size_t(huge.size()), 3)));
    QVERIFY(bomb.size() < 64 * 1024);

    Zstd_Sink compressed(dir.path() + "/compressed.new", 400);
    QVERIFY(compressed.open());
    Result decoded = compressed.write(bomb.constData(), bomb.size());
    if (decoded)
        decoded = compressed.commit();
    QVERIFY2(!decoded && decoded.error().contains("400"), qPrintable(decoded.error()));
    QVERIFY(compressed.bytes_written() <= 400);
    compressed.discard();
    QVERIFY(!QFile::exists(dir.path() + "/compressed.new"));

    write_file(dir.path() + "/installed", "the installed copy");
    Patch_Sink patch(dir.path() + "/patched.new", dir.path() + "/installed", Manifest::patch_file_limit, 400);
    QVERIFY(patch.open());
    QVERIFY(patch.write(bomb.constData(), bomb.size()));
    QVERIFY(!patch.commit());
    QVERIFY(QFileInfo(dir.path() + "/patched.new").size() <= 400);
}

void Tst_Local_State::full_disk_data()
{
    QTest::addColumn<QString>("mount");
    QTest::addColumn<QString>("size");
    QTest::addColumn<bool>("sizes");
    QTest::addColumn<QString>("expected");
    // The manifest's sizes tell before anything travels that the file cannot be staged.
    QTest::newRow("not enough room, told first") << "TEMP/Update" << "64k" << true << "Not enough free space on ";
    // Without sizes the disk fills up during the transfer: what was staged goes again.
    QTest::newRow("full during the transfer") << "TEMP/Update" << "64k" << false
                                              << "The files fetched for the update were removed: ";
    // The manifest itself cannot be written whole: no short copy is taken for it.
    QTest::newRow("no room for the manifest") << "TEMP" << "4k" << true << "Download failed: ";
}

void Tst_Local_State::full_disk()
{
#ifdef Q_OS_LINUX
    if (::geteuid() != 0)
        QSKIP("mounting a small tmpfs needs root");
    QFETCH(QString, mount);
    QFETCH(QString, size);
    QFETCH(bool, sizes);
    QFETCH(QString, expected);
    make_installation(sizes);
    // A file far larger than the room there is.
    release->add("/data/big.bin", QByteArray(1 << 20, 'b'));
    release->publish(box->product(), own_platform(), own_edition(2), nginx->base_url() + "/" + box->product());
    const QString point = box->root() + "/" + mount;
    QDir().mkpath(point);
    QVERIFY(::mount("tmpfs", QFile::encodeName(point).constData(), "tmpfs", 0,
                    ("size=" + size.toUtf8()).constData()) == 0);
    const auto before = Sandbox::installed(box->root());
    run_update();
    const QStringList staged = QDir(box->root() + "/TEMP/Update/files").entryList(QDir::Files);
    const QStringList downloaded = QDir(box->root() + "/TEMP/Download").entryList(QDir::Files);
    const bool nothing_fetched = run->run_record().file_list().isEmpty();
    run.reset(); // its lock lies on the mount
    ::umount2(QFile::encodeName(point).constData(), MNT_DETACH);
    qInfo().noquote() << probe->lines.mid(probe->lines.size() - 5).join('\n');
    QCOMPARE(probe->outcome, Run_Outcome::Failed);
    QVERIFY2(probe->has_starting(expected), qPrintable(probe->lines.join('\n')));
    QCOMPARE(Sandbox::installed(box->root()), before);
    if (expected.startsWith("Not enough"))
        QVERIFY(nothing_fetched && staged.isEmpty());
    if (expected.startsWith("The files fetched"))
        QVERIFY2(staged.isEmpty(), qPrintable(staged.join(' ')));
    if (mount == "TEMP") {
        QVERIFY2(probe->has_starting("Download failed: ") &&
                     probe->lines.filter("(the disk is full: ").size() == 1,
                 qPrintable(probe->lines.join('\n')));
        for (const QString &name : downloaded)
            QVERIFY2(!name.endsWith(".ini") && !name.endsWith(".sig"), qPrintable(name));
        // The lines could not be kept on the full disk: the log is written from memory, whole.
        QVERIFY(box->last_log().startsWith(QDate::currentDate().toString("yyyy-MM-dd")));
        QVERIFY(box->last_log().endsWith("The log is " + box->root() + "/log/" + box->logs().last() + "."));
        // Every line, once: none lost or doubled where the stream broke off.
        QStringList body;
        for (const QString &text : box->last_log().split('\n'))
            body << text.mid(QString("yyyy-MM-dd hh:mm:ss ").size());
        QCOMPARE(body, probe->lines);
    }
#else
    QSKIP("the tmpfs mount is Linux only");
#endif
}

void Tst_Local_State::folder_that_cannot_be_written()
{
    // An installation the user may not change: nothing is fetched, and the line says why.
    make_installation();
    const QString folder = box->root() + "/data";
    QDir().mkpath(folder);
#ifdef Q_OS_LINUX
    const bool mounted = ::geteuid() == 0;
    if (mounted)
        QVERIFY(::mount("tmpfs", QFile::encodeName(folder).constData(), "tmpfs", MS_RDONLY, "size=64k") == 0);
    else
        QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
#else
    QSKIP("read-only folders are tested on Linux");
#endif
    run_update();
#ifdef Q_OS_LINUX
    if (mounted)
        ::umount2(QFile::encodeName(folder).constData(), MNT_DETACH);
    else
        QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
#endif
    QCOMPARE(probe->outcome, Run_Outcome::Failed);
    QVERIFY2(probe->has_starting("The updater cannot write to " + folder + " (") &&
                 probe->has_starting("The updater cannot write to ") &&
                 !probe->lines.filter(". Run it as a user who may change the installation.").isEmpty(),
             qPrintable(probe->lines.join('\n')));
    QVERIFY(run->run_record().file_list().isEmpty());
    QVERIFY(probe->lines.filter("download finished!").size() == 1); // the manifest only
}

QTEST_GUILESS_MAIN(Tst_Local_State)
#include "tst_local_state.moc"
