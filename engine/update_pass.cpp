#include "engine/update_pass.h"

#include "engine/digest_ahead.h"
#include "engine/digest_cache.h"
#include "engine/manifest.h"
#include "engine/run_text.h"
#include "engine/staged_install.h"
#include "engine/transfer.h"
#include "engine/update_run.h"
#include "support/digest.h"
#include "support/file_scanner.h"
#include "support/file_stamp.h"
#include "support/md5_tool.h"
#include "support/permission_tool.h"

#include <QTimer>

namespace {

// Longest stretch of unchanged entries handled before the event loop gets a turn.
constexpr int slice_ms = 50;

// The total bar's resolution when it counts bytes.
constexpr int bar_steps = 10000;

} // namespace

Update_Pass::Update_Pass(Update_Run &run, const Manifest &manifest)
    : run(run), web_ini(manifest), root(run.root_path()), digest_cache(root, root + "/TEMP/digest.cache")
{
    // A repair trusts nothing remembered: every file is read again (and remembered afresh).
    if (!run.repair)
        digest_cache.load();
    local_digests = std::make_unique<Digest_Ahead>(
        web_ini.count(), [this](int n) { return root + web_ini.path_of(n); }, &digest_cache);
    total_bytes = web_ini.total_size();
    meter.start(qMax<qint64>(0, total_bytes));
}

Update_Pass::~Update_Pass() = default;

void Update_Pass::entry_done(int entry, int total)
{
    if (total_bytes <= 0) {
        emit run.total_progress(entry, total + 2);
        return;
    }
    handled_bytes += web_ini.entry(entry).size;
    report_bytes(0);
}

void Update_Pass::report_bytes(qint64 in_flight)
{
    // The entries fill as much of the bar as in file steps; the inventory and the end the rest.
    const int total = run.entry_total;
    const double share = double(handled_bytes + in_flight) / double(total_bytes) * total / (total + 2);
    emit run.total_progress(int(share * bar_steps), bar_steps);
    meter.update(handled_bytes + in_flight, fetched_bytes + in_flight);
    if (!text_clock.isValid() || text_clock.elapsed() >= 250 || in_flight == 0) {
        text_clock.start();
        emit run.total_text(meter.text());
    }
}

bool Update_Pass::start_staging()
{
    staging = std::make_unique<Staged_Install>(root + "/TEMP/Update");
    QString error;
    if (!staging->prepare(&error)) {
        stop(error);
        return false;
    }
    slice.start();
    return true;
}

void Update_Pass::step(int i, int total)
{
    if (!slice.isValid())
        slice.start();
    // Unchanged entries are walked in a loop, so no manifest length can exhaust the stack.
    for (;;) {
        if (i >= total && i != 0) {
            install();
            return;
        }
        const bool digested_ahead = local_digests && i < local_digests->entry_count();
        if (digested_ahead && !local_digests->wait_for(i, qMax<qint64>(10, slice_ms - slice.elapsed()))) {
            yield_to_events(i, total);
            return;
        }
        const QString n = QString::number(i);
        run.say("[Checking]: " + QString::number(i + 1) + "/" + QString::number(total));
        const Manifest::Entry entry = web_ini.entry(i);
        const QString local_path = root + entry.path;
        run.say(Run_Text::tr("The %1 file should be located at: %2").arg(n, local_path));

        const QString local_md5 = digested_ahead ? local_digests->result(i) : Md5_Tool().file_md5(local_path);
        run.say(Run_Text::tr("MD5 of file %1 in ini should be: %2").arg(n, entry.md5));
        run.say(Run_Text::tr("MD5 of file %1 in local is: %2").arg(n, local_md5));

        if (!same_digest(entry.md5, local_md5)) {
            run.say(Run_Text::tr("The %1 file needs update/modify.").arg(n));
            run.say(Run_Text::tr("Download file %1 to: %2").arg(n, local_path));
            // The new copy is staged and verified; the installed one stays until all are ready.
            run.fetch_pass_file(entry.url, staging->stage_dir(i), i, total);
            return;
        }

        run.say(Run_Text::tr("The %1 file does not need update/modify.").arg(n));
        entry_done(i, total);
        run.current_entry = i + 1;
        ++i;
        if (slice.elapsed() > slice_ms) {
            yield_to_events(i, total);
            return;
        }
    }
}

void Update_Pass::yield_to_events(int i, int total)
{
    // Let the window repaint and take input; the walk resumes with entry i.
    QTimer::singleShot(0, this, [this, i, total] {
        slice.start();
        if (!stopped)
            step(i, total);
    });
}

void Update_Pass::fetch(const QString &url, const QString &dir, int entry, int total)
{
    // A file larger than the manifest says is refused as it arrives.
    const qint64 size = web_ini.entry(entry).size;
    Transfer *transfer =
        run.start_transfer(url, dir, Update_Run::Fetch_Kind::Pass_File, size >= 0 ? size : 0);
    if (!transfer) {
        stop(Run_Text::tr("Download file %1 could not be started.").arg(entry));
        return;
    }
    if (total_bytes > 0)
        connect(transfer, &Transfer::progress, this,
                [this](qint64 received, qint64) { report_bytes(received); });
    connect(transfer, &Transfer::completed, this,
            [this, transfer, entry, total] { file_arrived(transfer, entry, total); });
}

void Update_Pass::file_arrived(Transfer *transfer, int entry, int total)
{
    if (stopped || run.is_stopping() || !Staged_Install::checkpoint("downloaded", entry))
        return;
    const QString n = QString::number(entry);
    if (!transfer->succeeded()) {
        stop(Run_Text::tr("Download file %1 failed.").arg(n));
        return;
    }
    run.say(Run_Text::tr("Download file %1 finished.").arg(n));
    if (!accept_staged_file(entry, transfer->target_path(), transfer->stored_md5(),
                            transfer->stored_sha256()))
        return;
    fetched_bytes += transfer->bytes_received();
    entry_done(entry, total);
    run.current_entry = entry + 1;
    run.step(entry + 1, total);
}

bool Update_Pass::accept_staged_file(int entry, const QString &staged_path, const QString &received,
                                     const QString &received_sha256)
{
    const QString n = QString::number(entry);
    const Manifest::Entry expected = web_ini.entry(entry);
    if (!same_digest(expected.md5, received)) {
        stop(Run_Text::tr("The downloaded file %1 does not match the web ini: MD5 %2 expected, %3 received.")
                 .arg(n, expected.md5, received));
        return false;
    }
    if (!expected.sha256.isEmpty()) {
        const QString received_sha = received_sha256;
        if (!same_digest(expected.sha256, received_sha)) {
            stop(Run_Text::tr(
                     "The downloaded file %1 does not match the web ini: SHA-256 %2 expected, %3 received.")
                     .arg(n, expected.sha256, received_sha));
            return false;
        }
    }
    // Config/update.ini names the edition: it goes in last, so an install cut short is never
    // taken for the new edition.
    staging->add(staged_path, root + expected.path, expected.md5, expected.sha256,
                 expected.path == "/Config/update.ini");
    slice.start();
    return true;
}

void Update_Pass::install()
{
    if (staging && staging->staged_count() > 0) {
        run.say(Run_Text::tr("Install the downloaded files: %1").arg(staging->staged_count()));
        QString error;
        run.flush_log(); // everything up to the install is on disk before a file moves
        run.installing = true;
        const bool committed = staging->commit(&error);
        run.installing = false;
        if (!committed) {
            stop(Run_Text::tr("Install failed: %1").arg(error));
            return;
        }
        for (const QString &target : staging->targets())
            run.say(Run_Text::tr("Installed: %1").arg(target));
        remember_installed_files();
        run.files_replaced = staging->staged_count();
    }
    if (run.repair)
        run.say(
            Run_Text::tr("Repaired: %1 files differed from the published edition.").arg(run.files_replaced));
    run.close_pass();
}

void Update_Pass::remember_installed_files()
{
    const qint64 stamped_ns = Digest_Cache::now_ns();
    for (int n = 0; n < web_ini.count(); ++n) {
        const Manifest::Entry entry = web_ini.entry(n);
        const QString target = root + entry.path;
        if (staging->targets().contains(target))
            digest_cache.record(target, stamp_of(target), stamped_ns, entry.md5, entry.sha256);
    }
}

int Update_Pass::files_digested() const
{
    return local_digests ? local_digests->files_digested() : digested_before_reset;
}

void Update_Pass::forget_local_digests()
{
    if (!local_digests)
        return;
    digested_before_reset = local_digests->files_digested();
    local_digests.reset();
    digest_cache.save();
}

void Update_Pass::stop(const QString &why)
{
    if (stopped)
        return;
    stopped = true;
    run.say(why);
    run.say(Run_Text::tr("Update stopped. The installation was not changed."));
    abandon();
    run.end(Run_Outcome::Failed, why);
}

void Update_Pass::abandon()
{
    stopped = true;
    forget_local_digests();
    if (staging)
        staging->discard();
}

bool Update_Pass::grant_execute_permissions(const QString &root,
                                            const std::function<void(const QString &, bool)> &treated,
                                            Digest_Cache *cache)
{
    // The installation's files outside the updater's own directories, never through a link,
    // one at a time (an inventory of a large installation would be kept for nothing).
    const QStringList banned{root + "/Update", root + "/license", root + "/Project",
                             root + "/log",    root + "/TEMP",    root + "/Config"};
    Permission_Tool permission_tool;
    int count = 0;
    return File_Scanner().visit(root, banned, [&](const QString &path, const QString &name) {
        if (!Permission_Tool::needs_execute_permission(name))
            return true;
        if (!Staged_Install::checkpoint("permission", count++))
            return false;
        const File_Stamp before = cache ? stamp_of(path) : File_Stamp();
        treated(path, permission_tool.grant_permission(path));
        // A new mode is not new content: what the cache knows of the file stays true.
        if (cache)
            cache->mode_changed(path, before, stamp_of(path));
        return true;
    });
}

void Update_Pass::conclude()
{
    const int total = run.entry_total;
    run.say(Run_Text::tr("Create baned dir list"));
    run.say(Run_Text::tr("Get all local file infomations."));
    run.say(Run_Text::tr("Main dir in: %1").arg(root));
    emit run.total_progress(total + 1, total + 2);

    if (!run.is_windows()) {
        run.say(Run_Text::tr("Grant executable permissions in linux."));
        const bool whole = grant_execute_permissions(
            root,
            [this](const QString &path, bool granted) {
                run.say(granted ? Run_Text::tr("Treat: %1 successful.").arg(path)
                                : Run_Text::tr("Treat: %1 failed.").arg(path));
            },
            &digest_cache);
        if (!whole)
            return;
    }

    // The install's journal stays until here, so a crash in the permission step is finished by
    // the next start.
    if (staging)
        staging->finish();
    emit run.total_progress(total + 2, total + 2);
    run.say(Run_Text::tr("Update finished."));
    const QString main_path = root + web_ini.value("Path", "Path_" + QString::number(web_ini.main_number()));
    emit run.restart_due(main_path);
    run.say(Run_Text::tr("Main Path: %1").arg(main_path));
    run.say(Run_Text::tr("Update progress finished."));
    forget_local_digests();
    run.end(Run_Outcome::Updated);
}
