#pragma once

#include "engine/transfer_sink.h"

#include <QByteArray>
#include <QString>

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
