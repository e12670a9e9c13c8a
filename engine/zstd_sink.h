#pragma once

#include "engine/transfer_sink.h"

#include <QFile>

struct ZSTD_DCtx_s;

// A body compressed with zstd: decompressed as it arrives into the file at `path`, in bounded
// memory (the frame's window may not exceed 2^`window_log_max` bytes) and to at most `max_output`
// bytes (the file's size: a body that decodes to more is refused as soon as it does). The digests
// are those of the decompressed file. Not resumed: a later try starts again.
class Zstd_Sink : public Transfer_Sink
{
public:
    Zstd_Sink(const QString &path, qint64 max_output, int window_log_max = 22);
    ~Zstd_Sink() override;

    Result open() override;
    Result write(const char *data, qint64 size) override;
    Result commit() override;
    void discard() override;

private:
    QFile file;
    ZSTD_DCtx_s *context;
    qint64 max_output;
    int window_log_max;
    QByteArray output;
    size_t last_result = 1; // 0 once a whole frame was decoded
};
