#include "engine/atomic_sink.h"

#include "support/no_follow.h"

#include <QFileInfo>
#include <QTemporaryFile>

Atomic_Sink::Atomic_Sink(const QString &path)
{
    target_path = path;
}

Atomic_Sink::~Atomic_Sink()
{
    discard();
}

Result Atomic_Sink::open()
{
    // Created anew and exclusively: nothing standing there is opened.
    const QFileInfo target(target_path);
    file = std::make_unique<QTemporaryFile>(target.path() + "/." + target.fileName() + ".XXXXXX");
    file->setAutoRemove(false);
    if (file->open()) {
        temporary_path = file->fileName();
        return Result();
    }
    return Result::failure(file->errorString());
}

Result Atomic_Sink::write(const char *data, qint64 size)
{
    if (file->write(data, size) != size) {
        return Result::failure(write_failure(*file));
    }
    count_bytes(data, size);
    return Result();
}

Result Atomic_Sink::commit()
{
    // Every byte must have reached the file: a short write or a failed flush (a full disk) fails
    // the transfer instead of leaving a short file in the target's place.
    if (!file->flush() || file->error() != QFileDevice::NoError) {
        const QString why = write_failure(*file);
        discard();
        return Result::failure(why);
    }
    // A temporary file keeps its handle until it goes, and Windows renames no open file.
    file.reset();
    if (QFileInfo(temporary_path).size() != written) {
        const QFile written_file(temporary_path);
        const QString why = write_failure(written_file);
        discard();
        return Result::failure(why);
    }
    const Result renamed = rename_own_file(temporary_path, target_path);
    if (renamed) {
        temporary_path.clear();
        return renamed;
    }
    discard();
    return renamed;
}

void Atomic_Sink::discard()
{
    file.reset();
    if (!temporary_path.isEmpty())
        remove_no_follow(temporary_path);
    temporary_path.clear();
}
