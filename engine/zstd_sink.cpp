/*
 * Decodes a zstd stream into a file as its pieces arrive, holding one output block in memory and
 * never writing past a given size. Calls go open(), then write() for each piece in order, then
 * commit() to finish or discard() to drop the file. The decoder's last return value carries over
 * between calls, and commit() uses it to tell a complete frame from a cut one.
 */
#include "engine/zstd_sink.h"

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
    // A frame that asks for a larger window than this fails to decode, which bounds the memory the
    // input can claim.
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
            // Tested before the block is written: with a limit of 1000 and 900 written, a block of
            // 200 fails and the file stays at 900.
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
        // No input and no output means the decoder waits for bytes that will not come; without
        // this exit the loop would spin forever.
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
    // Flushed before closing so that a failure to write buffered bytes is still returned.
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
