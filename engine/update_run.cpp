#include "engine/update_run.h"

#include "build_config.h"
#include "engine/manifest.h"
#include "engine/run_text.h"
#include "engine/signature.h"
#include "engine/staged_install.h"
#include "engine/transfer.h"
#include "engine/update_pass.h"
#include "support/ini_file.h"
#include "support/permission_tool.h"
#include "support/platform.h"
#include "support/digest.h"
#include "support/no_follow.h"
#include "support/settings.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>
#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QProcess>
#include <QSaveFile>
#include <QThread>
#include <QTimeZone>
#include <QTimer>

namespace {

bool has_web_scheme(const QString &url)
{
    const QString head = url.left(5).toLower();
    return head == "http:" || head == "https";
}

QJsonObject read_small_json(const QString &path)
{
    QFile file(path);
    if (!open_no_follow(file, QIODevice::ReadOnly))
        return QJsonObject();
    return QJsonDocument::fromJson(file.read(64 * 1024)).object();
}

QString outcome_name(Run_Outcome outcome)
{
    switch (outcome) {
    case Run_Outcome::Up_To_Date:
        return "up to date";
    case Run_Outcome::Update_Available:
        return "update available";
    case Run_Outcome::Updated:
        return "updated";
    case Run_Outcome::Refused:
        return "refused";
    case Run_Outcome::Failed:
        return "failed";
    case Run_Outcome::Stopped:
        return "stopped";
    case Run_Outcome::Busy:
        return "busy";
    }
    return QString();
}

} // namespace

Update_Run::Update_Run(const QString &root_path, QObject *parent)
    : QObject(parent), root(root_path), network(new QNetworkAccessManager(this)), windows_test(&::isWindows),
      transfer_timeout_ms(UPDATER_TRANSFER_TIMEOUT_MS), floor_bytes_per_s(UPDATER_SPEED_FLOOR_BYTES_PER_S),
      floor_window_ms(UPDATER_SPEED_FLOOR_WINDOW_S * 1000), update_ini_path(root_path + "/Config/update.ini"),
      application_dir(QCoreApplication::applicationDirPath()), log(root_path + "/TEMP"),
      record(root_path + "/TEMP/runs")
{
    // Users behind company proxies must be able to update.
    QNetworkProxyFactory::setUseSystemConfiguration(true);
}

Update_Run::~Update_Run()
{
    pass.reset();
}

// One line per progress notification, the percentage as QString::number writes a double: an
// unknown total (-1) gives a negative number, a total of 0 gives nan or inf.
QString Update_Run::progress_line(qint64 received, qint64 total)
{
    const double percent = double(received) / double(total) * 100.0;
    return "downloaded " + QString::number(received) + " bytes " + QString::number(percent, 'g', 6) + " %";
}

void Update_Run::set_platform_test(bool (*test)())
{
    windows_test = test;
}

void Update_Run::set_speed_floor(qint64 bytes_per_s, int window_ms)
{
    floor_bytes_per_s = bytes_per_s;
    floor_window_ms = window_ms;
}

void Update_Run::say(const QString &text)
{
    log.add(stamp(text));
    // Handed on once per turn of the event loop rather than once per line.
    if (!log_flush_due) {
        log_flush_due = true;
        QTimer::singleShot(0, this, [this] {
            log_flush_due = false;
            log.flush();
            flush_lines();
        });
    }
    pending_lines.append(text);
    emit line(text);
}

void Update_Run::flush_lines()
{
    if (pending_lines.isEmpty())
        return;
    const QStringList batch = pending_lines;
    pending_lines.clear();
    emit lines(batch);
}

void Update_Run::note(const QString &text)
{
    record.note(stamp(text));
}

void Update_Run::clear_unreadable_lock(const QString &lock_path)
{
    const Path_Kind kind = path_kind(lock_path);
    if (kind == Path_Kind::Missing || kind == Path_Kind::File) {
        if (kind == Path_Kind::Missing)
            return;
        // A lock names the process that holds it. One that names none was left by an updater
        // that died between creating and writing it; it would keep every later run out. An
        // updater that is creating its lock right now has written it a moment later.
        qint64 pid = 0;
        QString host, application;
        for (int look = 0; look < 3; ++look) {
            if (QLockFile(lock_path).getLockInfo(&pid, &host, &application))
                return;
            QThread::msleep(100);
        }
    }
    if (remove_no_follow(lock_path))
        say(Run_Text::tr("A lock left by an updater that did not finish was removed: %1").arg(lock_path));
}

bool Update_Run::take_lock()
{
    make_own_dir(root + "/TEMP");
    clear_unreadable_lock(root + "/TEMP/update.lock");
    lock = std::make_unique<QLockFile>(root + "/TEMP/update.lock");
    // Only a live updater holds the lock; one left by a process that died is taken over.
    lock->setStaleLockTime(0);
    if (lock->tryLock(0))
        return true;
    if (lock->error() == QLockFile::LockFailedError)
        say(Run_Text::tr(
            "Another updater is already updating this installation. This one changes nothing and ends."));
    else
        say(Run_Text::tr("The installation cannot be locked for the update: %1 cannot be written.")
                .arg(root + "/TEMP/update.lock"));
    const bool busy = lock->error() == QLockFile::LockFailedError;
    lock.reset();
    end_run(busy ? Run_Outcome::Busy : Run_Outcome::Failed,
            Run_Text::tr("the installation is not free to update"));
    return false;
}

void Update_Run::start_log()
{
    log_due = true;
    QString error;
    const QString rescued = Run_Log::rescue(root + "/TEMP", log_dir_for(application_dir, update_ini_path), &error);
    if (!rescued.isEmpty())
        say(Run_Text::tr("The log of an earlier run that ended before saving it was kept as %1.").arg(rescued));
    else if (!error.isEmpty())
        note(Run_Text::tr("The log of an earlier run could not be kept: %1").arg(error));
    if (!log.open(&error))
        note(Run_Text::tr("The lines of this run cannot be kept until the log is saved: %1").arg(error));
}

void Update_Run::recover_interrupted_install()
{
    const auto recovery = Staged_Install::recover(root + "/TEMP/Update", root, native_replace_strategy());
    if (recovery.way == Staged_Install::Recovery::Way::Nothing)
        return;
    recovered = true;
    switch (recovery.way) {
    case Staged_Install::Recovery::Way::Nothing:
        return;
    case Staged_Install::Recovery::Way::Forward:
        // The permission step was part of the install.
        if (!is_windows())
            Update_Pass::grant_execute_permissions(root, [](const QString &, bool) {});
        say(Run_Text::tr("An interrupted update was completed: %1 files installed.")
                .arg(recovery.targets.size()));
        break;
    case Staged_Install::Recovery::Way::Back:
        say(Run_Text::tr("An interrupted update was undone: %1 files restored.")
                .arg(recovery.targets.size()));
        break;
    case Staged_Install::Recovery::Way::Unusable:
        if (recovery.refusal.isEmpty())
            say(Run_Text::tr(
                "An interrupted update left a journal that cannot be read; every file is checked again."));
        else
            say(Run_Text::tr("An interrupted update left a journal that is not followed (%1); every file is "
                             "checked again.")
                    .arg(recovery.refusal));
        break;
    }
    if (!recovery.error.isEmpty())
        say(Run_Text::tr("Not everything could be recovered: %1").arg(recovery.error));
}

void Update_Run::describe_installation()
{
    Ini_File ini_file;
    const QDateTime now = QDateTime::currentDateTime();
    record.set("updater_version", UPDATER_VERSION);
    record.set("product", ini_file.value(update_ini_path, "Current", "Name"));
    record.set("installed_edition", ini_file.value(update_ini_path, "Current", "Edition"));
    record.set("team_web", team_web_of(update_ini_path));
    record.set("signed", !ini_file.value(update_ini_path, "Current", "PublicKey").trimmed().isEmpty());
    record.set("time_zone", now.timeZoneAbbreviation() + " (UTC" +
                                now.timeZone().displayName(now, QTimeZone::OffsetName).remove("UTC") + ")");
    record.set("started", now.toString(Qt::ISODate));
    record.set("repair", repair);
    record.set("check_only", check_only);
}

QString Update_Run::planned_log_path() const
{
    return log_dir_for(application_dir, update_ini_path) + "/" +
           Run_Log::file_name_for(QDateTime::currentDateTime());
}

void Update_Run::save_log(const QString &path)
{
    QString error;
    flush_lines(); // a window writes its pane: every line must be in it
    log.flush();
    const bool saved = log_writer ? log_writer(path, &error) : log.save_as(path, &error);
    log.discard();
    if (saved)
        saved_log = path;
    else
        say(Run_Text::tr("The log could not be written to %1: %2").arg(path, error));
}

QString Update_Run::summary_line() const
{
    const QString seconds = QString::number(clock.isValid() ? clock.elapsed() / 1000.0 : 0.0, 'f', 1);
    switch (result) {
    case Run_Outcome::Updated:
        if (repair && edition == web_edition)
            return Run_Text::tr(
                       "Summary: edition %1 repaired, %2 files replaced, %3 bytes fetched, %4 s, main "
                       "program started: %5.")
                .arg(edition)
                .arg(files_replaced)
                .arg(bytes_fetched)
                .arg(seconds, main_started ? Run_Text::tr("yes") : Run_Text::tr("no"));
        return Run_Text::tr(
                   "Summary: edition %1 updated to %2, %3 files replaced, %4 bytes fetched, %5 s, main "
                   "program started: %6.")
            .arg(edition, web_edition)
            .arg(files_replaced)
            .arg(bytes_fetched)
            .arg(seconds, main_started ? Run_Text::tr("yes") : Run_Text::tr("no"));
    case Run_Outcome::Up_To_Date:
        return Run_Text::tr("Summary: edition %1 is current, nothing replaced, %2 bytes fetched, %3 s.")
            .arg(edition)
            .arg(bytes_fetched)
            .arg(seconds);
    default:
        return Run_Text::tr(
                   "Summary: edition %1 stays installed, nothing replaced (%2), %3 bytes fetched, %4 s.")
            .arg(edition, reason)
            .arg(bytes_fetched)
            .arg(seconds);
    }
}

void Update_Run::write_record()
{
    record.set("ended", QDateTime::currentDateTime().toString(Qt::ISODate));
    record.set("outcome", outcome_name(result));
    record.set("reason", reason);
    record.set("old_edition", edition);
    record.set("new_edition", web_edition);
    record.set("files_replaced", files_replaced);
    record.set("bytes_fetched", double(bytes_fetched));
    record.set("seconds", clock.isValid() ? clock.elapsed() / 1000.0 : 0.0);
    record.set("main_program_started", main_started);
    record.set("manifest_not_modified", manifest_not_modified);
    record.set("files_digested", files_digested());
    record.set("log", saved_log);
    record.set("summary", summary_line());
    // A run with no working area of its own (a busy or check-only run before anything) still
    // leaves its record: the folder is the updater's.
    record_file = record.write();
}

void Update_Run::chain_steps()
{
    connect(this, &Update_Run::web_ini_fetched, this, &Update_Run::verdict);
    connect(this, &Update_Run::update_due, this, &Update_Run::open_pass);
    connect(this, &Update_Run::restart_due, this, &Update_Run::hand_back);
}

void Update_Run::end_run(Run_Outcome outcome, const QString &why, Ending ending)
{
    if (done)
        return;
    done = true;
    result = outcome;
    reason = why;
    // Whatever went wrong, the user learns that the suite still works, and where to read more.
    const bool unchanged = outcome == Run_Outcome::Failed || outcome == Run_Outcome::Refused ||
                           outcome == Run_Outcome::Stopped || outcome == Run_Outcome::Busy;
    if (ending == Ending::Reported && unchanged) {
        if (log_due) {
            const QString path = planned_log_path();
            say(Run_Text::tr("The suite was not changed and can be used as before. The log is %1.").arg(path));
            save_log(path);
        } else {
            say(Run_Text::tr("The suite was not changed and can be used as before."));
        }
    } else if (recovered && saved_log.isEmpty()) {
        // The recovery changed the installation: it is kept on record whatever the run did next.
        save_log(planned_log_path());
    }
    flush_lines();
    log.discard();
    write_record();
    emit finished(outcome, why);
}

QString Update_Run::wrong_manifest_message(bool encrypted) const
{
    return Run_Text::tr("The web ini file is wrong, please contact %1, %2")
        .arg(QStringLiteral(UPDATER_VENDOR_NAME), vendor_site_address(encrypted));
}

void Update_Run::check(const QString &check_local, const QString &prefix)
{
    clock.start();
    describe_installation();
    say(QString());
    say("[AutoCheck]");
    say(Run_Text::tr("Ready to prepare..."));
    if (!check_only) {
        if (!take_lock())
            return;
        start_log();
        // Before anything is read: an install cut short must not pass for the new edition.
        recover_interrupted_install();
    }
    if (!QFile::exists(check_local)) {
        say(Run_Text::tr("No valid ini file at:"));
        say(check_local);
        end_run(Run_Outcome::Failed, Run_Text::tr("No valid ini file at:") + " " + check_local, Ending::Quiet);
        return;
    }

    Ini_File ini_file;
    name = ini_file.value(check_local, "Current", "Name");
    edition = ini_file.value(check_local, "Current", "Edition");
    const bool windows = is_windows();
    const QString letter = edition.left(1);

    QString platform;
    if (letter == "W")
        say(Run_Text::tr("Current environment is [Winodows] NT."));
    if (letter == "L") {
        say(Run_Text::tr("Current environment is [Linux]."));
        if (!windows)
            platform = "linux";
    } else if (letter == "W" && windows) {
        platform = "win";
    }
    if (platform.isEmpty()) {
        say(Run_Text::tr("Current environment is not suitable to ini file."));
        end_run(Run_Outcome::Failed, Run_Text::tr("Current environment is not suitable to ini file."),
                Ending::Quiet);
        return;
    }

    platform_word = platform;
    manifest_name = "inf_" + name + "_" + platform + ".ini";
    const QString url = prefix + "_" + name + "_" + platform + ".ini";
    manifest_source = url;
    say(Run_Text::tr("The web ini file is linked to: ") + url);
    say(Run_Text::tr("Download web ini start..."));
    fetch_web_ini(url, root + "/TEMP/Download", -1);
}

void Update_Run::fetch(const QString &url, const QString &dir)
{
    if (!has_web_scheme(url)) {
        say(Run_Text::tr("Unvalid url style! (should be http or https)"));
        return;
    }
    start_transfer(url, dir, Fetch_Kind::Plain, [this](const QString &text) { say(text); });
}

void Update_Run::fetch_web_ini(const QString &url, const QString &dir, int code)
{
    say(QString());
    say("[Download-Ini]");
    if (!has_web_scheme(url)) {
        say(Run_Text::tr("Unvalid url style! (should be http or https)"));
        end_run(Run_Outcome::Failed, Run_Text::tr("Unvalid url style! (should be http or https)"), Ending::Quiet);
        return;
    }
    request_web_ini(url, dir, code);
}

void Update_Run::request_web_ini(const QString &url, const QString &dir, int code)
{
    // The copy kept from the last check is asked for only if it changed since, and only while it
    // is still the copy the server sent then.
    const QString target =
        (dir.endsWith('/') ? dir : dir + "/") + Manifest::url_file_name(QUrl(url, QUrl::TolerantMode));
    Validators validators;
    const QJsonObject kept = read_small_json(target + ".validators");
    if (!refetching && !kept.isEmpty() && kept.value("url").toString() == url &&
        path_kind(target) == Path_Kind::File && QFileInfo(target).size() == kept.value("size").toDouble(-1) &&
        file_digest_hex(target) == kept.value("md5").toString()) {
        validators.etag = kept.value("etag").toString().toLatin1();
        validators.last_modified = kept.value("last_modified").toString().toLatin1();
    }
    Transfer *transfer = start_transfer(url, dir, Fetch_Kind::Web_Ini, [this](const QString &text) { say(text); },
                                        validators);
    if (!transfer) {
        end_run(Run_Outcome::Failed, Run_Text::tr("The web ini cannot be downloaded."),
                QDir(dir).exists() ? Ending::Reported : Ending::Quiet);
        return;
    }
    connect(transfer, &Transfer::completed, this,
            [this, transfer, code] { web_ini_arrived(transfer, code); });
}

void Update_Run::fetch_pass_file(const QString &url, const QString &dir, int entry, int total)
{
    current_entry = entry;
    entry_total = total;
    if (pass)
        pass->fetch(url, dir, entry, total);
    else
        start_transfer(url, dir, Fetch_Kind::Pass_File, [this](const QString &text) { say(text); });
}

Transfer *Update_Run::start_transfer(const QString &url, const QString &dir_text, Fetch_Kind kind,
                                     const Report &report, const Validators &validators)
{
    const QUrl source(url, QUrl::TolerantMode);
    last_dir = dir_text;
    const QString dir = dir_text.endsWith('/') ? dir_text : dir_text + "/";

    const QString file_name = Manifest::url_file_name(source);
    if (file_name.isEmpty()) {
        report(Run_Text::tr("The URL names no file to store: %1").arg(url));
        return nullptr;
    }

    // The working area is the updater's: a link standing for one of its folders is not followed.
    if (dir.startsWith(root + "/TEMP/"))
        make_own_dir(dir.chopped(1));
    else
        QDir().mkpath(dir);
    if (!QDir(dir).exists()) {
        if (kind == Fetch_Kind::Web_Ini)
            report(Run_Text::tr("Temp dir to get the downloaded files is not existing at: ") + dir);
        else if (kind == Fetch_Kind::Pass_File)
            report(Run_Text::tr("The directory cannot be created: %1").arg(dir));
        return nullptr;
    }

    Transfer::Limits limits = transfer_limits();
    if (kind == Fetch_Kind::Web_Ini)
        limits.max_bytes = UPDATER_MANIFEST_MAX_BYTES;
    else if (kind == Fetch_Kind::Signature)
        limits.max_bytes = 4096;
    limits.if_none_match = validators.etag;
    limits.if_modified_since = validators.last_modified;
    return launch(source, std::make_unique<Atomic_Sink>(dir + file_name), limits, report,
                  kind != Fetch_Kind::Signature);
}

Transfer::Limits Update_Run::transfer_limits() const
{
    Transfer::Limits limits;
    limits.idle_timeout_ms = transfer_timeout_ms;
    limits.max_redirects = UPDATER_MAX_REDIRECTS;
    limits.floor_bytes_per_s = floor_bytes_per_s;
    limits.floor_window_ms = floor_window_ms;
    return limits;
}

int Update_Run::parallel_transfers() const
{
    bool ok = false;
    const int configured = Ini_File().value(update_ini_path, "Current", "Parallel").toInt(&ok);
    return ok && configured > 0 ? qMin(configured, 32) : UPDATER_PARALLEL_TRANSFERS;
}

Transfer *Update_Run::launch(const QUrl &source, std::unique_ptr<Transfer_Sink> sink,
                             const Transfer::Limits &limits, const Report &report, bool for_view,
                             const QString &shown_name)
{
    auto *transfer = new Transfer(network, source, std::move(sink), limits, this);
    if (!transfer->start()) {
        report(Run_Text::tr("Download failed: %1 (%2)").arg(source.toString(), transfer->error_text()));
        transfer->deleteLater();
        return nullptr;
    }
    if (for_view)
        current = transfer;
    connect(transfer, &Transfer::progress, this, [this, report, for_view](qint64 received, qint64 total) {
        if (for_view)
            emit file_progress(received, total);
        report(progress_line(received, total));
    });
    // Connected before any continuation, so the transfer's own lines come first.
    connect(transfer, &Transfer::completed, this, [this, transfer, report, for_view, shown_name] {
        report_finish(transfer, report, for_view, shown_name);
    });
    if (for_view)
        emit transfer_started();
    return transfer;
}

void Update_Run::report_finish(Transfer *transfer, const Report &report, bool for_view,
                               const QString &shown_name)
{
    bytes_fetched += transfer->bytes_received();
    if (for_view)
        emit transfer_ended();
    const QString file_name = shown_name.isEmpty() ? transfer->url().fileName(QUrl::FullyDecoded) : shown_name;
    if (transfer->succeeded()) {
        report(file_name + " download finished!");
        report(transfer->stored_md5());
    } else {
        report(
            Run_Text::tr("Download failed: %1 (%2)").arg(transfer->url().toString(), transfer->error_text()));
    }
    if (current == transfer)
        current = nullptr;
    transfer->deleteLater();
}

void Update_Run::web_ini_arrived(Transfer *transfer, int code)
{
    if (stopping)
        return;
    // The check stops on a failed download: no verdict on a stale or missing web ini.
    if (!transfer->succeeded()) {
        end_run(
            Run_Outcome::Failed,
            Run_Text::tr("Download failed: %1 (%2)").arg(transfer->url().toString(), transfer->error_text()));
        return;
    }
    const QString validators_path = transfer->target_path() + ".validators";
    if (transfer->unchanged()) {
        const QJsonObject kept = read_small_json(validators_path);
        if (kept.value("md5").toString() != transfer->stored_md5() && !refetching) {
            // The kept copy changed while the server vouched for it: it is fetched again, whole.
            remove_no_follow(validators_path);
            note(Run_Text::tr("The kept copy of the web ini has changed; it is fetched again."));
            refetching = true;
            request_web_ini(transfer->url().toString(), QFileInfo(transfer->target_path()).path(), code);
            return;
        }
        manifest_not_modified = true;
        note(Run_Text::tr("The web ini has not changed since it was last fetched."));
    } else if (!transfer->etag().isEmpty() || !transfer->last_modified().isEmpty()) {
        const QJsonObject kept{{"url", transfer->url().toString()},
                               {"etag", QString::fromLatin1(transfer->etag())},
                               {"last_modified", QString::fromLatin1(transfer->last_modified())},
                               {"md5", transfer->stored_md5()},
                               {"size", double(transfer->bytes_written())}};
        const QByteArray text = QJsonDocument(kept).toJson(QJsonDocument::Compact);
        const QString written = validators_path + ".new";
        QFile out(written);
        if (open_no_follow(out, QIODevice::WriteOnly) && out.write(text) == text.size() && out.flush()) {
            out.close();
            rename_own_file(written, validators_path);
        } else {
            out.close();
            remove_no_follow(written);
            remove_no_follow(validators_path);
        }
    } else {
        remove_no_follow(validators_path);
    }
    if (code != -1) {
        flush_lines();
        emit web_ini_fetched(code);
        return;
    }
    const QString keys = Ini_File().value(update_ini_path, "Current", "PublicKey").trimmed();
    if (keys.isEmpty()) {
        note(Run_Text::tr(
            "The web ini is not signed: no public key is configured, so its origin is not checked."));
        flush_lines();
        emit web_ini_fetched(-1);
        return;
    }
    // The signature's own transfer is not one of the window's lines: its verdict is.
    Transfer *signature_transfer = start_transfer(manifest_source + ".sig", root + "/TEMP/Download",
                                                  Fetch_Kind::Signature, [this](const QString &text) { note(text); });
    if (!signature_transfer) {
        refuse({Run_Text::tr("The web ini is refused: its signature cannot be downloaded.")});
        return;
    }
    connect(signature_transfer, &Transfer::completed, this,
            [this, signature_transfer] { check_signature(signature_transfer); });
}

void Update_Run::check_signature(Transfer *signature_transfer)
{
    if (stopping)
        return;
    const QString refusal = signature_refusal(signature_transfer);
    if (!refusal.isEmpty()) {
        refuse({refusal});
        return;
    }
    say(Run_Text::tr("The web ini signature is valid."));
    flush_lines();
    emit web_ini_fetched(-1);
}

QString Update_Run::signature_refusal(Transfer *signature_transfer) const
{
    if (!signature_transfer->succeeded())
        return Run_Text::tr("The web ini is refused: its signature is missing.");
    Ini_File ini_file;
    const QString keys = ini_file.value(update_ini_path, "Current", "PublicKey");
    const qint64 installed_serial = ini_file.value(update_ini_path, "Current", "Serial").toLongLong();
    return signature::manifest_refusal(root + "/TEMP/Download/" + manifest_name,
                                       signature_transfer->target_path(), keys.split(' ', Qt::SkipEmptyParts),
                                       installed_serial);
}

void Update_Run::refuse(const QStringList &lines)
{
    for (const QString &text : lines)
        say(text);
    end_run(Run_Outcome::Refused, lines.join(' '));
}

void Update_Run::verdict(int code)
{
    if (code != -1)
        return;
    say(Run_Text::tr("Download web ini finish."));
    say(Run_Text::tr("Check the web ini..."));
    manifest_path = root + "/TEMP/Download/" + manifest_name;
    say(Run_Text::tr("Target ini path:  ") + manifest_path);

    pass.reset();
    manifest.reset();
    // The edition first: when it is the installed one, the rest of the manifest is not needed.
    web_edition = Manifest::current_section(manifest_path).value("Current", "Edition");
    if (web_edition == edition && !repair) {
        say(Run_Text::tr("The current version is the lastest."));
        end_run(Run_Outcome::Up_To_Date, QString(), Ending::Quiet);
        return;
    }
    if (repair)
        say(Run_Text::tr("Repair: every file is compared with the published edition %1.").arg(web_edition));
    if (web_edition.size() != 5) {
        say(wrong_manifest_message(true));
        say(web_edition);
        say(QString::number(web_edition.size()));
        end_run(Run_Outcome::Refused, wrong_manifest_message(true), Ending::Quiet);
        return;
    }

    // The manifest is outside input: nothing is downloaded or changed unless all of it is usable,
    // and was published for this product and platform.
    manifest = std::make_unique<Manifest>(manifest_path);
    Manifest::Problem problem = manifest->check();
    if (problem.ok())
        problem = manifest->binding_problem(name, platform_word);
    if (!problem.ok()) {
        manifest.reset();
        refuse({wrong_manifest_message(true), problem.key + ": " + problem.reason});
        return;
    }
    if (check_only) {
        end_run(Run_Outcome::Update_Available, QString(), Ending::Quiet);
        return;
    }
    pass = std::make_unique<Update_Pass>(*this, *manifest);
    say(Run_Text::tr("Ready to update..."));
    flush_lines();
    emit update_due(manifest_path);
}

void Update_Run::open_pass(const QString &filepath)
{
    say(QString());
    say("[Main-Update-Prepare]");
    say(Run_Text::tr("Update start..."));
    if (!QFile::exists(filepath)) {
        pass.reset();
        manifest.reset();
        say(wrong_manifest_message(false));
        end_run(Run_Outcome::Refused, wrong_manifest_message(false), Ending::Quiet);
        return;
    }
    // The verdict has read and checked this manifest already, unless the pass was started directly.
    if (!pass || pass->manifest().path() != filepath) {
        pass.reset();
        manifest = std::make_unique<Manifest>(filepath);
        const Manifest::Problem problem = manifest->check();
        if (!problem.ok()) {
            manifest.reset();
            say(wrong_manifest_message(false));
            say(problem.key + ": " + problem.reason);
            end_run(Run_Outcome::Refused, problem.key + ": " + problem.reason);
            return;
        }
        manifest_path = filepath;
        pass = std::make_unique<Update_Pass>(*this, *manifest);
    }
    if (!pass->start_staging())
        return;

    entry_total = manifest->count();
    say(Run_Text::tr("Update file check...start at (current/total): ") + QString::number(current_entry) + "/" +
        QString::number(entry_total));
    step(current_entry, entry_total);
}

int Update_Run::files_digested() const
{
    return pass ? pass->files_digested() : 0;
}

void Update_Run::step(int entry, int total)
{
    if (pass && !pass->has_stopped())
        pass->step(entry, total);
}

void Update_Run::close_pass()
{
    if (pass && !pass->has_stopped())
        pass->conclude();
}

void Update_Run::hand_back(const QString &program_path)
{
    log.flush();
    say(Run_Text::tr("Ready to start the main program..."));
    say(program_path);
    hand_back_done = false;
    if (!QFile(program_path).exists()) {
        flush_lines();
        emit main_program_missing(program_path);
        return;
    }
    if (is_windows()) {
        say("To start " + program_path);
    } else {
        // The program and its companion start script, whichever of the two the manifest names. Only
        // the file name says which: a ".sh" in a folder's name is no script's.
        const QFileInfo program(program_path);
        const bool is_script = program.fileName().contains(".sh");
        const QString bare = is_script ? program.path() + "/" + program.fileName().remove(".sh") : program_path;
        const QString script = is_script ? program_path : program_path + ".sh";
        Permission_Tool tool;
        for (const QString &target : {bare, script})
            if (target.startsWith(root + "/"))
                tool.grant_permission(target);
    }
    if (!start_main_program) {
        hand_back_done = true;
        return;
    }
    QProcess process;
    process.setWorkingDirectory(root);
    process.setProgram(program_path);
    if (!process.startDetached(nullptr)) {
        say(Run_Text::tr("The main program could not be started: %1 (%2)")
                .arg(program_path, process.errorString()));
        return;
    }
    main_started = true;
    hand_back_done = true;
    flush_lines();
    emit main_program_started(program_path);
}

void Update_Run::stop()
{
    if (done || stopping || installing)
        return;
    // Whatever the aborted transfers report from here on is not acted upon.
    stopping = true;
    if (pass)
        pass->abandon();
    for (Transfer *transfer : findChildren<Transfer *>(QString(), Qt::FindDirectChildrenOnly))
        if (!transfer->is_finished())
            transfer->abort(Run_Text::tr("stopped"));
    say(Run_Text::tr("Update stopped by the user. The installation was not changed."));
    end_run(Run_Outcome::Stopped,
            Run_Text::tr("Update stopped by the user. The installation was not changed."));
}
