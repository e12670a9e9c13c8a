#include "engine/partial_sink.h"

#include "engine/run_text.h"
#include "support/no_follow.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#ifdef Q_OS_WIN
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif
#ifdef Q_OS_LINUX
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#endif
#include <cstdlib>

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

// A block of memory at an address the disk can take straight (what writes and reads past the
// page cache need), freed with std::free.
struct Aligned_Block
{
    explicit Aligned_Block(size_t size)
    {
#ifdef Q_OS_LINUX
        void *memory = nullptr;
        data = posix_memalign(&memory, 4096, size) == 0 ? static_cast<char *>(memory) : nullptr;
#else
        data = static_cast<char *>(std::malloc(size));
#endif
    }
    ~Aligned_Block()
    {
        std::free(data);
    }
    Aligned_Block(const Aligned_Block &) = delete;
    Aligned_Block &operator=(const Aligned_Block &) = delete;
    char *data = nullptr;
};

} // namespace

// A resumed file's rest, and a large body after its first 8 MB, written past the page cache in
// whole blocks at aligned offsets through a second descriptor of the very file written (opened
// again through /proc from the one open, so nothing put in its place is written), on the local
// file systems known to do it well. A resumed file's digests read its rest back the same way; a
// new file's are taken from the bytes as they arrive, and nothing reads the file before it is
// installed. Caching what is written costs the kernel more than anything else a download costs,
// on a virtual machine above all (its freed memory goes back to the host, and comes back page by
// page); the part an earlier try kept, and a small file, stay as they are. Elsewhere, or when a
// write this way fails, the file is written the ordinary way.
class Partial_Sink::Direct_Rest
{
public:
    static constexpr qint64 align = 4096;
    static constexpr qint64 block_bytes = 1 << 20;

    // From `kept` on (the first aligned offset at or after it), or none.
    static std::unique_ptr<Direct_Rest> open(int fd, qint64 kept)
    {
#ifdef Q_OS_LINUX
        struct statfs system;
        if (::fstatfs(fd, &system) != 0 ||
            !(system.f_type == EXT4_SUPER_MAGIC || system.f_type == XFS_SUPER_MAGIC ||
              system.f_type == BTRFS_SUPER_MAGIC))
            return nullptr;
        const QByteArray same_file = "/proc/self/fd/" + QByteArray::number(fd);
        const int direct_fd = ::open(same_file.constData(), O_RDWR | O_DIRECT | O_CLOEXEC);
        if (direct_fd < 0)
            return nullptr;
        struct stat opened, again;
        auto rest = std::unique_ptr<Direct_Rest>(new Direct_Rest(direct_fd));
        if (::fstat(fd, &opened) != 0 || ::fstat(direct_fd, &again) != 0 || opened.st_dev != again.st_dev ||
            opened.st_ino != again.st_ino || !rest->block.data)
            return nullptr;
        rest->from = (kept + align - 1) / align * align;
        rest->block_at = rest->from;
        return rest;
#else
        Q_UNUSED(fd)
        Q_UNUSED(kept)
        return nullptr;
#endif
    }
    ~Direct_Rest()
    {
        if (fd >= 0)
            ::close(fd);
    }

    // The full block, written this way; false when the system refuses (it is then written the
    // ordinary way, and so is everything after it).
    bool write_block()
    {
#ifdef Q_OS_LINUX
        for (;;) {
            const ssize_t done = ::pwrite(fd, block.data, size_t(block_bytes), block_at);
            if (done == block_bytes)
                return true;
            if (done >= 0 || errno != EINTR)
                return false;
        }
#else
        return false;
#endif
    }

    const int fd;
    qint64 from = 0;     // the first byte written this way
    qint64 block_at = 0; // where the block being filled goes: every byte before it is in the file
    qint64 held = 0;     // bytes in the block
    bool on = true;      // false once a write this way failed
    Aligned_Block block{size_t(block_bytes)};

private:
    explicit Direct_Rest(int fd) : fd(fd) {}
};

namespace {

// One read at a time on a thread of its own, started and waited for by one reader.
class Read_Ahead
{
public:
    using Read = std::function<qint64(char *data, qint64 size, qint64 at)>;
    explicit Read_Ahead(Read read) : read(std::move(read))
    {
        worker = std::thread([this] { run(); });
    }
    ~Read_Ahead()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            quitting = true;
        }
        changed.notify_all();
        worker.join();
    }
    Read_Ahead(const Read_Ahead &) = delete;
    Read_Ahead &operator=(const Read_Ahead &) = delete;

    void start(char *data, qint64 size, qint64 at)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            asked = {data, size, at};
            state = State::Asked;
        }
        changed.notify_all();
    }
    bool pending() const { return state != State::Idle; }
    // What the read started gave (as read_kept does), errno as it left it.
    qint64 wait()
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return state == State::Done; });
        state = State::Idle;
        errno = read_errno;
        return result;
    }

private:
    enum class State
    {
        Idle,
        Asked,
        Done
    };
    struct Asked
    {
        char *data = nullptr;
        qint64 size = 0;
        qint64 at = 0;
    };

    void run()
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            changed.wait(lock, [this] { return state == State::Asked || quitting; });
            if (quitting)
                return;
            const Asked piece = asked;
            lock.unlock();
            const qint64 got = read(piece.data, piece.size, piece.at);
            const int error = errno;
            lock.lock();
            result = got;
            read_errno = error;
            state = State::Done;
            changed.notify_all();
        }
    }

    const Read read;
    std::mutex mutex;
    std::condition_variable changed;
    std::atomic<State> state{State::Idle};
    Asked asked;
    qint64 result = 0;
    int read_errno = 0;
    bool quitting = false;
    std::thread worker;
};

} // namespace

// A digest of a resumed file is taken from the file itself, on a thread of its own: first the part
// an earlier try kept (from `from` on), then the rest as it is written. The request for the rest
// goes out at once instead of after the whole kept part was read, and the two overlap. It reads the
// very file that is written, through the open file rather than its name, at its own offsets, so it
// digests nothing that may have taken the file's place.
class Partial_Sink::Read_Back
{
public:
    // `direct_fd`, when not -1, reads what lies at `direct_from` and after past the page cache.
    Read_Back(Kept_Handle reader, qint64 from, qint64 kept, std::function<void(const char *, qint64)> digest,
              int direct_fd = -1, qint64 direct_from = 0)
        : reader(reader), from(from), direct_fd(direct_fd), direct_from(direct_from), available(kept),
          digest(std::move(digest))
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
        constexpr qint64 block_bytes = 1 << 20;
        const Aligned_Block first{size_t(block_bytes)}, second{size_t(block_bytes)};
        if (!first.data || !second.data) {
            error = Run_Text::tr("the partial file could not be read back: %1")
                        .arg(QString::fromLocal8Bit(std::strerror(ENOMEM)));
            return;
        }
        char *const blocks[2] = {first.data, second.data};
        int current = 0;
        // A read past the page cache waits for the disk: the next piece is read while this one is
        // digested.
        std::optional<Read_Ahead> ahead;
        if (direct_fd >= 0)
            ahead.emplace([this](char *data, qint64 size, qint64 at) { return read_at(data, size, at); });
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
                const qint64 got = ahead && ahead->pending()
                                       ? ahead->wait()
                                       : read_at(blocks[current], qMin(block_bytes, end - at), at);
                if (got <= 0) {
                    error = Run_Text::tr("the partial file could not be read back: %1")
                                .arg(got < 0 ? last_read_error()
                                             : Run_Text::tr("it is shorter than what was written"));
                    return;
                }
                const qint64 next = at + got;
                if (ahead && next < end)
                    ahead->start(blocks[1 - current], qMin(block_bytes, end - next), next);
                digest(blocks[current], got);
                at = next;
                if (ahead && ahead->pending())
                    current = 1 - current;
            }
        }
    }

    // Whole aligned pieces of the rest come past the page cache; what is not (the kept part, the
    // first bytes up to an aligned offset, the last ones) the ordinary way.
    qint64 read_at(char *data, qint64 size, qint64 at)
    {
#ifdef Q_OS_LINUX
        constexpr qint64 align = Direct_Rest::align;
        // Up to where the rest begins at most, so that every read after it starts aligned.
        if (direct_fd >= 0 && at < direct_from)
            size = qMin(size, direct_from - at);
        const qint64 whole = size / align * align;
        if (direct_fd >= 0 && at >= direct_from && at % align == 0 && whole > 0) {
            for (;;) {
                const ssize_t got = ::pread(direct_fd, data, size_t(whole), at);
                if (got >= 0 || errno != EINTR) {
                    if (got > 0)
                        return qint64(got);
                    break; // refused or at the end: the ordinary way says which
                }
            }
        }
#endif
        return read_kept(reader, data, size, at);
    }

    const Kept_Handle reader;
    const qint64 from;
    const int direct_fd;
    const qint64 direct_from;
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

qint64 Partial_Sink::in_file() const
{
    return written - (direct ? direct->held : 0);
}

bool Partial_Sink::write_held()
{
    if (!direct || direct->held == 0)
        return true;
    const qint64 held = direct->held;
    direct->held = 0;
    direct->on = false;
    return file.seek(direct->block_at) && file.write(direct->block.data, held) == held;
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
        direct = Direct_Rest::open(file.handle(), size);
        direct_refused = !direct;
        const int direct_fd = direct ? direct->fd : -1;
        const qint64 direct_from = direct ? direct->from : 0;
        const auto read_back_into = [this, size, direct_fd, direct_from](Kept_Handle reader, Digest_Kind kind,
                                                                         qint64 from) {
            read_backs.push_back(std::make_unique<Read_Back>(
                reader, from, size,
                [this, kind](const char *data, qint64 bytes) { digest_into(kind, data, bytes); }, direct_fd,
                direct_from));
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
    // every byte, whatever MD5 state comes with it). Written beside and renamed into place, though:
    // it is written again with every MD5 state, and a run killed while it was rewritten in place
    // would leave it empty, and the next run would fetch the whole file again.
    QJsonObject validators{{"url", url}, {"validator", QString::fromLatin1(served_validator)}};
    if (!md5_state.isEmpty())
        validators.insert("md5", QString::fromLatin1(md5_state.toHex()));
    validators_written = true;
    // When this fails, the one written before stays: a resume from it is checked as any other is.
    write_whole_file(validators_path(target_path), QJsonDocument(validators).toJson(QJsonDocument::Compact));
}

Result Partial_Sink::restart()
{
    stop_reading_back();
    direct.reset();
    kept = 0;
    kept_validator = QByteArray();
    md5_state.clear();
    next_md5_state.clear();
    reset_digests();
    if (file.resize(0) && file.seek(0))
        return Result();
    return Result::failure(write_failure(file));
}

Result Partial_Sink::write(const char *data, qint64 size)
{
    if (!direct && !direct_refused && written >= direct_after) {
        // A large body: what follows goes past the page cache (see Direct_Rest).
        direct = file.flush() ? Direct_Rest::open(file.handle(), written) : nullptr;
        direct_refused = !direct;
    }
    if (direct && direct->on) {
        // Up to the first aligned offset the ordinary way, then a block at a time past the cache;
        // once a block cannot go that way, it and the rest go the ordinary way.
        qint64 taken = qBound<qint64>(0, direct->from - written, size);
        if (taken > 0 && file.write(data, taken) != taken)
            return Result::failure(write_failure(file));
        while (taken < size && direct->on) {
            const qint64 piece = qMin(size - taken, Direct_Rest::block_bytes - direct->held);
            std::memcpy(direct->block.data + direct->held, data + taken, size_t(piece));
            direct->held += piece;
            taken += piece;
            if (direct->held < Direct_Rest::block_bytes)
                continue;
            if (direct->write_block()) {
                direct->block_at += Direct_Rest::block_bytes;
                direct->held = 0;
            } else if (!write_held()) {
                return Result::failure(write_failure(file));
            }
        }
        if (taken < size && file.write(data + taken, size - taken) != size - taken)
            return Result::failure(write_failure(file));
    } else if (file.write(data, size) != size) {
        return Result::failure(write_failure(file));
    }
    if (read_backs.empty())
        count_bytes(data, size);
    else
        written += size;
    if (!read_backs.empty()) {
        for (const std::unique_ptr<Read_Back> &reader : read_backs)
            reader->written_up_to(in_file());
    }
    write_behind(file);
    if (!served_validator.isEmpty()) {
        const QByteArray state = md5_checkpoint();
        if (!state.isEmpty()) {
            next_md5_state = state;
            next_md5_state_end = Digest_Stream(Digest_Kind::Md5).restore_state(state);
        }
        // Written down once the file holds every byte it stands for (a block on its way past the
        // page cache is not in it yet): a run killed in between would leave one no next try takes.
        if (!next_md5_state.isEmpty() && next_md5_state_end <= in_file()) {
            md5_state = next_md5_state;
            next_md5_state.clear();
            write_validators();
        }
    }
    return Result();
}

Result Partial_Sink::commit()
{
    if (!write_held() || !file.flush()) {
        return Result::failure(write_failure(file));
    }
    write_behind(file, true);
    for (const std::unique_ptr<Read_Back> &reader : read_backs)
        reader->written_up_to(written);
    for (const std::unique_ptr<Read_Back> &reader : read_backs) {
        const Result digested = reader->finish();
        if (!digested) {
            read_backs.clear();
            return digested;
        }
    }
    read_backs.clear();
    direct.reset();
    file.close();
    forget_validators();
    return Result();
}

void Partial_Sink::forget_validators()
{
    if (validators_written) {
        remove_no_follow(validators_path(target_path));
        remove_no_follow(validators_path(target_path) + ".new"); // of a run killed as it wrote them
    }
    validators_written = false;
}

void Partial_Sink::discard()
{
    stop_reading_back();
    write_held(); // what arrived stays, for the next try
    direct.reset();
    file.close();
    // Nothing worth resuming without a validator, nor what a resume could not continue (the
    // next run would fail on it the same way): such a file starts over.
    if (!validators_written || refused) {
        forget_validators();
        remove_no_follow(target_path);
    }
}
