#pragma once

#include "engine/transfer_sink.h"

#include <QString>

#include <memory>

class QTemporaryFile;

// The target is replaced only by a whole body: the old file survives any failure byte for byte.
// The body goes to a new temporary file beside the target, renamed over it at the end; a link
// standing at the target is replaced, never written through.
class Atomic_Sink : public Transfer_Sink
{
public:
    explicit Atomic_Sink(const QString &path);
    ~Atomic_Sink() override;

    Result open() override;
    Result write(const char *data, qint64 size) override;
    Result commit() override;
    void discard() override;

private:
    std::unique_ptr<QTemporaryFile> file;
    QString temporary_path;
};
