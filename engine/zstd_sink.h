#pragma once

#include "engine/transfer_sink.h"

#include <QFile>

#include <memory>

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
    // What is left at the end (the decoder's last bytes, the digests still running) is finished
    // beside the other transfers.
    bool commits_beside() const override { return digesting_beside(); }
    void discard() override;

private:
    QFile file;
    ZSTD_DCtx_s *context;
    qint64 max_output;
    int window_log_max;
    QByteArray output;
    size_t last_result = 1; // 0 once a whole frame was decoded
};

// A zstd patch: the new file, compressed with the installed copy as its dictionary (what
// `zstd --patch-from` makes). The patch is small and kept in memory; at its end the new file is
// rebuilt beside it in one go, with the old one and the new one mapped from disk, so memory holds
// neither. The patch is bounded by `max_patch_size`, the file it rebuilds by `max_file_size` (its
// size as the manifest states it: a patch that declares more is refused before anything is made).
class Patch_Sink : public Transfer_Sink
{
public:
    Patch_Sink(const QString &path, const QString &old_file, qint64 max_patch_size, qint64 max_file_size);
    ~Patch_Sink() override;

    Result open() override;
    Result write(const char *data, qint64 size) override;
    Result commit() override;
    // Rebuilding the file takes as long as decoding all of it.
    bool commits_beside() const override { return true; }
    void discard() override;

private:
    QString old_path;
    qint64 max_patch;
    qint64 max_size;
    QByteArray patch;
};
