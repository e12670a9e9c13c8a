#include "engine/update_run.h"

#include "build_config.h"
#include "engine/atomic_sink.h"
#include "engine/digest_cache.h"
#include "engine/hand_back.h"
#include "engine/manifest.h"
#include "engine/permission_step.h"
#include "engine/previous_edition.h"
#include "engine/roll_back.h"
#include "engine/rollout.h"
#include "engine/run_text.h"
#include "engine/transfer_pool.h"
#include "engine/update_pass.h"
#include "support/ini_file.h"
#include "support/no_follow.h"
#include "support/platform.h"
#include "support/settings.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QMetaMethod>
#include <QThread>
#include <QTimeZone>
#include <QTimer>

namespace {

bool has_web_scheme(const QString &url)
{
    const QString head = url.left(5).toLower();
    return head == "http:" || head == "https";
}

// These words go into the run's record and bypass Run_Text::tr, so they stay the same whatever
// language the lines are shown in.
QString outcome_name(Run_Outcome outcome)
{
    switch (outcome) {
    case Run_Outcome::Up_To_Date:
        return "up to date";
    case Run_Outcome::Update_Available:
        return "update available";
    case Run_Outcome::Held_Back:
        return "held back";
    case Run_Outcome::Rolled_Back:
        return "rolled back";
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

// The application directory is asked for here, so a QCoreApplication must exist before a run is
// made. The platform test starts as the real one and can be replaced through set_platform_test().
Update_Run::Update_Run(const QString &root_path, QObject *parent)
    : QObject(parent), root(root_path), update_ini_path(root_path + "/Config/update.ini"),
      application_dir(QCoreApplication::applicationDirPath()), windows_test(&::isWindows),
      pool(new Transfer_Pool(this)), log(root_path + "/TEMP"), record(root_path + "/TEMP/runs")
{
}

Update_Run::~Update_Run()
{
    // The pass holds references to the pool and the manifest, so it goes while both still exist.
    pass.reset();
    // Called only for its join: destroying a std::thread that is still joinable terminates the
    // program. The cache it returns is dropped.
    loaded_cache();
}

// Reads the digest cache on its own thread while the run goes on with checking the manifest.
// make_pass() collects it through loaded_cache().
void Update_Run::load_cache_ahead()
{
    // An earlier loader is joined first, because assigning to a joinable std::thread terminates
    // the program.
    loaded_cache();
    cache_ahead = std::make_shared<Digest_Cache>(root, Digest_Cache::path_in(root));
    // The lambda holds its own share of the cache, so the object lives until load() returns,
    // whatever happens to the member.
    cache_loader = std::thread([cache = cache_ahead] { cache->load(); });
}

std::shared_ptr<Digest_Cache> Update_Run::loaded_cache()
{
    // The join is what makes the cache fit to hand over: until then the loader thread may still be
    // writing to it.
    if (cache_loader.joinable())
        cache_loader.join();
    // Moving empties the member, so a cache is given out once. A second call, or one without
    // load_cache_ahead() before it, returns null, which tells the pass to load the cache itself.
    return std::move(cache_ahead);
}

qint64 Update_Run::bytes_over_network() const
{
    return pool->bytes_received();
}

void Update_Run::set_platform_test(bool (*test)())
{
    windows_test = test;
}

void Update_Run::set_transfer_timeout(int milliseconds)
{
    pool->set_idle_timeout(milliseconds);
}

void Update_Run::set_speed_floor(qint64 bytes_per_s, int window_ms)
{
    pool->set_speed_floor(bytes_per_s, window_ms);
}

// Without these connections the stages still announce themselves, but none follows from another.
// Within one thread the slots run inside the emit, and roll_back() and pass_concluded() count on
// that: hand_back() is over before they save the log.
void Update_Run::chain_steps()
{
    connect(this, &Update_Run::web_ini_fetched, this, &Update_Run::verdict);
    connect(this, &Update_Run::update_due, this, &Update_Run::open_pass);
    connect(this, &Update_Run::restart_due, this, &Update_Run::hand_back);
}

void Update_Run::say(const QString &text)
{
    const QString &now = stamp.now();
    log.add(now, text);
    if (line_echo)
        line_echo(now, text);
    // Handed on once per turn of the event loop rather than once per line.
    if (!flush_due) {
        flush_due = true;
        QTimer::singleShot(0, this, [this] {
            flush_due = false;
            log.sync();
            hand_on_some_lines();
        });
    }
    // Gathered only for a listener (the window): a run without one says them line by line.
    if (lines_listened) {
        pending_lines.append(text);
        // A walk through thousands of unchanged files makes lines faster than the turns of the
        // event loop take them on: past a backlog a share goes at once, so few of them wait.
        if (pending_lines.size() >= max_waiting_lines)
            hand_on_share();
    }
    emit line(text);
}

void Update_Run::connectNotify(const QMetaMethod &signal)
{
    if (signal == QMetaMethod::fromSignal(&Update_Run::lines))
        lines_listened = true;
}

void Update_Run::disconnectNotify(const QMetaMethod &signal)
{
    // An invalid method: a disconnect of every signal at once.
    const QMetaMethod lines_signal = QMetaMethod::fromSignal(&Update_Run::lines);
    if (!signal.isValid() || signal == lines_signal)
        lines_listened = isSignalConnected(lines_signal);
}

// Takes the oldest lines, up to lines_per_turn of them, so the order is kept. They leave the
// backlog before the signal goes out, so a slot that calls say() adds to the remainder and nothing
// is sent twice.
void Update_Run::hand_on_share()
{
    const QStringList batch = pending_lines.mid(0, lines_per_turn);
    pending_lines.erase(pending_lines.begin(), pending_lines.begin() + batch.size());
    emit lines(batch);
}

// Empties the backlog over several turns. With two and a half times lines_per_turn waiting, the
// first two turns send a full share each and the third sends the remaining half through
// flush_lines().
void Update_Run::hand_on_some_lines()
{
    // Thousands of lines come out at once when a large file ahead of them arrives; laid out in one
    // go they would hold the window up, so a turn of the event loop takes a share of them.
    if (pending_lines.size() <= lines_per_turn) {
        flush_lines();
        return;
    }
    hand_on_share();
    // A slot of the batch just sent may have called say(), which arms the same timer; flush_due
    // keeps it to one at a time.
    if (!flush_due) {
        flush_due = true;
        QTimer::singleShot(0, this, [this] {
            flush_due = false;
            hand_on_some_lines();
        });
    }
}

// Hands on the whole backlog at once, for the points where listeners must have every line before
// the next thing happens, such as a saved log or a finished run. An empty backlog sends no signal.
void Update_Run::flush_lines()
{
    if (pending_lines.isEmpty())
        return;
    // The list is copied and cleared before the emit, so a slot that says something more, or
    // flushes again, does not send these lines a second time.
    const QStringList batch = pending_lines;
    pending_lines.clear();
    emit lines(batch);
}

// For the run's record alone: neither the log nor the listeners get this text.
void Update_Run::note(const QString &text)
{
    record.note(stamp(text));
}

namespace {

// Whether a lock's holder name is this program's: the lock gives its holder's file name, with or
// without ".exe" on Windows, whatever the application calls itself.
bool names_this_program(const QString &holder)
{
    // For a program file "updater.exe" the names compared are "updater.exe", "updater" and the
    // application's own name. The whole name must match, so "updater-old" does not.
    const QFileInfo self(QCoreApplication::applicationFilePath());
    for (const QString &name :
         {self.fileName(), self.completeBaseName(), QCoreApplication::applicationName()})
        if (holder.compare(name, file_name_case) == 0)
            return true;
    return false;
}

} // namespace

// Clears a lock file that would keep every run out, before take_lock() tries it. A lock that names
// this program is left alone here, whether its process lives or not: QLockFile judges that itself.
// A removal that fails is not reported here, as the attempt to lock then tells the outcome.
void Update_Run::clear_foreign_lock(const QString &lock_path)
{
    // Whatever is at the path but is no plain file, or is larger than the limit, skips the reading
    // below and goes straight to the removal at the end.
    const Path_Kind kind = path_kind(lock_path);
    if (kind == Path_Kind::Missing)
        return;
    // A lock is a few short lines. Its reader takes a line whole, however long, so a file far
    // larger than any lock would hold the run up (or exhaust memory) before it is found wanting.
    if (kind == Path_Kind::File && QFileInfo(lock_path).size() <= lock_size_limit) {
        // A lock names the process that holds it. One that names none was left by an updater
        // that died between creating and writing it; it would keep every later run out. An
        // updater that is creating its lock right now has written it a moment later.
        qint64 pid = 0;
        QString host, application;
        // Three looks with a pause of 100 ms after each give another updater about 300 ms to
        // finish writing its lock before a nameless one is removed.
        for (int look = 0; look < 3; ++look) {
            // This temporary QLockFile only reads the holder's details. It never takes the lock,
            // so its destruction leaves the file in place.
            if (QLockFile(lock_path).getLockInfo(&pid, &host, &application)) {
                // Only an updater takes this lock. One that names another program, alive or not,
                // was not written by one, and would keep every run out for as long as that
                // program lives.
                if (names_this_program(application) || !remove_no_follow(lock_path))
                    return;
                say(Run_Text::tr("A lock that names no updater was removed: %1").arg(lock_path));
                return;
            }
            QThread::msleep(100);
        }
    }
    if (remove_no_follow(lock_path))
        say(Run_Text::tr("A lock left by an updater that did not finish was removed: %1").arg(lock_path));
}

bool Update_Run::take_lock()
{
    // Without an installation root there is nothing to guard, and nothing to make there: the
    // settings check that follows ends the run as it ends one without settings.
    if (!QFileInfo(root).isDir())
        return true;
    make_own_dir(root + "/TEMP");
    clear_foreign_lock(root + "/TEMP/update.lock");
    lock = std::make_unique<QLockFile>(root + "/TEMP/update.lock");
    // Only a live updater holds the lock; one left by a process that died is taken over.
    lock->setStaleLockTime(0);
    if (lock->tryLock(0))
        return true;
    const bool busy = lock->error() == QLockFile::LockFailedError;
    if (busy)
        say(Run_Text::tr(
            "Another updater is already updating this installation. This one changes nothing and ends."));
    else
        say(Run_Text::tr("The installation cannot be locked for the update: %1 cannot be written.")
                .arg(root + "/TEMP/update.lock"));
    lock.reset();
    end_run(busy ? Run_Outcome::Busy : Run_Outcome::Failed,
            Run_Text::tr("the installation is not free to update"));
    return false;
}

// From here on end_run() saves a log, because log_due is set. The earlier run's log is rescued
// before this run's log begins, since both live in TEMP. Trouble with either is only noted, and
// the update goes on without it.
void Update_Run::start_log()
{
    log_due = true;
    QString rescued;
    const Result kept =
        Run_Log::rescue(root + "/TEMP", log_dir_for(application_dir, update_ini_path), &rescued);
    if (!rescued.isEmpty())
        say(Run_Text::tr("The log of an earlier run that ended before saving it was kept as %1.")
                .arg(rescued));
    else if (!kept)
        note(Run_Text::tr("The log of an earlier run could not be kept: %1").arg(kept.error()));
    const Result streaming = log.begin();
    if (!streaming)
        note(Run_Text::tr("The lines of this run cannot be kept until the log is saved: %1")
                 .arg(streaming.error()));
}

// Settles what an earlier run left half done: the install is carried through, undone, or found
// unusable. It must run under the lock and before the installed edition is read, since both
// directions change installed files.
void Update_Run::recover_interrupted_install()
{
    const auto recovery = Staged_Install::recover(root + "/TEMP/Update", root, native_replace_strategy());
    if (recovery.way == Staged_Install::Recovery::Way::Nothing)
        return;
    // Makes end_run() save a log even when the run then finds nothing to do.
    recovered = true;
    switch (recovery.way) {
    case Staged_Install::Recovery::Way::Nothing:
        return;
    case Staged_Install::Recovery::Way::Forward:
        // The permission step was part of the install.
        if (!is_windows())
            Permission_Step::run(root, [](const QString &, bool) {});
        // A journal that names a declined edition comes from a roll back; one without comes from
        // an ordinary update.
        if (recovery.declines.isEmpty()) {
            say(Run_Text::tr("An interrupted update was completed: %1 files installed.")
                    .arg(recovery.targets.size()));
            break;
        }
        // A roll back: the edition it left is not taken again, and what was kept is spent.
        Rollout::decline(root + "/TEMP", recovery.declines);
        Previous_Edition::forget(root + "/TEMP");
        say(Run_Text::tr(
                "An interrupted roll back was completed: %1 files put back or removed; edition %2 waits for "
                "a newer edition.")
                .arg(recovery.targets.size())
                .arg(recovery.declines));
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
    // Records whether the installation has a public key set, blanks not counting. It does not say
    // that a manifest was verified.
    record.set("signed", !ini_file.value(update_ini_path, "Current", "PublicKey").trimmed().isEmpty());
    // The offset name already starts with "UTC", so that is taken out before it is put back in the
    // brackets: "CET" and "UTC+01:00" become "CET (UTC+01:00)".
    record.set("time_zone", now.timeZoneAbbreviation() + " (UTC" +
                                now.timeZone().displayName(now, QTimeZone::OffsetName).remove("UTC") + ")");
    record.set("started", now.toString(Qt::ISODate));
    record.set("repair", repair);
    record.set("check_only", check_only);
}

// The name comes from the time of the call, so two calls can give two paths. A caller that both
// shows and uses the path has to keep the first answer, as end_run() does.
QString Update_Run::planned_log_path() const
{
    return log_dir_for(application_dir, update_ini_path) + "/" +
           Run_Log::file_name_for(QDateTime::currentDateTime());
}

void Update_Run::save_log(const QString &path)
{
    flush_lines(); // a window writes its pane: every line must be in it
    log.sync();
    const Result saved = log_writer ? log_writer(path) : log.save_and_end(path);
    log.drop();
    if (saved)
        saved_log = path;
    else
        say(Run_Text::tr("The log could not be written to %1: %2").arg(path, saved.error()));
}

QString Update_Run::summary_line() const
{
    // Every value goes in at once: an edition, an address or a reason may hold "%2" (a URL's
    // "%2F"), which a later arg() would take for its own place. The installed edition is read
    // from update.ini as written, line breaks included.
    const QString installed = one_line(edition);
    const QString published = one_line(web_edition);
    // A run that never reached check() has no valid clock and shows 0.0. Otherwise the
    // milliseconds become seconds with one decimal: 12345 ms gives "12.3".
    const QString seconds = QString::number(clock.isValid() ? clock.elapsed() / 1000.0 : 0.0, 'f', 1);
    const QString bytes = QString::number(bytes_over_network());
    const QString replaced = QString::number(files_replaced);
    const QString started = main_started ? Run_Text::tr("yes") : Run_Text::tr("no");
    switch (result) {
    case Run_Outcome::Updated:
        // Only a repair of the edition already installed is called repaired. A repair that brought
        // a newer edition falls through to the "updated to" line.
        if (repair && edition == web_edition)
            return Run_Text::tr(
                       "Summary: edition %1 repaired, %2 files replaced, %3 bytes fetched, %4 s, main "
                       "program started: %5.")
                .arg(installed, replaced, bytes, seconds, started);
        return Run_Text::tr(
                   "Summary: edition %1 updated to %2, %3 files replaced, %4 bytes fetched, %5 s, main "
                   "program started: %6.")
            .arg(installed, published, replaced, bytes, seconds, started);
    case Run_Outcome::Rolled_Back:
        return Run_Text::tr(
                   "Summary: edition %1 rolled back to %2, %3 files put back or removed, %4 s, main program "
                   "started: %5.")
            .arg(installed, published, replaced, seconds, started);
    case Run_Outcome::Held_Back:
        return Run_Text::tr(
                   "Summary: edition %1 stays installed, %2 is not taken now, nothing replaced, %3 bytes "
                   "fetched, %4 s.")
            .arg(installed, published, bytes, seconds);
    case Run_Outcome::Up_To_Date:
        return Run_Text::tr("Summary: edition %1 is current, nothing replaced, %2 bytes fetched, %3 s.")
            .arg(installed, bytes, seconds);
    // Failed, Refused, Stopped, Busy and Update_Available share this line, the only one that shows
    // the reason.
    default:
        return Run_Text::tr(
                   "Summary: edition %1 stays installed, nothing replaced (%2), %3 bytes fetched, %4 s.")
            .arg(installed, one_line(reason), bytes, seconds);
    }
}

// Gathers the values from the members as they stand, so the outcome, the reason and saved_log must
// be set first, and the pass must still exist or the digested files count as 0.
void Update_Run::write_record()
{
    record.set("ended", QDateTime::currentDateTime().toString(Qt::ISODate));
    record.set("outcome", outcome_name(result));
    record.set("reason", reason);
    record.set("old_edition", edition);
    record.set("new_edition", web_edition);
    record.set("files_replaced", files_replaced);
    record.set("bytes_fetched", double(bytes_over_network()));
    record.set("seconds", clock.isValid() ? clock.elapsed() / 1000.0 : 0.0);
    record.set("main_program_started", main_started);
    record.set("manifest_not_modified", manifest_not_modified);
    record.set("files_digested", files_digested());
    record.set("log", saved_log);
    record.set("summary", summary_line());
    record.write(&record_file);
}

void Update_Run::end_run(Run_Outcome outcome, const QString &why, Ending ending)
{
    // The first ending wins. A transfer that fails because stop() aborted it cannot turn a stopped
    // run into a failed one, nor report twice.
    if (done)
        return;
    done = true;
    result = outcome;
    reason = why;
    // Whatever went wrong, the user learns that the suite still works, and where to read more.
    const bool unchanged = outcome == Run_Outcome::Failed || outcome == Run_Outcome::Refused ||
                           outcome == Run_Outcome::Stopped || outcome == Run_Outcome::Busy;
    // A quiet ending has had its own lines already and gets no reassurance here. A reported one
    // does, but only for outcomes that leave the installation as it was.
    if (ending == Ending::Reported && unchanged) {
        if (log_due) {
            // Taken once, so the path shown to the user is the one the log is saved to.
            const QString path = planned_log_path();
            say(Run_Text::tr("The suite was not changed and can be used as before. The log is %1.")
                    .arg(path));
            save_log(path);
        } else {
            say(Run_Text::tr("The suite was not changed and can be used as before."));
        }
    } else if (recovered && saved_log.isEmpty()) {
        // The recovery changed the installation: it is kept on record whatever the run did next.
        save_log(planned_log_path());
    }
    flush_lines();
    log.drop();
    write_record();
    // The signal comes last, when the log is closed and the record written, so a slot that reads
    // them or ends the program finds both complete.
    emit finished(outcome, why);
}

QString Update_Run::wrong_manifest_message(bool encrypted) const
{
    return Run_Text::tr("The web ini file is wrong, please contact %1, %2")
        .arg(QStringLiteral(UPDATER_VENDOR_NAME), vendor_site_address(encrypted));
}

// The first stage. It settles which edition is installed and whether it fits this system, then
// leaves for roll_back() or for the fetch of the web ini, whose arrival carries the run on.
void Update_Run::check(const QString &check_local, const QString &prefix)
{
    clock.start();
    describe_installation();
    say(QString());
    say("[AutoCheck]");
    say(Run_Text::tr("Ready to prepare..."));
    // A mere check changes nothing in the installation, so it takes no lock, streams no log and
    // recovers nothing.
    if (!check_only) {
        if (!take_lock())
            return;
        // Done only once the lock is held: the log found in TEMP could otherwise belong to an
        // updater that is still running.
        start_log();
        // Before anything is read: an install cut short must not pass for the new edition.
        recover_interrupted_install();
    }
    if (!QFile::exists(check_local)) {
        say(Run_Text::tr("No valid ini file at:"));
        say(check_local);
        end_run(Run_Outcome::Failed, Run_Text::tr("No valid ini file at:") + " " + check_local,
                Ending::Quiet);
        return;
    }

    Ini_File ini_file;
    name = ini_file.value(check_local, "Current", "Name");
    edition = ini_file.value(check_local, "Current", "Edition");
    const bool windows = is_windows();
    // The edition's first letter names its platform, and it must agree with the system. "L" off
    // Windows gives "linux" and "W" on Windows gives "win"; a "W" edition on Linux, or an empty
    // edition, leaves the platform empty and ends the run.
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
    // A roll back leaves before any address is built, so it needs no network.
    if (rollback) {
        roll_back();
        return;
    }
    // For the name "Suite" on Linux this is "inf_Suite_linux.ini", the file that verdict() opens
    // in TEMP/Download. The address below ends in the same file name when the prefix ends in
    // "/inf".
    manifest_name = "inf_" + name + "_" + platform + ".ini";
    const QString url = prefix + "_" + name + "_" + platform + ".ini";
    manifest_source = url;
    say(Run_Text::tr("The web ini file is linked to: ") + url);
    say(Run_Text::tr("Download web ini start..."));
    fetch_web_ini(url, root + "/TEMP/Download");
}

// Starts a download outside the pass, stored under the file name its address gives. Null means
// that nothing was started; it does not end the run, which is left to the caller.
Transfer *Update_Run::start_view_transfer(const QString &url, const QString &dir_text)
{
    const QUrl source(url, QUrl::TolerantMode);
    last_dir = dir_text;
    const QString dir = dir_text.endsWith('/') ? dir_text : dir_text + "/";
    const QString file_name = Manifest::url_file_name(source);
    if (file_name.isEmpty()) {
        say(Run_Text::tr("The URL names no file to store: %1").arg(url));
        return nullptr;
    }
    QDir().mkpath(dir);
    if (!QDir(dir).exists())
        return nullptr;
    QString error;
    // The sink passes to the pool here, so nothing in this function may use it afterwards.
    Transfer *transfer =
        pool->start(source, std::make_unique<Atomic_Sink>(dir + file_name), pool->limits(), &error);
    if (!transfer) {
        say(Run_Text::tr("Download failed: %1 (%2)").arg(Transfer::shown_address(source, url), error));
        return nullptr;
    }
    Transfer_Pool::tell(transfer, [this](const QString &text) { say(text); });
    show_transfer(transfer);
    return transfer;
}

void Update_Run::show_transfer(Transfer *transfer)
{
    // One transfer at a time drives the window's file bar.
    current = transfer;
    connect(transfer, &Transfer::progress, this, &Update_Run::file_progress);
    connect(transfer, &Transfer::completed, this, [this, transfer] {
        emit transfer_ended();
        // A newer transfer may have taken the file bar meanwhile; an older one that completes must
        // not clear its pointer.
        if (current == transfer)
            current = nullptr;
    });
    emit transfer_started();
}

void Update_Run::fetch(const QString &url, const QString &dir)
{
    if (!has_web_scheme(url)) {
        say(Run_Text::tr("Unvalid url style! (should be http or https)"));
        return;
    }
    start_view_transfer(url, dir);
}

void Update_Run::fetch_web_ini(const QString &url, const QString &dir, bool verify)
{
    say(QString());
    say("[Download-Ini]");
    last_dir = dir;
    if (!has_web_scheme(url)) {
        say(Run_Text::tr("Unvalid url style! (should be http or https)"));
        end_run(Run_Outcome::Failed, Run_Text::tr("Unvalid url style! (should be http or https)"),
                Ending::Quiet);
        return;
    }
    // Deleting an earlier fetch also drops its connections, so a late answer from it cannot reach
    // web_ini_arrived(). Deleting a null pointer does nothing.
    delete manifest_fetch;
    manifest_fetch = new Manifest_Fetch(*pool, this);
    connect(manifest_fetch, &Manifest_Fetch::line, this, &Update_Run::say);
    connect(manifest_fetch, &Manifest_Fetch::note, this, &Update_Run::note);
    connect(manifest_fetch, &Manifest_Fetch::transfer_started, this, &Update_Run::show_transfer);
    connect(manifest_fetch, &Manifest_Fetch::finished, this, &Update_Run::web_ini_arrived);
    Ini_File ini_file;
    Manifest_Fetch::Request request;
    request.url = url;
    request.dir = dir;
    request.verify = verify;
    // Several keys may be given, separated by blanks; runs of blanks make no empty keys, and a
    // missing entry gives an empty list.
    request.keys = ini_file.value(update_ini_path, "Current", "PublicKey").split(' ', Qt::SkipEmptyParts);
    // A missing or unreadable serial counts as 0.
    request.installed_serial = ini_file.value(update_ini_path, "Current", "Serial").toLongLong();
    manifest_fetch->start(request);
}

void Update_Run::web_ini_arrived(const Manifest_Fetch::Outcome &outcome)
{
    // A stop aborts the fetch, and what it reports after that must not start the next stage.
    if (stopping || done)
        return;
    switch (outcome.kind) {
    case Manifest_Fetch::Outcome::Kind::Failed:
        // The fetch may have said its reason already; it is said here only when it has not.
        if (!outcome.told && !outcome.reason.isEmpty())
            say(outcome.reason);
        // The folder for the web ini could not be made: the window's own stop, with its own line.
        end_run(Run_Outcome::Failed, outcome.reason,
                outcome.reason.isEmpty() ? Ending::Quiet : Ending::Reported);
        return;
    case Manifest_Fetch::Outcome::Kind::Refused:
        refuse({outcome.reason});
        return;
    case Manifest_Fetch::Outcome::Kind::Fetched:
        break;
    }
    manifest_not_modified = outcome.not_modified;
    flush_lines();
    emit web_ini_fetched();
}

// The lines are shown one by one and joined with spaces to make the run's reason.
void Update_Run::refuse(const QStringList &lines)
{
    for (const QString &text : lines)
        say(text);
    end_run(Run_Outcome::Refused, lines.join(' '));
}

// Decides what the fetched web ini means for this installation. The order is deliberate: the same
// edition ends the run at once, an unusable manifest is refused before its rollout is asked for,
// and only then does a check-only run report an update.
void Update_Run::verdict()
{
    say(Run_Text::tr("Download web ini finish."));
    say(Run_Text::tr("Check the web ini..."));
    manifest_path = root + "/TEMP/Download/" + manifest_name;
    say(Run_Text::tr("Target ini path:  ") + manifest_path);

    // The pass refers to the manifest, so it must go first; open_pass() keeps the same order.
    pass.reset();
    manifest.reset();
    // The edition first: when it is the installed one, the rest of the manifest is not needed.
    web_edition = Manifest::current_section(manifest_path).value("Current", "Edition");
    // A repair goes on even when the editions are equal, since it is there to compare the files.
    if (web_edition == edition && !repair) {
        say(Run_Text::tr("The current version is the lastest."));
        end_run(Run_Outcome::Up_To_Date, QString(), Ending::Quiet);
        return;
    }
    if (repair)
        say(Run_Text::tr("Repair: every file is compared with the published edition %1.").arg(web_edition));
    // An edition is exactly five characters long. A missing entry reads as empty and is refused
    // here too; the value and its length are said so that the log shows what arrived.
    if (web_edition.size() != 5) {
        say(wrong_manifest_message(true));
        say(web_edition);
        say(QString::number(web_edition.size()));
        end_run(Run_Outcome::Refused, wrong_manifest_message(true), Ending::Quiet);
        return;
    }

    // A pass will need the digests remembered (a repair trusts none).
    if (!repair && !check_only)
        load_cache_ahead();
    // The manifest is outside input: nothing is downloaded or changed unless all of it is usable,
    // and was published for this product and platform.
    manifest = std::make_unique<Manifest>(manifest_path);
    Result usable = manifest->check();
    if (usable)
        usable = manifest->check_binding(name, platform_word);
    if (!usable) {
        manifest.reset();
        refuse({wrong_manifest_message(true), usable.error()});
        return;
    }
    // A repair of the installed edition is never held back: no new edition is being taken.
    if (web_edition != edition) {
        const QString waits = held_back_because();
        if (!waits.isEmpty()) {
            say(waits);
            end_run(Run_Outcome::Held_Back, waits, Ending::Quiet);
            return;
        }
    }
    if (check_only) {
        end_run(Run_Outcome::Update_Available, QString(), Ending::Quiet);
        return;
    }
    // The pass is made before the signal, so open_pass() finds one that belongs to this manifest
    // and does not read and check it again.
    make_pass();
    say(Run_Text::tr("Ready to update..."));
    flush_lines();
    emit update_due(manifest_path);
}

void Update_Run::roll_back()
{
    say(QString());
    say("[Roll-Back]");
    // While this is set stop() does nothing, so the files being put back cannot be left halfway by
    // the user.
    installing = true;
    const Roll_Back::Outcome outcome =
        Roll_Back(root, is_windows(), install_checkpoint).run(edition, [this](const QString &text) {
            say(text);
        });
    installing = false;
    // A checkpoint that stopped it dead leaves it as a crash would.
    if (outcome.stopped_dead)
        return;
    if (!outcome.result) {
        say(Run_Text::tr("Nothing was rolled back: %1.").arg(outcome.result.error()));
        end_run(Run_Outcome::Failed, outcome.result.error());
        return;
    }
    // The same fields as an update fills, so the summary and the record need no separate path: the
    // published edition is the one put back, and removed files count as replaced.
    web_edition = outcome.edition;
    files_replaced = outcome.restored + outcome.removed;
    record.set("rolled_back_to", outcome.edition);
    flush_lines();
    // The main program is started before the log is saved, so the lines and the result of that
    // start are in it.
    if (!outcome.main_path.isEmpty())
        emit restart_due(outcome.main_path);
    else
        hand_back_done = true; // nothing is known to start
    save_log(planned_log_path());
    end_run(Run_Outcome::Rolled_Back, QString(), Ending::Quiet);
}

// Returns why the published edition is not taken now, or an empty string when it may be. An
// edition that was rolled back here is refused first, so even a full rollout does not bring it
// back.
QString Update_Run::held_back_because()
{
    if (Rollout::declined(root + "/TEMP").contains(web_edition)) {
        record.set("declined", true);
        return Run_Text::tr("Edition %1 was rolled back on this installation; it waits for a newer edition.")
            .arg(web_edition);
    }
    const int percent = manifest->rollout();
    if (percent >= 100)
        return QString();
    record.set("rollout_percent", percent);
    // Without an identifier that lasts, the decision would change from run to run: no share then.
    const QString id = Rollout::installation_id(root + "/TEMP");
    if (!id.isEmpty()) {
        // The bucket is worked out from the installation and the edition together. With a rollout
        // of 25 percent, bucket 24 takes the edition and bucket 25 waits; raising the share lets
        // more buckets in and puts none out.
        const int bucket = Rollout::bucket(id, web_edition);
        record.set("rollout_bucket", bucket);
        if (bucket < percent)
            return QString();
    }
    return Run_Text::tr("Edition %1 is being released gradually; this installation receives it later.")
        .arg(web_edition);
}

// A setting of "8" gives 8 and "100" is cut to 32. A missing entry, "0", a negative number or a
// word falls back to the built-in default.
int Update_Run::parallel_transfers() const
{
    bool ok = false;
    const int configured = Ini_File().value(update_ini_path, "Current", "Parallel").toInt(&ok);
    return ok && configured > 0 ? qMin(configured, 32) : UPDATER_PARALLEL_TRANSFERS;
}

void Update_Run::make_pass()
{
    Pass_Options options;
    options.root = root;
    options.repair = repair;
    options.windows = is_windows();
    options.parallel = parallel_transfers();
    pool->set_parallel(options.parallel);
    options.checkpoint = install_checkpoint;
    // A repair of the installed edition keeps what an update to it kept.
    if (!(repair && web_edition == edition))
        options.keep_edition = edition;
    options.loaded_cache = loaded_cache();
    options.say = [this](const QString &text) { say(text); };
    pass = std::make_unique<Update_Pass>(*pool, *manifest, options);
    connect(pass.get(), &Update_Pass::note, this, &Update_Run::note);
    connect(pass.get(), &Update_Pass::file_fetched, this,
            [this](int entry, const QString &path, const QString &form, qint64 bytes) {
                record.add_file(entry, path, form, bytes);
            });
    connect(pass.get(), &Update_Pass::entry_reached, this, [this](int entry) { current_entry = entry; });
    connect(pass.get(), &Update_Pass::total_progress, this, &Update_Run::total_progress);
    connect(pass.get(), &Update_Pass::total_text, this, &Update_Run::total_text);
    connect(pass.get(), &Update_Pass::file_progress, this, &Update_Run::file_progress);
    connect(pass.get(), &Update_Pass::transfers_idle, this, &Update_Run::transfer_ended);
    connect(pass.get(), &Update_Pass::installing, this, [this](bool on) {
        // Everything up to the install is on disk before a file moves.
        if (on)
            log.sync();
        installing = on;
    });
    connect(pass.get(), &Update_Pass::concluded, this, &Update_Run::pass_concluded);
}

// Starts the walk over the manifest's entries. It may be called without a verdict before it, so it
// makes its own manifest and pass when those at hand belong to another path.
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
        const Result usable = manifest->check();
        if (!usable) {
            manifest.reset();
            say(wrong_manifest_message(false));
            say(usable.error());
            end_run(Run_Outcome::Refused, usable.error());
            return;
        }
        manifest_path = filepath;
        make_pass();
    }
    if (!pass->start_staging())
        return;

    entry_total = manifest->count();
    say(Run_Text::tr("Update file check...start at (current/total): ") + QString::number(current_entry) +
        "/" + QString::number(entry_total));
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

// With a live pass the address and the folder are not used, since the pass goes by the entry's
// number; without one this is a plain download.
void Update_Run::fetch_pass_file(const QString &url, const QString &dir, int entry, int total)
{
    current_entry = entry;
    entry_total = total;
    if (pass && !pass->has_stopped())
        pass->fetch(entry, total);
    else
        start_view_transfer(url, dir);
}

void Update_Run::close_pass()
{
    if (pass && !pass->has_stopped())
        pass->conclude();
}

// Turns the pass's result into the run's ending. The main program is handed back to first and the
// log saved after it, so that its start, or its failure to start, is in the saved log and the
// summary.
void Update_Run::pass_concluded(const Pass_Result &pass_result)
{
    record.set("entries_unchanged", pass_result.unchanged_entries);
    if (!pass_result.finished) {
        end_run(Run_Outcome::Failed, pass_result.error);
        return;
    }
    files_replaced = pass_result.files_replaced;
    record.set("previous_edition_bytes", double(pass_result.kept_bytes));
    if (!pass_result.keep_error.isEmpty())
        note(Run_Text::tr("The previous edition could not be kept: %1").arg(pass_result.keep_error));
    flush_lines();
    emit restart_due(pass_result.main_path);
    say("Main Path: " + pass_result.main_path);
    say(Run_Text::tr("Update progress finished."));
    save_log(planned_log_path());
    end_run(Run_Outcome::Updated, QString(), Ending::Quiet);
}

// Starts the main program and tells the listeners. hand_back_done stays false when the program is
// missing or fails to start, and becomes true when it was started or was not meant to be.
void Update_Run::hand_back(const QString &program_path)
{
    // The log is put on disk before another program is started.
    log.sync();
    hand_back_done = false;
    const Hand_Back::Result started =
        Hand_Back(root, is_windows(), start_main_program).run(program_path, [this](const QString &text) {
            say(text);
        });
    switch (started.outcome) {
    case Hand_Back::Outcome::Missing:
        flush_lines();
        emit main_program_missing(program_path);
        return;
    case Hand_Back::Outcome::Failed:
        say(Run_Text::tr("The main program could not be started: %1 (%2)").arg(program_path, started.error));
        return;
    // Counts as done, but main_started stays false and the summary says "no".
    case Hand_Back::Outcome::Not_Started:
        hand_back_done = true;
        return;
    case Hand_Back::Outcome::Started:
        break;
    }
    main_started = true;
    hand_back_done = true;
    flush_lines();
    emit main_program_started(program_path);
}

void Update_Run::stop()
{
    // Too late once the run has ended, needless while a stop is under way, and refused while files
    // are being moved, when a stop would leave a mixed installation.
    if (done || stopping || installing)
        return;
    // Whatever the aborted transfers report from here on is not acted upon.
    stopping = true;
    if (pass)
        pass->abandon();
    // Reaches the transfers that are not the pass's, such as the fetch of the web ini or a plain
    // download.
    pool->abort_all(Run_Text::tr("stopped"));
    say(Run_Text::tr("Update stopped by the user. The installation was not changed."));
    end_run(Run_Outcome::Stopped,
            Run_Text::tr("Update stopped by the user. The installation was not changed."));
}
