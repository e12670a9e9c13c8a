#include "engine/transfer_sink.h"

#include "engine/run_text.h"
#include "support/disk_sync.h"
#include "support/no_follow.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStorageInfo>
#include <QTemporaryFile>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include <optional>

#ifdef Q_OS_WIN
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

// MD5 and SHA-256 of what a sink writes. The first bytes are digested as they come; past
// `inline_bytes` a thread of its own takes over, so digesting a large file overlaps with its
// transfer instead of following it. At most `max_pending` bytes wait for it (the writer waits
// beyond that), so memory stays bounded whatever the link's speed.
class Transfer_Sink::Digests
{
public:
    explicit Digests(bool with_sha256) : with_sha256(with_sha256) {}
    ~Digests() { finish(); }

    void take(const char *data, qint64 size)
    {
        // Bytes an earlier run's MD5 state stands for already go to SHA-256 alone.
        if (total < md5_from) {
            const qint64 before = qMin(size, md5_from - total);
            take_into(false, data, before);
            data += before;
            size -= before;
        }
        if (size > 0)
            take_into(true, data, size);
    }

    // On a new stream (nothing taken yet): MD5 goes on from `state`, which stands for the first
    // bytes of what will be taken, at most `limit` of them. Returns how many, or -1 (nothing
    // changed) when it does not. A state is only a shortcut for a file's MD5, never a proof of its
    // bytes: it is taken only where SHA-256 still goes over every one of them.
    qint64 continue_md5(const QByteArray &state, qint64 limit)
    {
        Digest_Stream resumed(Digest_Kind::Md5);
        const qint64 at = resumed.restore_state(state);
        if (!with_sha256 || total != 0 || at <= 0 || at > limit)
            return -1;
        lanes[0].digest.restore_state(state);
        md5_from = at;
        return at;
    }

    // One digest fed directly on the caller's thread, by a reader of its own: no queue, no copy.
    // Not mixed with take() on the same stream.
    void add_to(Digest_Kind kind, const char *data, qint64 size)
    {
        if (kind == Digest_Kind::Md5) {
            lanes[0].digest.add(data, size);
            md5_added(size);
        } else if (with_sha256) {
            lanes[1].digest.add(data, size);
        }
    }

    // The MD5's state, written down every `checkpoint_bytes` of it on its own thread: a new one
    // once, else empty.
    QByteArray md5_checkpoint()
    {
        if (!checkpoint_ready.load(std::memory_order_acquire))
            return QByteArray();
        std::lock_guard<std::mutex> lock(mutex);
        checkpoint_ready.store(false, std::memory_order_relaxed);
        return std::exchange(checkpoint, QByteArray());
    }

    QString md5_hex()
    {
        finish();
        return lanes[0].hex;
    }
    QString sha256_hex()
    {
        finish();
        return lanes[1].hex;
    }
    bool on_threads() const { return started; }

private:
    static constexpr qint64 inline_bytes = 256 * 1024;
    static constexpr qint64 checkpoint_bytes = 32 * 1024 * 1024;
    static constexpr qint64 max_pending = 2 * 1024 * 1024;
    static constexpr qint64 piece_bytes = 1024 * 1024;
    static constexpr qint64 gather_bytes = 256 * 1024;

    struct Lane
    {
        explicit Lane(Digest_Kind kind) : digest(kind) {}
        Digest_Stream digest;
        std::deque<QByteArray> queue;
        qint64 pending = 0;
        std::thread worker;
        QString hex;
        qint64 since_checkpoint = 0; // bytes digested since the state was last written down
    };

    int lane_count() const { return with_sha256 ? 2 : 1; }

    void take_into(bool with_md5, const char *data, qint64 size)
    {
        const int first = with_md5 ? 0 : 1;
        if (!started && total + size <= inline_bytes) {
            for (int k = first; k < lane_count(); ++k)
                lanes[k].digest.add(data, size);
            total += size;
            return;
        }
        if (!started) {
            started = true;
            // One thread per digest: together they keep up with a fast network, one alone does not.
            for (int k = 0; k < lane_count(); ++k)
                lanes[k].worker = std::thread([this, k] { run(lanes[k]); });
        }
        total += size;
        // Small blocks (TLS hands a body over a few KB at a time) are gathered first: handing
        // each to the digest threads on its own costs a wake-up of both per block, which at that
        // size costs more than the digests themselves.
        if (!gathered.isEmpty() && gathered_first != first)
            hand_over_gathered();
        if (gathered.isEmpty() && size >= gather_bytes) {
            // In pieces, so a large block held in memory (a rebuilt file) is not copied whole.
            // Each piece is copied once and shared by the lanes.
            for (qint64 at = 0; at < size; at += piece_bytes)
                hand_over(QByteArray(data + at, int(qMin(piece_bytes, size - at))), first);
            return;
        }
        if (gathered.isEmpty())
            gathered.reserve(int(gather_bytes));
        gathered.append(data, int(size));
        gathered_first = first;
        if (gathered.size() >= gather_bytes)
            hand_over_gathered();
    }

    void hand_over_gathered() { hand_over(std::exchange(gathered, QByteArray()), gathered_first); }

    // Queues `chunk` for the digests from lane `first` on, once every lane has room for it.
    void hand_over(const QByteArray &chunk, int first)
    {
        std::unique_lock<std::mutex> lock(mutex);
        room.wait(lock, [this] {
            for (int k = 0; k < lane_count(); ++k)
                if (lanes[k].pending >= max_pending)
                    return false;
            return true;
        });
        for (int k = first; k < lane_count(); ++k) {
            lanes[k].queue.push_back(chunk);
            lanes[k].pending += chunk.size();
        }
        work.notify_all();
    }

    void run(Lane &lane)
    {
        for (;;) {
            QByteArray chunk;
            {
                std::unique_lock<std::mutex> lock(mutex);
                work.wait(lock, [this, &lane] { return !lane.queue.empty() || ending; });
                if (lane.queue.empty())
                    return;
                chunk = std::move(lane.queue.front());
                lane.queue.pop_front();
            }
            lane.digest.add(chunk.constData(), chunk.size());
            if (&lane == &lanes[0])
                md5_added(chunk.size());
            std::lock_guard<std::mutex> lock(mutex);
            lane.pending -= chunk.size();
            room.notify_one();
        }
    }

    // On the thread that digests MD5, after it took `size` bytes more.
    void md5_added(qint64 size)
    {
        lanes[0].since_checkpoint += size;
        if (lanes[0].since_checkpoint < checkpoint_bytes)
            return;
        lanes[0].since_checkpoint = 0;
        QByteArray state = lanes[0].digest.saved_state();
        std::lock_guard<std::mutex> lock(mutex);
        checkpoint = std::move(state);
        checkpoint_ready.store(true, std::memory_order_release);
    }

    void finish()
    {
        if (finished)
            return;
        finished = true;
        if (started) {
            if (!gathered.isEmpty())
                hand_over_gathered();
            {
                std::lock_guard<std::mutex> lock(mutex);
                ending = true;
            }
            work.notify_all();
            for (int k = 0; k < lane_count(); ++k)
                lanes[k].worker.join();
        }
        lanes[0].hex = lanes[0].digest.hex();
        if (with_sha256)
            lanes[1].hex = lanes[1].digest.hex();
    }

    const bool with_sha256;
    Lane lanes[2] = {Lane(Digest_Kind::Md5), Lane(Digest_Kind::Sha256)};
    qint64 total = 0;
    bool started = false;
    QByteArray gathered;    // taken, not yet handed to the lanes
    int gathered_first = 0; // the first lane it goes to
    std::mutex mutex;
    std::condition_variable work;
    std::condition_variable room;
    bool ending = false;
    bool finished = false;
    qint64 md5_from = 0; // the MD5 went on from a state that stands for this many bytes
    QByteArray checkpoint;
    std::atomic<bool> checkpoint_ready{false};
};

Transfer_Sink::Transfer_Sink()
{
    reset_digests();
}

Transfer_Sink::~Transfer_Sink() = default;

void Transfer_Sink::reset_digests()
{
    digests = std::make_unique<Digests>(sha256_wanted);
    written = 0;
    written_behind = 0;
}

void Transfer_Sink::write_behind(QFileDevice &file, bool all)
{
    // Staged files are flushed once, together, before they are installed: with a lot of memory the
    // system would otherwise start writing the downloads only then, and the flush would wait for
    // all of them.
    constexpr qint64 step = 8 * 1024 * 1024;
    constexpr qint64 small = 256 * 1024;
    if (written - written_behind < (all ? small : step) || !file.flush())
        return;
    start_writeback(file.handle(), written_behind, written - written_behind);
    written_behind = written;
}

bool Transfer_Sink::digesting_beside() const
{
    return digests->on_threads();
}

void Transfer_Sink::count_bytes(const char *data, qint64 size)
{
    digests->take(data, size);
    written += size;
}

void Transfer_Sink::digest_into(Digest_Kind kind, const char *data, qint64 size)
{
    digests->add_to(kind, data, size);
}

qint64 Transfer_Sink::continue_md5(const QByteArray &state, qint64 limit)
{
    return digests->continue_md5(state, limit);
}

QByteArray Transfer_Sink::md5_checkpoint()
{
    return digests->md5_checkpoint();
}

void Transfer_Sink::skip_sha256()
{
    sha256_wanted = false;
    reset_digests();
}

QString Transfer_Sink::md5()
{
    return digests->md5_hex();
}

QString Transfer_Sink::sha256()
{
    return digests->sha256_hex();
}

Result Transfer_Sink::restart()
{
    return Result::failure(Run_Text::tr("the server sent the whole file where only its rest was asked for"));
}

QString Transfer_Sink::write_failure(const QFileDevice &file)
{
    const QStorageInfo storage(QFileInfo(target_path).absolutePath());
    if (storage.isValid() && storage.bytesAvailable() < (1 << 20)) {
        disk_full = true;
        return Run_Text::tr("the disk is full: %1 bytes free on %2")
            .arg(storage.bytesAvailable())
            .arg(storage.rootPath());
    }
    if (file.error() != QFileDevice::NoError)
        return file.errorString();
    return Run_Text::tr("the file could not be written whole");
}

Atomic_Sink::Atomic_Sink(const QString &path)
{
    target_path = path;
}

Atomic_Sink::~Atomic_Sink()
{
    discard();
}

Result Atomic_Sink::open()
{
    // Created anew and exclusively: nothing standing there is opened.
    const QFileInfo target(target_path);
    file = std::make_unique<QTemporaryFile>(target.path() + "/." + target.fileName() + ".XXXXXX");
    file->setAutoRemove(false);
    if (file->open()) {
        temporary_path = file->fileName();
        return Result();
    }
    return Result::failure(file->errorString());
}

Result Atomic_Sink::write(const char *data, qint64 size)
{
    if (file->write(data, size) != size) {
        return Result::failure(write_failure(*file));
    }
    count_bytes(data, size);
    return Result();
}

Result Atomic_Sink::commit()
{
    // Every byte must have reached the file: a short write or a failed flush (a full disk) fails
    // the transfer instead of leaving a short file in the target's place.
    if (!file->flush() || file->error() != QFileDevice::NoError) {
        const QString why = write_failure(*file);
        discard();
        return Result::failure(why);
    }
    // A temporary file keeps its handle until it goes, and Windows renames no open file.
    file.reset();
    if (QFileInfo(temporary_path).size() != written) {
        const QFile written_file(temporary_path);
        const QString why = write_failure(written_file);
        discard();
        return Result::failure(why);
    }
    const Result renamed = rename_own_file(temporary_path, target_path);
    if (renamed) {
        temporary_path.clear();
        return renamed;
    }
    discard();
    return renamed;
}

void Atomic_Sink::discard()
{
    file.reset();
    if (!temporary_path.isEmpty())
        remove_no_follow(temporary_path);
    temporary_path.clear();
}

namespace {

#ifdef Q_OS_WIN
using Kept_Handle = HANDLE;
#else
using Kept_Handle = int;
#endif

// A handle that reads the very file `file` writes, at offsets of its own, so the reader never
// moves the writer's position. On Windows a second handle to the same open file (a positioned
// read on the writer's own handle would move its position); elsewhere the writer's descriptor,
// read with pread. None when the system cannot give one.
std::optional<Kept_Handle> kept_reader(QFile &file)
{
#ifdef Q_OS_WIN
    const auto writer = reinterpret_cast<HANDLE>(_get_osfhandle(file.handle()));
    if (writer == INVALID_HANDLE_VALUE)
        return std::nullopt;
    const HANDLE reader =
        ReOpenFile(writer, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
    if (reader == INVALID_HANDLE_VALUE)
        return std::nullopt;
    return reader;
#else
    return file.handle();
#endif
}

void release_kept_reader(Kept_Handle reader)
{
#ifdef Q_OS_WIN
    CloseHandle(reader);
#else
    Q_UNUSED(reader) // the writer's own descriptor
#endif
}

// Up to `size` bytes at `at`; 0 past the end, -1 on failure (see last_read_error).
qint64 read_kept(Kept_Handle reader, char *data, qint64 size, qint64 at)
{
#ifdef Q_OS_WIN
    OVERLAPPED where{};
    where.Offset = DWORD(quint64(at));
    where.OffsetHigh = DWORD(quint64(at) >> 32);
    DWORD got = 0;
    if (!ReadFile(reader, data, DWORD(size), &got, &where))
        return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
    return qint64(got);
#else
    for (;;) {
        const ssize_t got = ::pread(reader, data, size_t(size), at);
        if (got >= 0 || errno != EINTR)
            return qint64(got);
    }
#endif
}

QString last_read_error()
{
#ifdef Q_OS_WIN
    return qt_error_string(int(GetLastError()));
#else
    return QString::fromLocal8Bit(std::strerror(errno));
#endif
}

} // namespace

// A digest of a resumed file is taken from the file itself, on a thread of its own: first the part
// an earlier try kept (from `from` on), then the rest as it is written. The request for the rest
// goes out at once instead of after the whole kept part was read, and the two overlap. It reads the
// very file that is written, through the open file rather than its name, at its own offsets, so it
// digests nothing that may have taken the file's place.
class Partial_Sink::Read_Back
{
public:
    Read_Back(Kept_Handle reader, qint64 from, qint64 kept, std::function<void(const char *, qint64)> digest)
        : reader(reader), from(from), available(kept), digest(std::move(digest))
    {
        worker = std::thread([this] { run(); });
    }
    ~Read_Back()
    {
        end(true);
        release_kept_reader(reader);
    }

    // Bytes up to `end` are in the file. The reader is woken for a few hundred KB at a time
    // rather than for every block written: TLS writes a body a few KB at a time.
    void written_up_to(qint64 end)
    {
        bool wake = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            available = end;
            if (end - woken_at >= wake_step) {
                woken_at = end;
                wake = true;
            }
        }
        if (wake)
            more.notify_one();
    }
    // Waits until every byte written is digested.
    Result finish()
    {
        end(false);
        return error.isEmpty() ? Result() : Result::failure(error);
    }

private:
    void end(bool abandon)
    {
        if (!worker.joinable())
            return;
        {
            std::lock_guard<std::mutex> lock(mutex);
            ending = true;
            abandoned = abandon;
        }
        more.notify_one();
        worker.join();
    }

    void run()
    {
        QByteArray block(1 << 20, Qt::Uninitialized);
        for (qint64 at = from;;) {
            qint64 end = 0;
            {
                std::unique_lock<std::mutex> lock(mutex);
                more.wait(lock, [&] { return available > at || ending; });
                if (abandoned || (ending && available <= at))
                    return;
                end = available;
            }
            // A transfer given up stops the read back at once, not after the kept part.
            while (at < end && !abandoned) {
                const qint64 got = read_kept(reader, block.data(), qMin<qint64>(block.size(), end - at), at);
                if (got <= 0) {
                    error = Run_Text::tr("the partial file could not be read back: %1")
                                .arg(got < 0 ? last_read_error()
                                             : Run_Text::tr("it is shorter than what was written"));
                    return;
                }
                digest(block.constData(), got);
                at += got;
            }
        }
    }

    const Kept_Handle reader;
    const qint64 from;
    std::mutex mutex;
    std::condition_variable more;
    static constexpr qint64 wake_step = 256 * 1024;
    qint64 available;
    qint64 woken_at = available; // where the reader was last woken for
    bool ending = false;
    std::atomic<bool> abandoned{false};
    QString error; // written by the worker only, read once it has ended
    std::function<void(const char *, qint64)> digest;
    std::thread worker;
};

Partial_Sink::Partial_Sink(const QString &path, const QString &url) : url(url)
{
    target_path = path;
}

Partial_Sink::~Partial_Sink()
{
    stop_reading_back();
}

void Partial_Sink::stop_reading_back()
{
    read_backs.clear();
}

Result Partial_Sink::open()
{
    file.setFileName(target_path);
    // What an earlier try left is continued only when it came from this address and its
    // validator is known: otherwise the server could not vouch that its rest fits.
    QFile kept_validators(validators_path(target_path));
    validators_written = path_kind(validators_path(target_path)) != Path_Kind::Missing;
    const QJsonObject earlier = open_no_follow(kept_validators, QIODevice::ReadOnly)
                                    ? QJsonDocument::fromJson(kept_validators.read(64 * 1024)).object()
                                    : QJsonObject();
    kept_validators.close();
    const QByteArray validator = earlier.value("validator").toString().toLatin1();
    md5_state = QByteArray::fromHex(earlier.value("md5").toString().toLatin1());
    if (path_kind(target_path) == Path_Kind::File && QFileInfo(target_path).size() > 0 &&
        earlier.value("url").toString() == url && !validator.isEmpty() && open_kept()) {
        kept = written;
        kept_validator = validator;
        return Result();
    }
    md5_state.clear();
    forget_validators();
    file.close();
    file.setFileName(target_path);
    return open_no_follow(file, QIODevice::WriteOnly | QIODevice::Truncate);
}

bool Partial_Sink::open_kept()
{
    // Unbuffered, so that what write() was given is in the file for the read back at once.
    if (!open_no_follow(file, QIODevice::ReadWrite | QIODevice::Unbuffered))
        return false;
    const qint64 size = file.size();
    if (size <= 0) {
        file.close();
        return false;
    }
    qint64 md5_from = md5_state.isEmpty() ? 0 : continue_md5(md5_state, size);
    if (md5_from < 0) {
        md5_state.clear();
        md5_from = 0;
    }
    // One reader a digest, each at its own pace and from where it needs the bytes: the MD5 from
    // where its kept state stands, the SHA-256 from the first byte.
    const std::optional<Kept_Handle> md5_reader = kept_reader(file);
    const std::optional<Kept_Handle> sha256_reader =
        md5_reader && sha256_wanted ? kept_reader(file) : std::nullopt;
    if (md5_reader && (sha256_reader || !sha256_wanted) && file.seek(size)) {
        written = size;
        const auto read_back_into = [this, size](Kept_Handle reader, Digest_Kind kind, qint64 from) {
            read_backs.push_back(
                std::make_unique<Read_Back>(reader, from, size, [this, kind](const char *data, qint64 bytes) {
                    digest_into(kind, data, bytes);
                }));
        };
        read_back_into(*md5_reader, Digest_Kind::Md5, md5_from);
        if (sha256_reader)
            read_back_into(*sha256_reader, Digest_Kind::Sha256, 0);
        return true;
    }
    for (const std::optional<Kept_Handle> &reader : {md5_reader, sha256_reader})
        if (reader)
            release_kept_reader(*reader);
    // No second reader: the digests go over the bytes already there first, here and now.
    QByteArray block(1 << 20, Qt::Uninitialized);
    for (qint64 got; (got = file.read(block.data(), block.size())) > 0;)
        count_bytes(block.constData(), got);
    if (file.pos() == size)
        return true;
    reset_digests(); // the file starts over: nothing of it counts
    md5_state.clear();
    file.close();
    return false;
}

void Partial_Sink::keep_validator(const QByteArray &validator, qint64 body_size)
{
    if (validator.isEmpty() || (body_size >= 0 && body_size < resumable_size)) {
        served_validator.clear();
        forget_validators();
        return;
    }
    if (validator != kept_validator)
        md5_state.clear(); // a body of its own, not the rest of the kept one
    served_validator = validator;
    write_validators();
}

void Partial_Sink::write_validators()
{
    // Not flushed: a validator lost in a crash only means the file starts again, and one that
    // survives its data is caught by the digests of the resumed file (its SHA-256 taken anew over
    // every byte, whatever MD5 state comes with it).
    QJsonObject validators{{"url", url}, {"validator", QString::fromLatin1(served_validator)}};
    if (!md5_state.isEmpty())
        validators.insert("md5", QString::fromLatin1(md5_state.toHex()));
    QFile out(validators_path(target_path));
    validators_written = true;
    if (open_no_follow(out, QIODevice::WriteOnly | QIODevice::Truncate))
        out.write(QJsonDocument(validators).toJson(QJsonDocument::Compact));
}

Result Partial_Sink::restart()
{
    stop_reading_back();
    kept = 0;
    kept_validator = QByteArray();
    md5_state.clear();
    reset_digests();
    if (file.resize(0) && file.seek(0))
        return Result();
    return Result::failure(write_failure(file));
}

Result Partial_Sink::write(const char *data, qint64 size)
{
    if (file.write(data, size) != size) {
        return Result::failure(write_failure(file));
    }
    if (!read_backs.empty()) {
        written += size;
        for (const std::unique_ptr<Read_Back> &reader : read_backs)
            reader->written_up_to(written);
    } else {
        count_bytes(data, size);
    }
    write_behind(file);
    if (!served_validator.isEmpty()) {
        const QByteArray state = md5_checkpoint();
        if (!state.isEmpty()) {
            md5_state = state;
            write_validators();
        }
    }
    return Result();
}

Result Partial_Sink::commit()
{
    if (!file.flush()) {
        return Result::failure(write_failure(file));
    }
    write_behind(file, true);
    for (const std::unique_ptr<Read_Back> &reader : read_backs) {
        const Result digested = reader->finish();
        if (!digested) {
            read_backs.clear();
            return digested;
        }
    }
    read_backs.clear();
    file.close();
    forget_validators();
    return Result();
}

void Partial_Sink::forget_validators()
{
    if (validators_written)
        remove_no_follow(validators_path(target_path));
    validators_written = false;
}

void Partial_Sink::discard()
{
    stop_reading_back();
    file.close();
    // Nothing worth resuming without a validator, nor what a resume could not continue (the
    // next run would fail on it the same way): such a file starts over.
    if (!validators_written || refused) {
        forget_validators();
        remove_no_follow(target_path);
    }
}
