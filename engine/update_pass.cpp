#include "engine/update_pass.h"

#include "engine/digest_ahead.h"
#include "engine/digest_cache.h"
#include "engine/manifest.h"
#include "engine/run_text.h"
#include "engine/staged_install.h"
#include "engine/transfer.h"
#include "engine/update_run.h"
#include "engine/zstd_sink.h"
#include "support/digest.h"
#include "support/file_scanner.h"
#include "support/file_stamp.h"
#include "support/md5_tool.h"
#include "support/no_follow.h"
#include "support/permission_tool.h"

#include <QDir>
#include <QFileInfo>
#include <QMap>
#include <QStorageInfo>
#include <QTemporaryFile>
#include <QTimer>
#include <QUrl>

#ifndef Q_OS_WIN
#include <cerrno>
#include <cstring>
#include <unistd.h>
#endif

namespace {

// Longest stretch of unchanged entries handled before the event loop gets a turn.
constexpr int slice_ms = 50;

// The total bar's resolution when it counts bytes.
constexpr int bar_steps = 10000;

// How far the walk may run ahead of the first entry still waiting for its file.
constexpr int lookahead = 2048;

} // namespace

Update_Pass::Update_Pass(Update_Run &run, const Manifest &manifest)
    : run(run), web_ini(manifest), root(run.root_path()), digest_cache(root, root + "/TEMP/digest.cache"),
      parallel(run.parallel_transfers())
{
    // A repair trusts nothing remembered: every file is read again (and remembered afresh).
    if (!run.repair)
        digest_cache.load();
    local_digests = std::make_unique<Digest_Ahead>(
        qMax(web_ini.count(), 1), [this](int n) { return root + web_ini.path_of(n); }, &digest_cache);
    total_bytes = web_ini.total_size();
    meter.start(qMax<qint64>(0, total_bytes));
    wire_meter.start(0);
}

Update_Pass::~Update_Pass()
{
    abandon();
}

void Update_Pass::entry_done(int entry)
{
    if (total_bytes <= 0) {
        emit run.total_progress(entry, total + 2);
        return;
    }
    if (!counted.remove(entry))
        handled_bytes += web_ini.entry(entry).size;
    report_bytes();
}

void Update_Pass::report_bytes()
{
    // A file in flight counts in the share of it that arrived, whatever form it travels in.
    qint64 in_flight_bytes = 0, in_flight_wire = 0;
    for (auto it = in_flight.cbegin(); it != in_flight.cend(); ++it) {
        const qint64 size = web_ini.entry(it.key()).size;
        in_flight_wire += it->received;
        if (it->wire_size > 0 && size > 0)
            in_flight_bytes += qint64(double(size) * qMin(1.0, double(it->received) / double(it->wire_size)));
    }
    // The entries fill as much of the bar as in file steps; the inventory and the end the rest.
    const double share = double(handled_bytes + in_flight_bytes) / double(total_bytes) * total / (total + 2);
    emit run.total_progress(int(share * bar_steps), bar_steps);
    meter.update(handled_bytes + in_flight_bytes, fetched_bytes + in_flight_wire);
    if (!text_clock.isValid() || text_clock.elapsed() >= 250 || in_flight.isEmpty()) {
        text_clock.start();
        emit run.total_text(meter.text());
    }
}

bool Update_Pass::start_staging()
{
    staging = std::make_unique<Staged_Install>(root + "/TEMP/Update");
    QString error;
    // Files staged for this edition by an earlier run are kept, to be used or resumed.
    if (!staging->prepare_for(web_ini.value("Current", "Edition"), &error)) {
        stop(error);
        return false;
    }
    slice.start();
    return true;
}

void Update_Pass::step(int entry, int entries)
{
    total = entries;
    walk_at = qMax(walk_at, entry);
    walk();
}

void Update_Pass::yield_to_events()
{
    // Let the window repaint and take input; the walk goes on from where it is.
    if (walk_scheduled)
        return;
    walk_scheduled = true;
    QTimer::singleShot(0, this, [this] {
        walk_scheduled = false;
        slice.start();
        walk();
    });
}

void Update_Pass::walk()
{
    if (!slice.isValid())
        slice.start();
    // Unchanged entries are walked in a loop, so no manifest length can exhaust the stack.
    while (!stopped && walk_at < examined()) {
        // The lines of entries ahead wait in memory: the walk keeps within reach of the cursor.
        if (walk_at - cursor >= lookahead) {
            walk_waits = true;
            return;
        }
        const bool digested_ahead = local_digests && walk_at < local_digests->entry_count();
        if (digested_ahead &&
            !local_digests->wait_for(walk_at, int(qMax<qint64>(10, slice_ms - slice.elapsed())))) {
            yield_to_events();
            return;
        }
        examine(walk_at++);
        if (slice.elapsed() > slice_ms) {
            yield_to_events();
            return;
        }
    }
    advance();
}

void Update_Pass::examine(int i)
{
    waiting[i];
    const QString n = QString::number(i);
    say(i, "[Checking]: " + QString::number(i + 1) + "/" + QString::number(total));
    const Manifest::Entry entry = web_ini.entry(i);
    const QString local_path = root + entry.path;
    say(i, Run_Text::tr("The ") + n + " file should be located at: " + local_path);

    const bool digested_ahead = local_digests && i < local_digests->entry_count();
    const QString local_md5 = digested_ahead ? local_digests->result(i) : Md5_Tool().file_md5(local_path);
    say(i, "MD5 of file " + n + " in ini should be: " + entry.md5);
    say(i, "MD5 of file " + n + " in local is: " + local_md5);

    // Digest texts are compared exactly: one the manifest writes in upper case never matches, and
    // its file is fetched (and then verified without regard to case).
    if (entry.md5 == local_md5) {
        say(i, "The " + n + " file does not need update/modify.");
        ++unchanged_entries;
        complete(i);
        return;
    }
    say(i, Run_Text::tr("The ") + n + " file needs update/modify.");
    say(i, Run_Text::tr("Download file ") + n + " to: " + local_path);
    local_md5s.insert(i, local_md5);
    // The new copy is staged and verified; the installed one stays until all are ready.
    queued.push_back(i);
    start_transfers();
}

void Update_Pass::say(int entry, const QString &text)
{
    if (stopped)
        return;
    if (entry == cursor)
        run.say(text);
    else
        waiting[entry].lines.append(text);
}

void Update_Pass::complete(int entry)
{
    // A file that arrived counts at once, though its lines may wait for those before it.
    if (total_bytes > 0 && entry != cursor && !counted.contains(entry)) {
        counted.insert(entry);
        handled_bytes += web_ini.entry(entry).size;
    }
    waiting[entry].complete = true;
    advance();
}

void Update_Pass::advance()
{
    // Entries end in any order; their lines and progress go out in the manifest's.
    for (auto it = waiting.find(cursor); !stopped && it != waiting.end() && it->second.complete;
         it = waiting.find(cursor)) {
        waiting.erase(it);
        entry_done(cursor);
        run.current_entry = ++cursor;
        const auto next = waiting.find(cursor);
        if (next != waiting.end()) {
            for (const QString &text : qAsConst(next->second.lines))
                run.say(text);
            next->second.lines = QStringList();
        }
    }
    if (stopped)
        return;
    if (walk_waits && walk_at - cursor < lookahead) {
        walk_waits = false;
        yield_to_events();
    }
    if (cursor >= examined() && walk_at >= examined() && !installed) {
        installed = true;
        install();
    }
}

QString Update_Pass::staged_path_of(int entry)
{
    // Named after the content, so a later run of the same edition finds it again.
    QString name = web_ini.entry(entry).md5.toLower();
    const auto owner = staged_names.constFind(name);
    if (owner != staged_names.cend() && owner.value() != entry)
        name += "." + QString::number(entry); // the same content twice in one release
    staged_names.insert(name, entry);
    return staging->files_dir() + "/" + name;
}

void Update_Pass::fetch(const QString &url, const QString &dir, int entry, int entries)
{
    Q_UNUSED(url)
    Q_UNUSED(dir)
    total = qMax(total, entries);
    waiting[entry];
    queued.push_back(entry);
    start_transfers();
}

void Update_Pass::start_transfers()
{
    while (!stopped && in_flight.size() < parallel && !queued.empty() && ready_to_fetch()) {
        const int entry = queued.front();
        queued.pop_front();
        start_transfer(entry);
    }
}

bool Update_Pass::ready_to_fetch()
{
    if (preflight_done)
        return true;
    if (local_digests && !local_digests->all_done()) {
        // The digests are taken on other threads: looked at again shortly, the window meanwhile free.
        if (!preflight_scheduled) {
            preflight_scheduled = true;
            QTimer::singleShot(20, this, [this] {
                preflight_scheduled = false;
                start_transfers();
            });
        }
        return false;
    }
    preflight_done = true;
    const QString problem = preflight_problem();
    if (problem.isEmpty())
        return true;
    stop(problem);
    return false;
}

namespace {

// The nearest folder of `path` that exists.
QString existing_folder(const QString &path)
{
    QString at = QFileInfo(path).path();
    while (!QFileInfo(at).isDir() && QFileInfo(at).path() != at)
        at = QFileInfo(at).path();
    return at;
}

QString megabytes(qint64 bytes)
{
    return QString::number(double(bytes) / 1e6, 'f', 1);
}

// Why the updater cannot create or replace files in `folder`, or an empty string.
QString write_problem(const QString &folder)
{
#ifdef Q_OS_WIN
    QTemporaryFile probe(folder + "/.update-probe-XXXXXX");
    if (probe.open())
        return QString();
    return probe.errorString();
#else
    if (::access(QFile::encodeName(folder).constData(), W_OK | X_OK) == 0)
        return QString();
    return QString::fromLocal8Bit(std::strerror(errno));
#endif
}

} // namespace

QString Update_Pass::preflight_problem()
{
    // What the files to fetch need, by file system: their staged copies, and their copies beside
    // the targets when the staging area lies on another one.
    QMap<QString, qint64> needs; // mount -> bytes
    QMap<QString, QString> mount_of_folder;
    auto mount_of = [&](const QString &folder) {
        auto it = mount_of_folder.find(folder);
        if (it == mount_of_folder.end())
            it = mount_of_folder.insert(folder, QStorageInfo(folder).rootPath());
        return it.value();
    };
    const QString staging_mount = mount_of(staging->files_dir());
    QSet<QString> folders;
    for (int n = 0; n < examined(); ++n) {
        const Manifest::Entry entry = web_ini.entry(n);
        const bool known = local_digests && n < local_digests->entry_count();
        const QString local_md5 = known ? local_digests->result(n) : Md5_Tool().file_md5(root + entry.path);
        if (entry.md5 == local_md5)
            continue;
        const QString target = root + entry.path;
        const QString folder = existing_folder(target);
        folders.insert(folder);
        const qint64 size = qMax<qint64>(0, entry.size);
        const QString staged = staging->files_dir() + "/" + entry.md5.toLower();
        const qint64 already = path_kind(staged) == Path_Kind::File ? QFileInfo(staged).size()
                               : path_kind(staged + ".part") == Path_Kind::File ? QFileInfo(staged + ".part").size()
                                                                                : 0;
        needs[staging_mount] += qMax<qint64>(0, size - already);
        const QString target_mount = mount_of(folder);
        if (target_mount != staging_mount)
            needs[target_mount] += size;
    }
    for (auto it = needs.cbegin(); it != needs.cend(); ++it) {
        const qint64 free_bytes = QStorageInfo(it.key()).bytesAvailable();
        if (free_bytes >= 0 && it.value() > free_bytes)
            return Run_Text::tr("Not enough free space on %1: the update needs %2 MB, %3 MB are free.")
                .arg(it.key(), megabytes(it.value()), megabytes(free_bytes));
    }
    for (const QString &folder : qAsConst(folders)) {
        const QString why = write_problem(folder);
        if (!why.isEmpty())
            return Run_Text::tr("The updater cannot write to %1 (%2). Run it as a user who may change the "
                                "installation.")
                .arg(folder, why);
    }
    return QString();
}

qint64 Update_Pass::staged_bytes() const
{
    qint64 bytes = 0;
    if (!staging || path_kind(staging->files_dir()) != Path_Kind::Directory)
        return 0;
    const QFileInfoList files = QDir(staging->files_dir()).entryInfoList(QDir::Files | QDir::Hidden | QDir::NoSymLinks);
    for (const QFileInfo &file : files)
        bytes += file.size();
    return bytes;
}

Update_Pass::Form Update_Pass::form_for(int i, Manifest::Alternative *chosen)
{
    const Manifest::Entry entry = web_ini.entry(i);
    Form form = next_form.value(i, Form::Patch);
    // What an earlier run left of the plain file is worth more than a fresh start in another form.
    const QString partial = staged_path_of(i) + ".part";
    if (fetched_again.contains(i) || (form != Form::Plain && QFileInfo(partial).size() > 0))
        form = Form::Plain;
    if (form == Form::Patch) {
        // Only a patch made from the very file installed here rebuilds the new one.
        const QString local_md5 = local_md5s.value(i);
        const QString installed = root + entry.path;
        for (const Manifest::Alternative &patch : web_ini.patches(i)) {
            // The file's own size bounds what the patch may rebuild: without one, none is tried.
            if (patch.usable() && patch.size <= Manifest::patch_file_limit && entry.size >= 0 &&
                entry.size <= Manifest::patch_file_limit && !local_md5.isEmpty() &&
                same_digest(patch.from_md5, local_md5) &&
                QFileInfo(installed).size() <= Manifest::patch_file_limit) {
                *chosen = patch;
                return Form::Patch;
            }
        }
        form = Form::Compressed;
    }
    if (form == Form::Compressed) {
        // Decoding stops at the file's own size: without one, the plain file comes instead.
        const Manifest::Alternative compressed = web_ini.compressed(i);
        if (compressed.usable() && entry.size >= 0) {
            *chosen = compressed;
            return Form::Compressed;
        }
    }
    *chosen = {entry.url, entry.size, QString()};
    return Form::Plain;
}

QString Update_Pass::shown_name(int i) const
{
    // The name the manifest's own address gives, whatever form the file travels in.
    return Manifest::url_file_name(QUrl(web_ini.entry(i).url, QUrl::TolerantMode));
}

void Update_Pass::start_transfer(int i)
{
    const Manifest::Entry entry = web_ini.entry(i);
    const QString staged = staged_path_of(i);
    const QString n = QString::number(i);
    // A partial file that already holds the whole file (the run that fetched it died before it
    // ended) or more than it: a request for the rest would ask past the end of the file, and be
    // refused on every run. The whole one is used once verified; anything else starts over.
    const QString part = staged + ".part";
    if (entry.size >= 0 && path_kind(part) == Path_Kind::File && QFileInfo(part).size() >= entry.size &&
        path_kind(staged) == Path_Kind::Missing) {
        const bool whole = QFileInfo(part).size() == entry.size &&
                           Staged_Install::matches(part, entry.md5, entry.sha256) && rename_own_file(part, staged);
        if (!whole)
            run.note(Run_Text::tr("The partial file of %1 holds more than the file; it is fetched again from its "
                                  "first byte.")
                         .arg(entry.file));
        remove_no_follow(part);
        remove_no_follow(Partial_Sink::validators_path(part));
    }
    // Fetched whole by an earlier run of this edition: used as it is, once verified, and told as
    // the download it stands for. Anything else standing there (a link above all) is not ours.
    if (path_kind(staged) != Path_Kind::Missing && path_kind(staged) != Path_Kind::File)
        remove_no_follow(staged);
    if (path_kind(staged) == Path_Kind::File && !fetched_again.contains(i) && !next_form.contains(i)) {
        Digest_Stream md5(Digest_Kind::Md5), sha256(Digest_Kind::Sha256);
        if (digest_file_into(staged, {&md5, &sha256})) {
            const QString md5_hex = md5.hex(), sha256_hex = sha256.hex();
            if (same_digest(md5_hex, entry.md5) && (entry.sha256.isEmpty() || same_digest(sha256_hex, entry.sha256))) {
                run.note(Run_Text::tr("%1 was fetched by an earlier run and is used as it is.").arg(entry.file));
                const qint64 size = QFileInfo(staged).size();
                say(i, Update_Run::progress_line(size, size));
                say(i, shown_name(i) + " download finished!");
                say(i, md5_hex);
                say(i, Run_Text::tr("Download file ") + n + " finished.");
                staging->add(staged, root + entry.path, entry.md5, entry.sha256,
                             entry.path == "/Config/update.ini");
                run.record.add_file(i, root + entry.path, "reused", 0);
                complete(i);
                return;
            }
        }
        remove_no_follow(staged);
    }
    Manifest::Alternative source;
    const Form form = form_for(i, &source);
    std::unique_ptr<Transfer_Sink> sink;
    switch (form) {
    case Form::Patch:
        run.note(Run_Text::tr("File %1 comes as a patch of the installed copy: %2 bytes.")
                     .arg(n)
                     .arg(source.size));
        sink = std::make_unique<Patch_Sink>(staged + ".new", root + entry.path, Manifest::patch_file_limit,
                                            entry.size);
        break;
    case Form::Compressed:
        run.note(Run_Text::tr("File %1 comes compressed: %2 bytes.").arg(n).arg(source.size));
        sink = std::make_unique<Zstd_Sink>(staged + ".new", entry.size);
        break;
    case Form::Plain:
        sink = std::make_unique<Partial_Sink>(staged + ".part", entry.url);
        break;
    }
    Transfer::Limits limits = run.transfer_limits();
    // A body larger than the manifest says is refused as it arrives.
    limits.max_bytes = qMax<qint64>(0, source.size);
    // The lines of a form that may still fall back wait until it has delivered: a fallback then
    // leaves the window's lines as one download of the file would.
    Flight flight;
    flight.form = form;
    flight.buffered = form != Form::Plain;
    in_flight.insert(i, flight);
    Transfer *transfer = run.launch(
        QUrl(source.url, QUrl::TolerantMode), std::move(sink), limits,
        [this, i](const QString &text) {
            const auto it = in_flight.find(i);
            if (it != in_flight.end() && it->buffered)
                it->lines.append(text);
            else
                say(i, text);
        },
        false, shown_name(i));
    if (!transfer) {
        const Flight failed = in_flight.take(i);
        if (form != Form::Plain) {
            note_lines(failed.lines);
            fall_back(i, form, Run_Text::tr("it could not be requested"));
        } else {
            stop(Run_Text::tr("Download file %1 could not be started.").arg(n));
        }
        return;
    }
    Flight &started = in_flight[i];
    started.transfer = transfer;
    // What an earlier run left is continued; should it not match, it is fetched again whole.
    started.buffered = started.buffered || transfer->resumed_from() > 0;
    started.wire_size = source.size < 0 ? -1 : qMax<qint64>(0, source.size - transfer->resumed_from());
    if (started.wire_size < 0)
        plan_known = false;
    else
        planned_bytes += started.wire_size;
    connect(transfer, &Transfer::progress, this, [this, i](qint64 bytes, qint64) {
        if (stopped || !in_flight.contains(i))
            return;
        in_flight[i].received = bytes;
        report_transfers();
    });
    connect(transfer, &Transfer::completed, this, [this, transfer, i] { file_arrived(transfer, i); });
}

void Update_Pass::note_lines(const QStringList &lines)
{
    for (const QString &text : lines)
        run.note(text);
}

void Update_Pass::report_transfers()
{
    qint64 sum = 0, expected = 0;
    for (const Flight &flight : qAsConst(in_flight)) {
        if (!flight.transfer)
            continue;
        sum += flight.received;
        expected = flight.wire_size < 0 || expected < 0 ? -1 : expected + flight.wire_size;
    }
    emit run.file_progress(sum, expected);
    if (total_bytes > 0)
        report_bytes();
    report_fetched(sum);
}

void Update_Pass::report_fetched(qint64 in_flight_bytes)
{
    wire_meter.set_total(plan_known ? planned_bytes : -1);
    wire_meter.update(fetched_bytes + in_flight_bytes, fetched_bytes + in_flight_bytes);
    if (!fetch_clock.isValid() || fetch_clock.elapsed() >= 250 || in_flight.isEmpty()) {
        fetch_clock.start();
        emit run.fetch_text(wire_meter.text());
    }
}

void Update_Pass::fall_back(int i, Form form, const QString &why)
{
    const QString n = QString::number(i);
    QFile::remove(staged_path_of(i) + ".new");
    if (form == Form::Patch) {
        run.note(Run_Text::tr("The patch for file %1 cannot be used (%2); the whole file is fetched instead.")
                     .arg(n, why));
        next_form.insert(i, Form::Compressed);
    } else {
        run.note(Run_Text::tr("The compressed file %1 cannot be used (%2); the plain file is fetched instead.")
                     .arg(n, why));
        next_form.insert(i, Form::Plain);
    }
    queued.push_front(i);
    start_transfers();
}

void Update_Pass::file_arrived(Transfer *transfer, int i)
{
    const Flight flight = in_flight.take(i);
    // What did not come is no longer to come; what came has travelled.
    if (flight.wire_size >= 0)
        planned_bytes += transfer->bytes_received() - flight.wire_size;
    fetched_bytes += transfer->bytes_received();
    if (in_flight.isEmpty()) {
        report_fetched(0);
        emit run.transfer_ended();
    }
    if (stopped || run.is_stopping() || !Staged_Install::checkpoint("downloaded", i))
        return;
    const QString n = QString::number(i);
    const Manifest::Entry entry = web_ini.entry(i);
    if (!transfer->succeeded()) {
        if (flight.form != Form::Plain) {
            note_lines(flight.lines);
            fall_back(i, flight.form, transfer->error_text());
        } else if (transfer->resume_was_refused() && !fetched_again.contains(i)) {
            // The server cannot continue what an earlier run left (416: the range lies past the
            // end of its file): that file starts over, once.
            note_lines(flight.lines);
            fetched_again.insert(i);
            run.note(Run_Text::tr("The rest of the partial file %1 was refused (%2); it is fetched again from its "
                                  "first byte.")
                         .arg(n, transfer->error_text()));
            queued.push_front(i);
            start_transfers();
        } else {
            for (const QString &text : flight.lines)
                say(i, text);
            stop(Run_Text::tr("Download file %1 failed.").arg(n), transfer->disk_was_full());
        }
        return;
    }
    const bool md5_ok = same_digest(entry.md5, transfer->stored_md5());
    const bool sha_ok = entry.sha256.isEmpty() || same_digest(entry.sha256, transfer->stored_sha256());
    if (!(md5_ok && sha_ok)) {
        if (flight.form != Form::Plain) {
            note_lines(flight.lines);
            fall_back(i, flight.form, Run_Text::tr("the rebuilt file does not match the web ini"));
            return;
        }
        // What an earlier run left was not the beginning of this file after all: it is fetched whole.
        if (transfer->resumed_from() > 0 && !fetched_again.contains(i)) {
            note_lines(flight.lines);
            fetched_again.insert(i);
            QFile::remove(staged_path_of(i) + ".part");
            QFile::remove(Partial_Sink::validators_path(staged_path_of(i) + ".part"));
            run.note(Run_Text::tr("The resumed file %1 does not match the web ini; it is fetched again, whole.")
                         .arg(n));
            queued.push_front(i);
            start_transfers();
            return;
        }
    }
    for (const QString &text : flight.lines)
        say(i, text);
    say(i, Run_Text::tr("Download file ") + n + " finished.");
    if (!(md5_ok && sha_ok)) {
        QFile::remove(staged_path_of(i) + ".part");
        if (!md5_ok)
            stop(Run_Text::tr("The downloaded file %1 does not match the web ini: MD5 %2 expected, %3 received.")
                     .arg(n, entry.md5, transfer->stored_md5()));
        else
            stop(Run_Text::tr(
                     "The downloaded file %1 does not match the web ini: SHA-256 %2 expected, %3 received.")
                     .arg(n, entry.sha256, transfer->stored_sha256()));
        return;
    }
    const QString staged = staged_path_of(i);
    QFile::remove(staged);
    if (!QFile::rename(transfer->target_path(), staged)) {
        stop(Run_Text::tr("Download file %1 failed.").arg(n));
        return;
    }
    // Config/update.ini names the edition: it goes in last, so an install cut short is never
    // taken for the new edition.
    staging->add(staged, root + entry.path, entry.md5, entry.sha256, entry.path == "/Config/update.ini");
    static const char *const form_names[] = {"patch", "compressed", "plain"};
    run.record.add_file(i, root + entry.path, form_names[int(flight.form)], transfer->bytes_received());
    slice.start();
    complete(i);
    start_transfers();
    if (!stopped && !installed)
        report_transfers();
}

void Update_Pass::install()
{
    if (staging && staging->staged_count() > 0) {
        run.note(Run_Text::tr("Install the downloaded files: %1").arg(staging->staged_count()));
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
            run.note(Run_Text::tr("Installed: %1").arg(target));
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
    const QStringList installed = staging->targets();
    const QSet<QString> targets(installed.cbegin(), installed.cend());
    for (int n = 0; n < web_ini.count(); ++n) {
        const QString target = root + web_ini.path_of(n);
        if (targets.contains(target)) {
            const Manifest::Entry entry = web_ini.entry(n);
            digest_cache.record(target, stamp_of(target), stamped_ns, entry.md5, entry.sha256);
        }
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

void Update_Pass::stop(const QString &why, bool disk_full)
{
    if (stopped)
        return;
    // The lines of the entries before the one that failed, and its own, come out first.
    for (auto it = waiting.begin(); it != waiting.end(); ++it) {
        if (it->first != cursor)
            for (const QString &text : qAsConst(it->second.lines))
                run.say(text);
        it->second.lines = QStringList();
    }
    stopped = true;
    run.say(why);
    run.say(Run_Text::tr("Update stopped. The installation was not changed."));
    abandon();
    // Room first after a full disk; otherwise what arrived saves the next try its transfer.
    const qint64 staged = staged_bytes();
    if (disk_full && staging) {
        staging->discard();
        run.say(Run_Text::tr("The files fetched for the update were removed: %1 MB freed.").arg(megabytes(staged)));
    } else if (staged > 0) {
        run.say(Run_Text::tr("The files fetched so far are kept for the next try: %1 MB in %2.")
                    .arg(megabytes(staged), staging->files_dir()));
    }
    run.end_run(Run_Outcome::Failed, why);
}

void Update_Pass::abandon()
{
    stopped = true;
    // What arrived stays staged for the next run; nothing else of this pass goes on.
    const auto transfers = in_flight;
    in_flight.clear();
    queued.clear();
    for (const Flight &flight : transfers)
        if (flight.transfer && !flight.transfer->is_finished())
            flight.transfer->abort(Run_Text::tr("stopped"));
    forget_local_digests();
    if (staging)
        staging->keep_for_later();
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
    run.say(Run_Text::tr("Main dir in: ") + root);
    emit run.total_progress(total + 1, total + 2);

    if (!run.is_windows()) {
        run.say(Run_Text::tr("Grant executable permissions in linux."));
        const bool whole = grant_execute_permissions(
            root,
            [this](const QString &path, bool granted) {
                run.say(Run_Text::tr("Treat: ") + path +
                        (granted ? Run_Text::tr(" successful.") : Run_Text::tr(" failed.")));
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
    run.say("Update finished.");
    const QString main_path = root + web_ini.value("Path", "Path_" + QString::number(web_ini.main_number()));
    run.flush_lines();
    emit run.restart_due(main_path);
    run.say("Main Path: " + main_path);
    run.say(Run_Text::tr("Update progress finished."));
    forget_local_digests();
    run.record.set("entries_unchanged", unchanged_entries);
    run.save_log(run.planned_log_path());
    run.end_run(Run_Outcome::Updated, QString(), Update_Run::Ending::Quiet);
}
