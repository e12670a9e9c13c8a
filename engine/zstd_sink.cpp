#include "engine/zstd_sink.h"

#include "engine/manifest.h"
#include "engine/run_text.h"
#include "support/no_follow.h"

#include <zstd.h>

namespace {

QString zstd_failure(size_t result)
{
    return Run_Text::tr("the compressed file is damaged: %1").arg(QString::fromLatin1(ZSTD_getErrorName(result)));
}

} // namespace

Zstd_Sink::Zstd_Sink(const QString &path, qint64 max_output, int window_log_max)
    : context(ZSTD_createDCtx()), max_output(max_output), window_log_max(window_log_max)
{
    target_path = path;
}

Zstd_Sink::~Zstd_Sink()
{
    ZSTD_freeDCtx(context);
}

bool Zstd_Sink::open(QString *error)
{
    ZSTD_DCtx_setParameter(context, ZSTD_d_windowLogMax, window_log_max);
    output.resize(int(ZSTD_DStreamOutSize()));
    file.setFileName(target_path);
    return open_no_follow(file, QIODevice::WriteOnly | QIODevice::Truncate, error);
}

bool Zstd_Sink::write(const char *data, qint64 size, QString *error)
{
    ZSTD_inBuffer in{data, size_t(size), 0};
    while (in.pos < in.size) {
        ZSTD_outBuffer out{output.data(), size_t(output.size()), 0};
        last_result = ZSTD_decompressStream(context, &out, &in);
        if (ZSTD_isError(last_result)) {
            *error = zstd_failure(last_result);
            return false;
        }
        if (out.pos > 0) {
            if (written + qint64(out.pos) > max_output) {
                *error = Run_Text::tr("the compressed file decodes to more than the %1 bytes of its file")
                             .arg(max_output);
                return false;
            }
            if (file.write(output.constData(), qint64(out.pos)) != qint64(out.pos)) {
                *error = write_failure(file);
                return false;
            }
            count_bytes(output.constData(), qint64(out.pos));
        }
    }
    return true;
}

bool Zstd_Sink::commit(QString *error)
{
    // Whatever the decoder still holds, then the frame must have ended.
    while (last_result != 0) {
        ZSTD_inBuffer in{nullptr, 0, 0};
        ZSTD_outBuffer out{output.data(), size_t(output.size()), 0};
        last_result = ZSTD_decompressStream(context, &out, &in);
        if (ZSTD_isError(last_result)) {
            *error = zstd_failure(last_result);
            return false;
        }
        if (out.pos == 0)
            break;
        if (written + qint64(out.pos) > max_output) {
            *error = Run_Text::tr("the compressed file decodes to more than the %1 bytes of its file")
                         .arg(max_output);
            return false;
        }
        if (file.write(output.constData(), qint64(out.pos)) != qint64(out.pos)) {
            *error = write_failure(file);
            return false;
        }
        count_bytes(output.constData(), qint64(out.pos));
    }
    if (last_result != 0) {
        *error = Run_Text::tr("the compressed file ends too soon");
        return false;
    }
    if (!file.flush()) {
        *error = write_failure(file);
        return false;
    }
    file.close();
    return true;
}

void Zstd_Sink::discard()
{
    file.close();
    remove_no_follow(target_path);
}

Patch_Sink::Patch_Sink(const QString &path, const QString &old_file, qint64 max_patch_size,
                       qint64 max_file_size)
    : old_path(old_file), max_patch(max_patch_size), max_size(max_file_size)
{
    target_path = path;
}

Patch_Sink::~Patch_Sink() = default;

bool Patch_Sink::open(QString *error)
{
    remove_no_follow(target_path);
    if (QFile(old_path).size() > Manifest::patch_file_limit) {
        *error = Run_Text::tr("the installed file is too large to be patched");
        return false;
    }
    return true;
}

bool Patch_Sink::write(const char *data, qint64 size, QString *error)
{
    if (patch.size() + size > max_patch) {
        *error = Run_Text::tr("the patch is larger than a patch may be");
        return false;
    }
    patch.append(data, int(size));
    return true;
}

bool Patch_Sink::commit(QString *error)
{
    const unsigned long long size = ZSTD_getFrameContentSize(patch.constData(), size_t(patch.size()));
    if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN || size > (unsigned long long)max_size) {
        *error = Run_Text::tr("the patch does not tell the size of its file, or it is too large");
        return false;
    }
    QFile old(old_path);
    QFile out(target_path);
    QString open_error;
    if (!old.open(QIODevice::ReadOnly) ||
        !open_no_follow(out, QIODevice::ReadWrite | QIODevice::Truncate, &open_error) || !out.resize(qint64(size))) {
        *error = Run_Text::tr("the file cannot be rebuilt from the installed copy: %1")
                     .arg(!old.isOpen() ? old.errorString() : !open_error.isEmpty() ? open_error : out.errorString());
        return false;
    }
    // Both files mapped: the rebuilt file is written straight to its pages, the old one read from its own.
    uchar *old_bytes = old.size() > 0 ? old.map(0, old.size()) : nullptr;
    uchar *new_bytes = size > 0 ? out.map(0, qint64(size)) : nullptr;
    if ((old.size() > 0 && !old_bytes) || (size > 0 && !new_bytes)) {
        *error = Run_Text::tr("the file cannot be rebuilt from the installed copy: %1").arg(out.errorString());
        return false;
    }
    ZSTD_DCtx *context = ZSTD_createDCtx();
    ZSTD_DCtx_setParameter(context, ZSTD_d_windowLogMax, 30);
    ZSTD_DCtx_refPrefix(context, old_bytes, size_t(old.size()));
    const size_t result =
        ZSTD_decompressDCtx(context, new_bytes, size_t(size), patch.constData(), size_t(patch.size()));
    ZSTD_freeDCtx(context);
    const bool whole = !ZSTD_isError(result) && result == size;
    if (whole)
        count_bytes(reinterpret_cast<const char *>(new_bytes), qint64(size));
    if (new_bytes)
        out.unmap(new_bytes);
    if (old_bytes)
        old.unmap(old_bytes);
    out.close();
    if (!whole) {
        *error = ZSTD_isError(result) ? Run_Text::tr("the patch is damaged: %1").arg(ZSTD_getErrorName(result))
                                      : Run_Text::tr("the patch rebuilt a file of another size");
        return false;
    }
    return true;
}

void Patch_Sink::discard()
{
    remove_no_follow(target_path);
}
