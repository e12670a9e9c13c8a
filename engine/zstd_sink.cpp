#include "engine/zstd_sink.h"

#include "engine/manifest.h"
#include "engine/run_text.h"
#include "support/no_follow.h"

#include <zstd.h>

namespace {

QString zstd_failure(size_t result)
{
    return Run_Text::tr("the compressed file is damaged: %1")
        .arg(QString::fromLatin1(ZSTD_getErrorName(result)));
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

Result Zstd_Sink::open()
{
    ZSTD_DCtx_setParameter(context, ZSTD_d_windowLogMax, window_log_max);
    output.resize(int(ZSTD_DStreamOutSize()));
    file.setFileName(target_path);
    return open_no_follow(file, QIODevice::WriteOnly | QIODevice::Truncate);
}

Result Zstd_Sink::write(const char *data, qint64 size)
{
    ZSTD_inBuffer in{data, size_t(size), 0};
    while (in.pos < in.size) {
        ZSTD_outBuffer out{output.data(), size_t(output.size()), 0};
        last_result = ZSTD_decompressStream(context, &out, &in);
        if (ZSTD_isError(last_result)) {
            return Result::failure(zstd_failure(last_result));
        }
        if (out.pos > 0) {
            if (written + qint64(out.pos) > max_output) {
                return Result::failure(
                    Run_Text::tr("the compressed file decodes to more than the %1 bytes of its file")
                        .arg(max_output));
            }
            if (file.write(output.constData(), qint64(out.pos)) != qint64(out.pos)) {
                return Result::failure(write_failure(file));
            }
            count_bytes(output.constData(), qint64(out.pos));
        }
    }
    write_behind(file);
    return Result();
}

Result Zstd_Sink::commit()
{
    // Whatever the decoder still holds, then the frame must have ended.
    while (last_result != 0) {
        ZSTD_inBuffer in{nullptr, 0, 0};
        ZSTD_outBuffer out{output.data(), size_t(output.size()), 0};
        last_result = ZSTD_decompressStream(context, &out, &in);
        if (ZSTD_isError(last_result)) {
            return Result::failure(zstd_failure(last_result));
        }
        if (out.pos == 0)
            break;
        if (written + qint64(out.pos) > max_output) {
            return Result::failure(
                Run_Text::tr("the compressed file decodes to more than the %1 bytes of its file")
                    .arg(max_output));
        }
        if (file.write(output.constData(), qint64(out.pos)) != qint64(out.pos)) {
            return Result::failure(write_failure(file));
        }
        count_bytes(output.constData(), qint64(out.pos));
    }
    if (last_result != 0) {
        return Result::failure(Run_Text::tr("the compressed file ends too soon"));
    }
    if (!file.flush()) {
        return Result::failure(write_failure(file));
    }
    write_behind(file, true);
    file.close();
    return Result();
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

Result Patch_Sink::open()
{
    remove_no_follow(target_path);
    if (QFile(old_path).size() > Manifest::patch_file_limit) {
        return Result::failure(Run_Text::tr("the installed file is too large to be patched"));
    }
    return Result();
}

Result Patch_Sink::write(const char *data, qint64 size)
{
    if (patch.size() + size > max_patch) {
        return Result::failure(Run_Text::tr("the patch is larger than a patch may be"));
    }
    patch.append(data, int(size));
    return Result();
}

Result Patch_Sink::commit()
{
    const unsigned long long size = ZSTD_getFrameContentSize(patch.constData(), size_t(patch.size()));
    if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN ||
        size > (unsigned long long)max_size) {
        return Result::failure(
            Run_Text::tr("the patch does not tell the size of its file, or it is too large"));
    }
    QFile old(old_path);
    QFile out(target_path);
    Result opened;
    Result read;
    if (!(read = open_regular_for_reading(old)) ||
        !(opened = open_no_follow(out, QIODevice::ReadWrite | QIODevice::Truncate)) ||
        !out.resize(qint64(size)) || out.size() != qint64(size)) {
        return Result::failure(Run_Text::tr("the file cannot be rebuilt from the installed copy: %1")
                                   .arg(!read     ? read.error()
                                        : !opened ? opened.error()
                                                  : out.errorString()));
    }
    // Both files mapped: the rebuilt file is written straight to its pages, the old one read from its own.
    // (Asking for the new size above also renews what Qt knows of it: the mapping is checked against
    // that, and a size still known as 0 only warns on stderr.)
    uchar *old_bytes = old.size() > 0 ? old.map(0, old.size()) : nullptr;
    uchar *new_bytes = size > 0 ? out.map(0, qint64(size)) : nullptr;
    if ((old.size() > 0 && !old_bytes) || (size > 0 && !new_bytes)) {
        return Result::failure(
            Run_Text::tr("the file cannot be rebuilt from the installed copy: %1").arg(out.errorString()));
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
        return Result::failure(ZSTD_isError(result)
                                   ? Run_Text::tr("the patch is damaged: %1").arg(ZSTD_getErrorName(result))
                                   : Run_Text::tr("the patch rebuilt a file of another size"));
    }
    return Result();
}

void Patch_Sink::discard()
{
    remove_no_follow(target_path);
}
