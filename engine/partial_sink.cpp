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
