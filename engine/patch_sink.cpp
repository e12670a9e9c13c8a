/*
 * Collects a zstd patch in memory while it arrives, then rebuilds the new file from it and the
 * installed copy. open() clears the target's place and write() only appends, so no file is made
 * before commit(), which checks the declared size, maps both files and decodes in one call. The
 * bytes counted are those of the rebuilt file, not of the patch. A failed commit() can leave a
 * target behind, which discard() removes.
 */
#include "engine/patch_sink.h"

#include "engine/manifest.h"
#include "engine/run_text.h"
#include "support/no_follow.h"

#include <QFile>

#include <zstd.h>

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
    // A missing installed copy has size 0 and passes here; commit() reports it when it cannot open
    // it.
    if (QFile(old_path).size() > Manifest::patch_file_limit) {
        return Result::failure(Run_Text::tr("the installed file is too large to be patched"));
    }
    return Result();
}

Result Patch_Sink::write(const char *data, qint64 size)
{
    // Tested before appending, so memory never holds more than the limit: with a limit of 100 and
    // 90 held, 10 more are taken and 11 refused.
    if (patch.size() + size > max_patch) {
        return Result::failure(Run_Text::tr("the patch is larger than a patch may be"));
    }
    patch.append(data, int(size));
    return Result();
}

Result Patch_Sink::commit()
{
    const unsigned long long size = ZSTD_getFrameContentSize(patch.constData(), size_t(patch.size()));
    // A zstd frame may leave out its size, but the output must be sized and mapped before
    // decoding, so such a patch is refused.
    if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN ||
        size > (unsigned long long)max_size) {
        return Result::failure(
            Run_Text::tr("the patch does not tell the size of its file, or it is too large"));
    }
    QFile old(old_path);
    QFile out(target_path);
    Result opened;
    Result read;
    // The old file is opened first, so that the target is not created when there is nothing to
    // rebuild from. The target is opened for reading too because a writable shared mapping needs
    // both.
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
    // The prefix is referenced, not copied: the old mapping has to stay until the decoding is
    // over.
    ZSTD_DCtx_refPrefix(context, old_bytes, size_t(old.size()));
    const size_t result =
        ZSTD_decompressDCtx(context, new_bytes, size_t(size), patch.constData(), size_t(patch.size()));
    ZSTD_freeDCtx(context);
    const bool whole = !ZSTD_isError(result) && result == size;
    // Must come before the unmapping, as it reads the rebuilt bytes from the mapped pages.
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
