#include "tools/zstd_packer.h"

#include "support/platform.h"
#include "tools/publish_files.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>

#include <zstd.h>

#include <memory>
#include <mutex>
#include <vector>

namespace zstd_packer {

namespace {

struct Compress_Context_Free
{
    void operator()(ZSTD_CCtx *context) const { ZSTD_freeCCtx(context); }
};
struct Decompress_Context_Free
{
    void operator()(ZSTD_DCtx *context) const { ZSTD_freeDCtx(context); }
};
using Compress_Context = std::unique_ptr<ZSTD_CCtx, Compress_Context_Free>;
using Decompress_Context = std::unique_ptr<ZSTD_DCtx, Decompress_Context_Free>;

// Contexts made once and lent to one compression at a time: making one for a high level costs
// more than compressing a small file with it. (A pool rather than one per thread: destructors of
// thread-local objects crash threads at their exit on MinGW.)
class Context_Pool
{
public:
    Compress_Context take()
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (idle.empty())
            return Compress_Context(ZSTD_createCCtx());
        Compress_Context context = std::move(idle.back());
        idle.pop_back();
        return context;
    }
    void give_back(Compress_Context context)
    {
        std::lock_guard<std::mutex> lock(mutex);
        idle.push_back(std::move(context));
    }

private:
    std::mutex mutex;
    std::vector<Compress_Context> idle;
};

Context_Pool &small_file_contexts()
{
    static Context_Pool pool;
    return pool;
}

// A file's bytes: a small file read, a larger one mapped; an empty file maps to nothing. Mapping a
// small file costs more than reading it: unmapping it stops every core that runs one of the
// process's threads to forget the mapping, and a release has thousands of small files.
struct Mapped_File
{
    QFile file;
    QByteArray read;
    const uchar *bytes = nullptr;
    qint64 size = 0;

    bool open(const QString &path, QString *error)
    {
        file.setFileName(path);
        if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
            *error = path + ": " + file.errorString();
            return false;
        }
        size = file.size();
        if (size > 0 && size <= read_limit) {
            read.resize(int(size));
            if (file.read(read.data(), size) != size) {
                *error = path + ": " +
                         (file.error() == QFileDevice::NoError ? QString("shorter than its size")
                                                               : file.errorString());
                return false;
            }
            bytes = reinterpret_cast<const uchar *>(read.constData());
        } else if (size > 0 && !(bytes = file.map(0, size))) {
            *error = path + ": " + file.errorString();
            return false;
        }
        return true;
    }

private:
    static constexpr qint64 read_limit = 1024 * 1024;
};

int window_log_for(qint64 size)
{
    int log = 10;
    while (log < 31 && (qint64(1) << log) < size)
        ++log;
    return log;
}

// A file written beside its target and renamed over it once whole, without waiting for the disk:
// the publisher flushes its whole store once, at the end. Removed again unless committed.
class Output_File
{
public:
    explicit Output_File(const QString &target) : target(target), file(target + ".writing") {}
    ~Output_File()
    {
        if (!committed)
            file.remove();
    }

    bool open(QString *error)
    {
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return true;
        *error = file.fileName() + ": " + file.errorString();
        return false;
    }
    bool write(const char *data, size_t size, QString *error)
    {
        if (file.write(data, qint64(size)) == qint64(size))
            return true;
        *error = file.fileName() + ": " + file.errorString();
        return false;
    }
    bool commit(QString *error)
    {
        file.close();
        if (file.error() != QFileDevice::NoError) {
            *error = target + ": " + file.errorString();
            return false;
        }
        committed = publish_files::move_into_place(file.fileName(), target, error);
        return committed;
    }

private:
    QString target;
    QFile file;
    bool committed = false;
};

Compress_Context compress_context(int level)
{
    Compress_Context context(ZSTD_createCCtx());
    ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, level);
    ZSTD_CCtx_setParameter(context.get(), ZSTD_c_windowLog, window_log);
    ZSTD_CCtx_setParameter(context.get(), ZSTD_c_checksumFlag, 1);
    return context;
}

// Files up to this size are compressed in memory, and written only when worth it.
constexpr qint64 in_memory_limit = 8 * 1024 * 1024;

qint64 compress_in_memory(const QString &source, const QString &target, int level, qint64 worth_at_most,
                          QString *error)
{
    Mapped_File in;
    if (!in.open(source, error))
        return -1;
    QByteArray packed(int(ZSTD_compressBound(size_t(in.size))), Qt::Uninitialized);
    struct Lent
    {
        Compress_Context context = small_file_contexts().take();
        ~Lent() { small_file_contexts().give_back(std::move(context)); }
    } lent;
    ZSTD_CCtx *const context = lent.context.get();
    ZSTD_CCtx_reset(context, ZSTD_reset_session_and_parameters);
    ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, level);
    // A window larger than the file changes nothing but the tables zstd makes for it: a file
    // smaller than the window gets tables sized for the file.
    if (in.size > (qint64(1) << window_log))
        ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, window_log);
    ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1);
    const size_t size =
        ZSTD_compress2(context, packed.data(), size_t(packed.size()), in.bytes, size_t(in.size));
    if (ZSTD_isError(size)) {
        *error = source + ": " + ZSTD_getErrorName(size);
        return -1;
    }
    if (qint64(size) > worth_at_most)
        return qint64(size);
    Output_File out(target);
    if (!out.open(error) || !out.write(packed.constData(), size, error) || !out.commit(error))
        return -1;
    return qint64(size);
}

// Whether the first MB of `source` shrinks at a fast level: data that does not (already
// compressed media, archives) is not worth the slow one.
bool may_shrink(QFile &in)
{
    QByteArray sample = in.read(1024 * 1024);
    in.seek(0);
    if (sample.isEmpty())
        return true;
    QByteArray packed(int(ZSTD_compressBound(size_t(sample.size()))), Qt::Uninitialized);
    const size_t size =
        ZSTD_compress(packed.data(), size_t(packed.size()), sample.constData(), size_t(sample.size()), 3);
    return !ZSTD_isError(size) && qint64(size) * 100 <= qint64(sample.size()) * 97;
}

} // namespace

qint64 compress_file(const QString &source, const QString &target, int level, QString *error,
                     qint64 worth_at_most)
{
    if (QFileInfo(source).size() <= in_memory_limit)
        return compress_in_memory(source, target, level, worth_at_most, error);
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly)) {
        *error = source + ": " + in.errorString();
        return -1;
    }
    if (!may_shrink(in))
        return in.size();
    Output_File out(target);
    if (!out.open(error))
        return -1;
    Compress_Context context = compress_context(level);
    // Large files are compressed on all cores (a library built without threads ignores this).
    ZSTD_CCtx_setParameter(context.get(), ZSTD_c_nbWorkers, usable_cores());
    ZSTD_CCtx_setPledgedSrcSize(context.get(), (unsigned long long)in.size());

    QByteArray input(int(ZSTD_CStreamInSize()), Qt::Uninitialized);
    QByteArray output(int(ZSTD_CStreamOutSize()), Qt::Uninitialized);
    qint64 written = 0;
    for (;;) {
        const qint64 got = in.read(input.data(), input.size());
        if (got < 0) {
            *error = source + ": " + in.errorString();
            return -1;
        }
        const ZSTD_EndDirective mode = got < input.size() ? ZSTD_e_end : ZSTD_e_continue;
        ZSTD_inBuffer chunk{input.constData(), size_t(got), 0};
        size_t left = 0;
        do {
            ZSTD_outBuffer produced{output.data(), size_t(output.size()), 0};
            left = ZSTD_compressStream2(context.get(), &produced, &chunk, mode);
            if (ZSTD_isError(left)) {
                *error = source + ": " + ZSTD_getErrorName(left);
                return -1;
            }
            if (!out.write(output.constData(), produced.pos, error))
                return -1;
            written += qint64(produced.pos);
        } while (mode == ZSTD_e_end ? left != 0 : chunk.pos < chunk.size);
        if (mode == ZSTD_e_end)
            break;
    }
    // Not committed when not worth it: the partial file goes.
    if (written <= worth_at_most && !out.commit(error))
        return -1;
    return written;
}

qint64 make_patch(const QString &old_file, const QString &new_file, const QString &target, int level,
                  qint64 max_size, QString *error)
{
    Mapped_File old_bytes, new_bytes;
    if (!old_bytes.open(old_file, error) || !new_bytes.open(new_file, error))
        return -1;
    if (old_bytes.size > max_size || new_bytes.size > max_size) {
        *error = "too large to be patched";
        return -1;
    }
    Compress_Context context(ZSTD_createCCtx());
    ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, level);
    // The window spans the old file, so every part of it can be referred to.
    ZSTD_CCtx_setParameter(context.get(), ZSTD_c_windowLog,
                           window_log_for(qMax(old_bytes.size, new_bytes.size)));
    ZSTD_CCtx_setParameter(context.get(), ZSTD_c_enableLongDistanceMatching, 1);
    ZSTD_CCtx_setParameter(context.get(), ZSTD_c_checksumFlag, 1);
    ZSTD_CCtx_refPrefix(context.get(), old_bytes.bytes, size_t(old_bytes.size));

    QByteArray patch(int(ZSTD_compressBound(size_t(new_bytes.size))), Qt::Uninitialized);
    const size_t size = ZSTD_compress2(context.get(), patch.data(), size_t(patch.size()), new_bytes.bytes,
                                       size_t(new_bytes.size));
    if (ZSTD_isError(size)) {
        *error = new_file + ": " + ZSTD_getErrorName(size);
        return -1;
    }
    Output_File out(target);
    if (!out.open(error) || !out.write(patch.constData(), size, error) || !out.commit(error))
        return -1;
    return qint64(size);
}

QString decompressed_md5(const QString &compressed, const QString &dictionary)
{
    QString error;
    Mapped_File prefix;
    if (!dictionary.isEmpty() && !prefix.open(dictionary, &error))
        return QString();
    QFile in(compressed);
    if (!in.open(QIODevice::ReadOnly))
        return QString();
    Decompress_Context context(ZSTD_createDCtx());
    ZSTD_DCtx_setParameter(context.get(), ZSTD_d_windowLogMax, 31);
    if (!dictionary.isEmpty())
        ZSTD_DCtx_refPrefix(context.get(), prefix.bytes, size_t(prefix.size));
    QCryptographicHash md5(QCryptographicHash::Md5);
    QByteArray input(int(ZSTD_DStreamInSize()), Qt::Uninitialized);
    QByteArray output(int(ZSTD_DStreamOutSize()), Qt::Uninitialized);
    size_t last = 1;
    for (;;) {
        const qint64 got = in.read(input.data(), input.size());
        if (got <= 0)
            break;
        ZSTD_inBuffer chunk{input.constData(), size_t(got), 0};
        while (chunk.pos < chunk.size) {
            ZSTD_outBuffer produced{output.data(), size_t(output.size()), 0};
            last = ZSTD_decompressStream(context.get(), &produced, &chunk);
            if (ZSTD_isError(last))
                return QString();
            md5.addData(QByteArray::fromRawData(output.constData(), int(produced.pos)));
        }
    }
    // What the decoder still holds, unless the frame has ended already.
    while (last != 0) {
        ZSTD_inBuffer none{nullptr, 0, 0};
        ZSTD_outBuffer produced{output.data(), size_t(output.size()), 0};
        const size_t result = ZSTD_decompressStream(context.get(), &produced, &none);
        if (ZSTD_isError(result))
            return QString();
        md5.addData(QByteArray::fromRawData(output.constData(), int(produced.pos)));
        last = result;
        if (produced.pos == 0)
            break;
    }
    return last == 0 ? QString::fromLatin1(md5.result().toHex()) : QString();
}

} // namespace zstd_packer
