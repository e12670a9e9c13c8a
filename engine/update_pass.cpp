#include "engine/update_pass.h"

#include "engine/digest_ahead.h"
#include "engine/partial_sink.h"
#include "engine/pass_meter.h"
#include "engine/patch_sink.h"
#include "engine/permission_step.h"
#include "engine/previous_edition.h"
#include "engine/run_text.h"
#include "engine/transfer_pool.h"
#include "engine/zstd_sink.h"
#include "support/digest.h"
#include "support/file_stamp.h"
#include "support/md5_tool.h"
#include "support/no_follow.h"

#include <QDir>
#include <QFileInfo>
#include <QMap>
#include <QStorageInfo>
#include <QStringBuilder>
#include <QTemporaryFile>
#include <QTimer>
#include <QUrl>

#ifndef Q_OS_WIN
#include <cerrno>
#include <cstring>
#include <unistd.h>
#endif

namespace {

// Whether what stands at `path` would survive being removed as a file: a real directory (a link
// to one goes), or, where the system says so up front, an entry of a folder this process may not
// change. The installed copy stays until the install; this is the moment a removal would fail.
bool removal_would_fail(const QString &path)
{
    const Path_Kind kind = path_kind(path);
    if (kind == Path_Kind::Missing)
        return false;
    if (kind == Path_Kind::Directory)
        return true;
#ifdef Q_OS_WIN
    return false;
#else
    const QByteArray folder = QFile::encodeName(QFileInfo(path).path());
    return ::access(folder.constData(), W_OK | X_OK) != 0 && errno != ENOENT;
#endif
}

// Longest stretch of unchanged entries handled before the event loop gets a turn.
constexpr int slice_ms = 20;

// How far the walk may run ahead of the first entry still waiting for its file.
constexpr int lookahead = 2048;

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

// Whether the updater may create and replace files in `folder`.
Result may_write(const QString &folder)
{
#ifdef Q_OS_WIN
    QTemporaryFile probe(folder + "/.update-probe-XXXXXX");
    if (probe.open())
        return Result();
    return Result::failure(probe.errorString());
#else
    if (::access(QFile::encodeName(folder).constData(), W_OK | X_OK) == 0)
        return Result();
    return Result::failure(QString::fromLocal8Bit(std::strerror(errno)));
#endif
}

} // namespace

Update_Pass::Update_Pass(Transfer_Pool &pool, const Manifest &manifest, const Pass_Options &options,
                         QObject *parent)
    : QObject(parent), pool(pool), web_ini(manifest), options(options), root(options.root),
      the(Run_Text::tr("The ")), digest_cache(std::move(this->options.loaded_cache)),
      lines([this](const QString &text) { tell(text); }, [this](int entry) { entry_passed(entry); }),
      meter(new Pass_Meter(manifest, this))
{
    if (!digest_cache) {
        digest_cache = std::make_shared<Digest_Cache>(root, Digest_Cache::path_in(root));
        // A repair trusts nothing remembered: every file is read again (and remembered afresh).
        if (!options.repair)
            digest_cache->load();
    }
    local_digests = std::make_unique<Digest_Ahead>(
        qMax(web_ini.count(), 1), [this](int n) { return root + web_ini.path_of(n); }, digest_cache.get());
    if (!options.windows)
        permission_preview = std::make_unique<Permission_Preview>(root);
    connect(meter, &Pass_Meter::bar, this, &Update_Pass::total_progress);
    connect(meter, &Pass_Meter::bar_text, this, &Update_Pass::total_text);
    connect(meter, &Pass_Meter::flights_bar, this, &Update_Pass::file_progress);
}

Update_Pass::~Update_Pass()
{
    abandon();
    staged_look_job.wait();
    install_job.wait();
    finish_job.wait();
}

bool Update_Pass::start_staging()
{
    staging = std::make_unique<Staged_Install>(root + "/TEMP/Update", native_replace_strategy(),
                                               options.checkpoint);
    // Files staged for this edition by an earlier run are kept, to be used or resumed.
    const Result prepared = staging->prepare_for(web_ini.value("Current", "Edition"));
    if (!prepared) {
        stop(prepared.error(), Run_Text::tr("the staging area cannot be prepared"));
        return false;
    }
    slice.start();
    return true;
}

void Update_Pass::step(int entry, int entries)
{
    total = entries;
    meter->set_entries(entries);
    walk_at = qMax(walk_at, entry);
    // The manifest's checks and the pass's start had this turn of the event loop; the walk has
    // the next ones.
    yield();
}

void Update_Pass::yield(int delay_ms)
{
    // Let the window repaint and take input; the walk goes on from where it is.
    if (walk_scheduled)
        return;
    walk_scheduled = true;
    QTimer::singleShot(delay_ms, this, [this] {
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
        if (walk_at - lines.cursor() >= lookahead) {
            walk_waits = true;
            return;
        }
        // A digest still being taken is not waited for here: the walk comes back shortly.
        const bool digested_ahead = local_digests && walk_at < local_digests->entry_count();
        if (digested_ahead && !local_digests->wait_for(walk_at, 0)) {
            yield(2);
            return;
        }
        examine(walk_at++);
        if (slice.elapsed() > slice_ms) {
            yield();
            return;
        }
    }
    if (!stopped && lines.cursor() >= examined() && !installed)
        install();
}

void Update_Pass::tell(const QString &text)
{
    if (options.say)
        options.say(text);
    else
        emit line(text);
}

void Update_Pass::examine(int i)
{
    const QString n = QString::number(i);
    // Each line is put together in one piece: a pass says five for each of its entries.
    say(i,
        QLatin1String("[Checking]: ") % QString::number(i + 1) % QLatin1Char('/') % QString::number(total));
    // The two values a file that has not changed needs; the rest of the entry only if it has.
    const QString local_path = root % web_ini.path_of(i);
    say(i, the % n % QLatin1String(" file should be located at: ") % local_path);

    const bool digested_ahead = local_digests && i < local_digests->entry_count();
    const QString local_md5 = digested_ahead ? local_digests->result(i) : Md5_Tool().file_md5(local_path);
    const QString md5 = web_ini.md5_of(i);
    say(i, QLatin1String("MD5 of file ") % n % QLatin1String(" in ini should be: ") % md5);
    say(i, QLatin1String("MD5 of file ") % n % QLatin1String(" in local is: ") % local_md5);

    // Digest texts are compared exactly: one the manifest writes in upper case never matches, and
    // its file is fetched (and then verified without regard to case).
    if (md5 == local_md5) {
        say(i, QLatin1String("The ") % n % QLatin1String(" file does not need update/modify."));
        ++unchanged_entries;
        complete(i);
        return;
    }
    say(i, the + n + " file needs update/modify.");
    // An old copy that cannot be removed is warned of where its removal comes, and again as the
    // download starts and looks at its target (the entry's folder and the address's file name,
    // most often the same path). The install then fails on it, and the installation stays as it was.
    const auto warning = [](const QString &path) {
        return Run_Text::tr("WARNING") + ": Remove the old file failed at: " + path;
    };
    const bool old_copy_kept = removal_would_fail(local_path);
    if (old_copy_kept)
        say(i, warning(local_path));
    say(i, Run_Text::tr("Download file ") + n + " to: " + local_path);
    const QString target = QFileInfo(local_path).path() + "/" + shown_name(i);
    if (target == local_path ? old_copy_kept : removal_would_fail(target))
        say(i, warning(target));
    local_md5s.insert(i, local_md5);
    // The new copy is staged and verified; the installed one stays until all are ready.
    queued.push_back(i);
    start_transfers();
}

void Update_Pass::complete(int entry)
{
    // A file that arrived counts at once, though its lines may wait for those before it.
    lines.complete(entry);
    if (stopped)
        return;
    if (walk_waits && walk_at - lines.cursor() < lookahead) {
        walk_waits = false;
        yield();
    }
    if (lines.cursor() >= examined() && walk_at >= examined() && !installed)
        install();
}

void Update_Pass::entry_passed(int entry)
{
    meter->entry_behind(entry);
    emit entry_reached(entry + 1);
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

QString Update_Pass::shown_name(int i) const
{
    // The name the manifest's own address gives, whatever form the file travels in.
    return Manifest::url_file_name(QUrl(web_ini.entry(i).url, QUrl::TolerantMode));
}

void Update_Pass::fetch(int entry, int entries)
{
    total = qMax(total, entries);
    meter->set_entries(total);
    queued.push_back(entry);
    start_transfers();
}

void Update_Pass::start_transfers()
{
    // A file whose response is over frees its connection for the next while its digests are
    // finished beside; a few more of those may wait, not many.
    while (!stopped && receiving() < options.parallel && in_flight.size() < options.parallel + 2 &&
           !queued.empty() && ready_to_fetch()) {
        const int entry = queued.front();
        queued.pop_front();
        start_transfer(entry);
    }
}

int Update_Pass::receiving() const
{
    int count = 0;
    for (const Flight &flight : in_flight)
        count += flight.answered ? 0 : 1;
    return count;
}

bool Update_Pass::ready_to_fetch()
{
    if (preflight_done)
        return true;
    // The digests are taken on other threads: looked at again shortly, the window meanwhile free.
    // The look itself (every entry) has a turn of the event loop of its own.
    const bool digests_known = !local_digests || local_digests->all_done();
    if (!digests_known || !preflight_due) {
        if (!preflight_scheduled) {
            preflight_scheduled = true;
            QTimer::singleShot(digests_known ? 0 : 20, this, [this] {
                preflight_scheduled = false;
                preflight_due = !local_digests || local_digests->all_done();
                start_transfers();
            });
        }
        return false;
    }
    preflight_done = true;
    const Result ready = preflight();
    if (ready)
        return true;
    stop(ready.error(), ready.error().startsWith(Run_Text::tr("Not enough free space"))
                            ? Run_Text::tr("there is not enough free space")
                            : Run_Text::tr("the installation cannot be written"));
    return false;
}

Result Update_Pass::preflight()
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
        const bool known = local_digests && n < local_digests->entry_count();
        const QString local_md5 =
            known ? local_digests->result(n) : Md5_Tool().file_md5(root + web_ini.path_of(n));
        if (web_ini.md5_of(n) == local_md5)
            continue;
        const Manifest::Entry entry = web_ini.entry(n);
        const QString target = root + entry.path;
        const QString folder = existing_folder(target);
        folders.insert(folder);
        const qint64 size = qMax<qint64>(0, entry.size);
        const QString staged = staging->files_dir() + "/" + entry.md5.toLower();
        const qint64 already = path_kind(staged) == Path_Kind::File ? QFileInfo(staged).size()
                               : path_kind(staged + ".part") == Path_Kind::File
                                   ? QFileInfo(staged + ".part").size()
                                   : 0;
        needs[staging_mount] += qMax<qint64>(0, size - already);
        // What it will bring over the network, in the form it will most likely come in.
        Form_Chooser::Situation situation;
        situation.partial_left = path_kind(staged + ".part") == Path_Kind::File && already > 0;
        situation.local_md5 = local_md5;
        situation.installed_size = QFileInfo(target).size();
        const qint64 wire = Form_Chooser::choose(web_ini, n, situation).source.size;
        meter->plan(n, path_kind(staged) == Path_Kind::File ? 0
                       : wire < 0                           ? -1
                                                            : qMax<qint64>(0, wire - already));
        const QString target_mount = mount_of(folder);
        if (target_mount != staging_mount)
            needs[target_mount] += size;
    }
    meter->plan_known();
    for (auto it = needs.cbegin(); it != needs.cend(); ++it) {
        const qint64 free_bytes = QStorageInfo(it.key()).bytesAvailable();
        if (free_bytes >= 0 && it.value() > free_bytes)
            return Result::failure(
                Run_Text::tr("Not enough free space on %1: the update needs %2 MB, %3 MB are free.")
                    .arg(it.key(), megabytes(it.value()), megabytes(free_bytes)));
    }
    for (const QString &folder : qAsConst(folders)) {
        const Result writable = may_write(folder);
        if (!writable)
            return Result::failure(
                Run_Text::tr("The updater cannot write to %1 (%2). Run it as a user who may "
                             "change the installation.")
                    .arg(folder, writable.error()));
    }
    return Result();
}

bool Update_Pass::needs_look(int i)
{
    if (looked_at.contains(i))
        return false;
    const Manifest::Entry entry = web_ini.entry(i);
    const QString staged = staged_path_of(i);
    const QString part = staged + ".part";
    const bool whole_staged = path_kind(staged) != Path_Kind::Missing;
    // A partial file that already holds the whole file, or more: a request for its rest would ask
    // past the end of the file, and be refused on every run.
    const bool part_past_end =
        entry.size >= 0 && path_kind(part) == Path_Kind::File && QFileInfo(part).size() >= entry.size;
    return whole_staged || part_past_end;
}

void Update_Pass::start_transfer(int i)
{
    // What an earlier run staged is verified first, off the window's thread: a large file takes a
    // while to digest.
    if (!fetched_again.contains(i) && !next_form.contains(i) && needs_look(i)) {
        staged_to_look_at.push_back(i);
        look_at_next_staged();
        return;
    }
    launch(i);
}

void Update_Pass::look_at_next_staged()
{
    if (looking || staged_to_look_at.empty() || stopped)
        return;
    looking = true;
    const int i = staged_to_look_at.front();
    staged_to_look_at.pop_front();
    looked_at.insert(i);
    const Manifest::Entry entry = web_ini.entry(i);
    const QString staged = staged_path_of(i);
    staged_look_job.start<Staged_Look>(
        this,
        [i, entry, staged] {
            Staged_Look look;
            look.entry = i;
            const QString part = staged + ".part";
            if (entry.size >= 0 && path_kind(part) == Path_Kind::File &&
                QFileInfo(part).size() >= entry.size && path_kind(staged) == Path_Kind::Missing) {
                const bool whole = QFileInfo(part).size() == entry.size &&
                                   Staged_Install::matches(part, entry.md5, entry.sha256) &&
                                   rename_own_file(part, staged);
                if (!whole)
                    look.note =
                        Run_Text::tr("The partial file of %1 holds more than the file; it is fetched again "
                                     "from its first byte.")
                            .arg(entry.file);
                remove_no_follow(part);
                remove_no_follow(Partial_Sink::validators_path(part));
            }
            // Anything but a regular file standing there (a link above all) is not ours.
            if (path_kind(staged) != Path_Kind::Missing && path_kind(staged) != Path_Kind::File)
                remove_no_follow(staged);
            if (path_kind(staged) == Path_Kind::File) {
                Digest_Stream md5(Digest_Kind::Md5), sha256(Digest_Kind::Sha256);
                if (digest_file_into(staged, {&md5, &sha256})) {
                    look.md5 = md5.hex();
                    const QString sha256_hex = sha256.hex();
                    look.reusable = same_digest(look.md5, entry.md5) &&
                                    (entry.sha256.isEmpty() || same_digest(sha256_hex, entry.sha256));
                    look.size = QFileInfo(staged).size();
                }
                if (!look.reusable)
                    remove_no_follow(staged);
            }
            return look;
        },
        [this](const Staged_Look &look) { looked(look); });
}

void Update_Pass::looked(const Staged_Look &look)
{
    looking = false;
    if (stopped)
        return;
    if (!look.note.isEmpty())
        emit note(look.note);
    if (look.reusable)
        reuse(look);
    else
        launch(look.entry);
    look_at_next_staged();
}

void Update_Pass::reuse(const Staged_Look &look)
{
    // Fetched whole by an earlier run of this edition: used as it is, and told as the download it
    // stands for.
    const int i = look.entry;
    const Manifest::Entry entry = web_ini.entry(i);
    emit note(Run_Text::tr("%1 was fetched by an earlier run and is used as it is.").arg(entry.file));
    say(i, Transfer_Pool::progress_line(look.size, look.size));
    say(i, shown_name(i) + " download finished!");
    say(i, look.md5);
    say(i, Run_Text::tr("Download file ") + QString::number(i) + " finished.");
    staging->add(staged_path_of(i), root + entry.path, entry.md5, entry.sha256,
                 entry.path == "/Config/update.ini");
    emit file_fetched(i, root + entry.path, "reused", 0);
    complete(i);
}

void Update_Pass::launch(int i)
{
    const Manifest::Entry entry = web_ini.entry(i);
    const QString staged = staged_path_of(i);
    const QString n = QString::number(i);
    Form_Chooser::Situation situation;
    situation.earliest =
        fetched_again.contains(i) ? Form_Chooser::Form::Plain : next_form.value(i, Form_Chooser::Form::Patch);
    situation.partial_left = QFileInfo(staged + ".part").size() > 0;
    situation.local_md5 = local_md5s.value(i);
    situation.installed_size = QFileInfo(root + entry.path).size();
    const Form_Chooser::Choice choice = Form_Chooser::choose(web_ini, i, situation);
    std::unique_ptr<Transfer_Sink> sink;
    switch (choice.form) {
    case Form_Chooser::Form::Patch:
        emit note(Run_Text::tr("File %1 comes as a patch of the installed copy: %2 bytes.")
                      .arg(n)
                      .arg(choice.source.size));
        sink = std::make_unique<Patch_Sink>(staged + ".new", root + entry.path, Manifest::patch_file_limit,
                                            entry.size);
        break;
    case Form_Chooser::Form::Compressed:
        emit note(Run_Text::tr("File %1 comes compressed: %2 bytes.").arg(n).arg(choice.source.size));
        sink = std::make_unique<Zstd_Sink>(staged + ".new", entry.size);
        break;
    case Form_Chooser::Form::Plain:
        sink = std::make_unique<Partial_Sink>(staged + ".part", entry.url);
        break;
    }
    // A SHA-256 that nothing checks is not taken: the MD5 alone runs at the speed of the network.
    if (entry.sha256.isEmpty())
        sink->skip_sha256();
    Transfer::Limits limits = pool.limits();
    // A body larger than the manifest says is refused as it arrives.
    limits.max_bytes = qMax<qint64>(0, choice.source.size);
    const QUrl source(choice.source.url, QUrl::TolerantMode);
    QString error;
    Transfer *transfer = pool.start(source, std::move(sink), limits, &error);
    if (!transfer) {
        const QString failure = Run_Text::tr("Download failed: %1 (%2)").arg(source.toString(), error);
        if (choice.form != Form_Chooser::Form::Plain) {
            emit note(failure);
            fall_back(i, choice.form, Run_Text::tr("it could not be requested"));
        } else {
            say(i, failure);
            stop(Run_Text::tr("Download file %1 could not be started: %2 from %3 (%4).")
                     .arg(n, entry.path.mid(1), source.toString(), error),
                 Run_Text::tr("download file %1 could not be started").arg(n));
        }
        return;
    }
    // The lines of a form that may still fall back, or of a resumed file that may not match, wait
    // until the file is accepted: a fallback then leaves the window's lines as one download would.
    Flight flight;
    flight.transfer = transfer;
    flight.form = choice.form;
    flight.buffered = choice.form != Form_Chooser::Form::Plain || transfer->resumed_from() > 0;
    in_flight.insert(i, flight);
    Transfer_Pool::tell(
        transfer,
        [this, i](const QString &text) {
            const auto it = in_flight.find(i);
            if (it != in_flight.end() && it->buffered)
                it->lines.append(text);
            else if (it != in_flight.end())
                say(i, text);
        },
        shown_name(i));
    meter->flight_started(
        i, choice.source.size < 0 ? -1 : qMax<qint64>(0, choice.source.size - transfer->resumed_from()));
    connect(transfer, &Transfer::progress, this, [this, i](qint64 bytes, qint64) {
        if (!stopped)
            meter->flight_progress(i, bytes);
    });
    connect(transfer, &Transfer::response_ended, this, [this, transfer, i] {
        const auto it = in_flight.find(i);
        if (it == in_flight.end() || it->transfer != transfer || transfer->is_finished() || it->answered)
            return;
        it->answered = true;
        start_transfers();
    });
    connect(transfer, &Transfer::completed, this, [this, transfer, i] { file_arrived(transfer, i); });
}

void Update_Pass::note_lines(const QStringList &held)
{
    for (const QString &text : held)
        emit note(text);
}

void Update_Pass::fall_back(int i, Form_Chooser::Form form, const QString &why)
{
    const QString n = QString::number(i);
    remove_no_follow(staged_path_of(i) + ".new");
    if (form == Form_Chooser::Form::Patch)
        emit note(
            Run_Text::tr("The patch for file %1 cannot be used (%2); the whole file is fetched instead.")
                .arg(n, why));
    else
        emit note(
            Run_Text::tr("The compressed file %1 cannot be used (%2); the plain file is fetched instead.")
                .arg(n, why));
    next_form.insert(i, Form_Chooser::after(form));
    queued.push_front(i);
    start_transfers();
}

void Update_Pass::file_arrived(Transfer *transfer, int i)
{
    const Flight flight = in_flight.take(i);
    meter->flight_ended(i, transfer->bytes_received());
    if (in_flight.isEmpty())
        emit transfers_idle();
    if (stopped || (options.checkpoint && !options.checkpoint("downloaded", i)))
        return;
    // The bars once the file is done or tried again, whatever comes of it.
    struct Refresh
    {
        Pass_Meter *meter;
        const bool &stopped;
        ~Refresh()
        {
            if (!stopped)
                meter->refresh();
        }
    } refresh{meter, stopped};
    const Manifest::Entry entry = web_ini.entry(i);
    if (!transfer->succeeded()) {
        transfer_failed(transfer, i, entry, flight);
        return;
    }
    const bool md5_ok = same_digest(entry.md5, transfer->stored_md5());
    const bool sha_ok = entry.sha256.isEmpty() || same_digest(entry.sha256, transfer->stored_sha256());
    if (!(md5_ok && sha_ok) && tried_again(transfer, i, flight))
        return;
    const QString n = QString::number(i);
    for (const QString &text : flight.lines)
        say(i, text);
    say(i, Run_Text::tr("Download file ") + n + " finished.");
    if (!(md5_ok && sha_ok)) {
        remove_no_follow(staged_path_of(i) + ".part");
        const QString cause = Run_Text::tr("the downloaded file %1 does not match the web ini").arg(n);
        if (!md5_ok)
            stop(Run_Text::tr(
                     "The downloaded file %1 does not match the web ini: MD5 %2 expected, %3 received.")
                     .arg(n, entry.md5, transfer->stored_md5()),
                 cause);
        else
            stop(Run_Text::tr(
                     "The downloaded file %1 does not match the web ini: SHA-256 %2 expected, %3 received.")
                     .arg(n, entry.sha256, transfer->stored_sha256()),
                 cause);
        return;
    }
    keep_fetched(transfer, i, entry, flight);
}

void Update_Pass::transfer_failed(Transfer *transfer, int i, const Manifest::Entry &entry,
                                  const Flight &flight)
{
    const QString n = QString::number(i);
    if (flight.form != Form_Chooser::Form::Plain) {
        note_lines(flight.lines);
        fall_back(i, flight.form, transfer->error_text());
    } else if (transfer->resume_was_refused() && !fetched_again.contains(i)) {
        // The server cannot continue what an earlier run left (416: the range lies past the
        // end of its file): that file starts over, once.
        note_lines(flight.lines);
        fetched_again.insert(i);
        emit note(
            Run_Text::tr("The rest of the partial file %1 was refused (%2); it is fetched again from its "
                         "first byte.")
                .arg(n, transfer->error_text()));
        queued.push_front(i);
        start_transfers();
    } else {
        for (const QString &text : flight.lines)
            say(i, text);
        stop(Run_Text::tr("Download file %1 failed: %2 from %3 (%4).")
                 .arg(n, entry.path.mid(1), transfer->url().toString(), transfer->error_text()),
             Run_Text::tr("download file %1 failed").arg(n), transfer->disk_was_full());
    }
}

bool Update_Pass::tried_again(Transfer *transfer, int i, const Flight &flight)
{
    if (flight.form != Form_Chooser::Form::Plain) {
        note_lines(flight.lines);
        fall_back(i, flight.form, Run_Text::tr("the rebuilt file does not match the web ini"));
        return true;
    }
    // What an earlier run left was not the beginning of this file after all: it is fetched whole.
    if (transfer->resumed_from() > 0 && !fetched_again.contains(i)) {
        note_lines(flight.lines);
        fetched_again.insert(i);
        remove_no_follow(staged_path_of(i) + ".part");
        remove_no_follow(Partial_Sink::validators_path(staged_path_of(i) + ".part"));
        emit note(Run_Text::tr("The resumed file %1 does not match the web ini; it is fetched again, whole.")
                      .arg(QString::number(i)));
        queued.push_front(i);
        start_transfers();
        return true;
    }
    return false;
}

void Update_Pass::keep_fetched(Transfer *transfer, int i, const Manifest::Entry &entry, const Flight &flight)
{
    const QString n = QString::number(i);
    const QString staged = staged_path_of(i);
    remove_no_follow(staged);
    const Result kept = rename_own_file(transfer->target_path(), staged);
    if (!kept) {
        stop(Run_Text::tr("Download file %1 failed: %2 cannot be kept (%3).")
                 .arg(n, entry.path.mid(1), kept.error()),
             Run_Text::tr("download file %1 failed").arg(n));
        return;
    }
    // Config/update.ini names the edition: it goes in last, so an install cut short is never
    // taken for the new edition.
    staging->add(staged, root + entry.path, entry.md5, entry.sha256, entry.path == "/Config/update.ini");
    emit file_fetched(i, root + entry.path, Form_Chooser::name(flight.form), transfer->bytes_received());
    slice.start();
    complete(i);
    start_transfers();
}

void Update_Pass::install()
{
    installed = true;
    if (!staging || staging->staged_count() == 0) {
        installed_all(QString());
        return;
    }
    emit note(Run_Text::tr("Install the downloaded files: %1").arg(staging->staged_count()));
    // The moves and their flushes take a while on a large install: on a thread of their own,
    // while the window keeps turning (and waits for them before it closes).
    emit installing(true);
    Staged_Install *install = staging.get();
    install_job.start<Result>(
        this, [install] { return install->commit(); },
        [this](const Result &committed) {
            emit installing(false);
            // A checkpoint that stopped the install dead leaves it as a crash would.
            if (Staged_Install::is_stopped_dead(committed))
                return;
            installed_all(committed.error());
        });
}

void Update_Pass::installed_all(const QString &error)
{
    if (stopped)
        return;
    if (!error.isEmpty()) {
        stop(Run_Text::tr("Install failed: %1").arg(error), Run_Text::tr("the files could not be installed"));
        return;
    }
    if (staging && staging->staged_count() > 0) {
        for (const QString &target : staging->targets())
            emit note(Run_Text::tr("Installed: %1").arg(target));
        remember_installed_files();
        files_replaced = staging->staged_count();
    }
    if (options.repair)
        tell(Run_Text::tr("Repaired: %1 files differed from the published edition.").arg(files_replaced));
    conclude();
}

void Update_Pass::remember_installed_files()
{
    // The staging area knows what each file was staged with: asking the manifest would mean
    // going through every entry for the few that were installed.
    const qint64 stamped_ns = Digest_Cache::now_ns();
    for (const Staged_Install::Installed &file : staging->installed())
        digest_cache->record(file.target, stamp_of(file.target), stamped_ns, file.md5, file.sha256);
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
    digest_cache->save();
}

qint64 Update_Pass::staged_bytes() const
{
    qint64 bytes = 0;
    if (!staging || path_kind(staging->files_dir()) != Path_Kind::Directory)
        return 0;
    const QFileInfoList files =
        QDir(staging->files_dir()).entryInfoList(QDir::Files | QDir::Hidden | QDir::NoSymLinks);
    for (const QFileInfo &file : files)
        bytes += file.size();
    return bytes;
}

void Update_Pass::stop(const QString &why, const QString &cause, bool disk_full)
{
    if (stopped)
        return;
    // The lines of the entries before the one that failed, and its own, come out first.
    lines.release_all();
    stopped = true;
    tell(why);
    tell(Run_Text::tr("The update could not be completed because %1. The installation was not changed.")
             .arg(cause));
    abandon();
    // Room first after a full disk; otherwise what arrived saves the next try its transfer.
    const qint64 staged = staged_bytes();
    if (disk_full && staging) {
        staging->discard();
        tell(Run_Text::tr("The files fetched for the update were removed: %1 MB freed.")
                 .arg(megabytes(staged)));
    } else if (staged > 0) {
        tell(Run_Text::tr("The files fetched so far are kept for the next try: %1 MB in %2.")
                 .arg(megabytes(staged), staging->files_dir()));
    }
    Pass_Result result;
    result.error = why;
    result.unchanged_entries = unchanged_entries;
    result.files_digested = files_digested();
    emit concluded(result);
}

void Update_Pass::abandon()
{
    stopped = true;
    // What arrived stays staged for the next run; nothing else of this pass goes on.
    const auto transfers = in_flight;
    in_flight.clear();
    queued.clear();
    staged_to_look_at.clear();
    for (const Flight &flight : transfers)
        if (flight.transfer && !flight.transfer->is_finished())
            flight.transfer->abort(Run_Text::tr("stopped"));
    forget_local_digests();
    if (staging)
        staging->keep_for_later();
}

void Update_Pass::conclude()
{
    if (concluding)
        return;
    concluding = true;
    tell(Run_Text::tr("Create baned dir list"));
    tell(Run_Text::tr("Get all local file infomations."));
    tell(Run_Text::tr("Main dir in: ") + root);
    meter->inventory_done();
    if (options.windows) {
        permission_step_ended(true);
        return;
    }
    tell(Run_Text::tr("Grant executable permissions in linux."));
    // A large installation takes a while to walk: on a thread of its own, each file told as it is.
    std::shared_ptr<const File_Scanner::Listing> read_ahead;
    if (permission_preview) {
        read_ahead = permission_preview->take();
        permission_preview.reset();
    }
    permission_step = new Permission_Step(root, digest_cache.get(), options.checkpoint, this, read_ahead);
    connect(permission_step, &Permission_Step::treated, this, [this](const QString &path, bool granted) {
        tell(Run_Text::tr("Treat: ") + path +
             (granted ? Run_Text::tr(" successful.") : Run_Text::tr(" failed.")));
    });
    connect(permission_step, &Permission_Step::finished, this, &Update_Pass::permission_step_ended);
    permission_step->start();
}

void Update_Pass::permission_step_ended(bool whole)
{
    // A checkpoint that stopped the walk dead leaves it as a crash would.
    if (!whole)
        return;
    // The install's journal stays until here, so a crash in the permission step is finished by
    // the next start. Its end (old copies, staging area) and the digests learned go to disk on a
    // thread of their own.
    if (local_digests) {
        digested_before_reset = local_digests->files_digested();
        local_digests.reset();
    }
    Staged_Install *install = staging.get();
    Digest_Cache *cache = digest_cache.get();
    // The old copies become the previous edition before the install's end would remove them.
    Previous_Edition::Kept about;
    about.edition = options.keep_edition;
    about.replaced_by = web_ini.value("Current", "Edition");
    about.main_path = web_ini.value("Path", "Path_" + QString::number(web_ini.main_number()));
    const bool keep = !options.keep_edition.isEmpty() && install && install->staged_count() > 0;
    const QString temp_dir = root + "/TEMP";
    const QString install_root = root;
    finish_job.start<Kept_Outcome>(
        this,
        [install, cache, keep, about, temp_dir, install_root] {
            Kept_Outcome outcome;
            if (keep) {
                const Result kept = Previous_Edition::keep(temp_dir, install_root, about, install->replaced(),
                                                           &outcome.bytes);
                if (!kept) {
                    outcome.bytes = -1;
                    outcome.error = kept.error();
                }
            }
            if (install)
                install->finish();
            cache->save();
            return outcome;
        },
        [this](const Kept_Outcome &outcome) {
            kept = outcome;
            finished_all();
        });
}

void Update_Pass::finished_all()
{
    meter->all_done();
    tell("Update finished.");
    Pass_Result result;
    result.finished = true;
    result.files_replaced = files_replaced;
    result.unchanged_entries = unchanged_entries;
    result.files_digested = files_digested();
    result.main_path = root + web_ini.value("Path", "Path_" + QString::number(web_ini.main_number()));
    result.kept_bytes = kept.bytes;
    result.keep_error = kept.error;
    emit concluded(result);
}
