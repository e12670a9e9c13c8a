#include "engine/digest_ahead.h"

#include "engine/digest_cache.h"
#include "support/digest.h"
#include "support/file_stamp.h"

#include <QFile>
#include <QThread>

#include <chrono>

Digest_Ahead::Digest_Ahead(const QStringList &paths, Digest_Cache *cache, int workers)
    : paths(paths), cache(cache), results(paths.size()), done(size_t(paths.size()), 0)
{
    if (workers <= 0)
        workers = qBound(1, QThread::idealThreadCount(), 4);
    workers = qMin(workers, qMax(1, int(paths.size())));
    for (int w = 0; w < workers; ++w)
        threads.emplace_back([this] { run(); });
}

Digest_Ahead::~Digest_Ahead()
{
    stopping = true;
    for (std::thread &thread : threads)
        thread.join();
}

namespace {

// As Md5_Tool::file_md5 gives it, but ending within a piece when `stop` is raised.
QString local_md5(const QString &path, const std::atomic<bool> &stop)
{
    if (!QFile::exists(path))
        return QStringLiteral("Wrong filepath");
    Digest_Stream md5(Digest_Kind::Md5);
    if (digest_file_into(path, {&md5}, &stop))
        return md5.hex();
    // A file that exists but cannot be read digests as empty input.
    return bytes_digest_hex(QByteArray());
}

} // namespace

void Digest_Ahead::run()
{
    // Entries are taken in order, so the one the window waits for is always among the next.
    for (int i = next++; i < paths.size() && !stopping; i = next++) {
        const QString &path = paths[i];
        const qint64 stamped_ns = Digest_Cache::now_ns();
        const File_Stamp before = stamp_of(path);
        QString digest = cache ? cache->md5_of(path, before) : QString();
        if (digest.isEmpty()) {
            digest = local_md5(path, stopping);
            if (stopping)
                break;
            ++digested;
            // Only what was read from a file that stayed as it was is remembered.
            if (cache && before.valid() && stamp_of(path) == before)
                cache->record(path, before, stamped_ns, digest, QString());
        }
        std::lock_guard<std::mutex> lock(mutex);
        results[i] = digest;
        done[size_t(i)] = 1;
        progressed.notify_all();
    }
}

bool Digest_Ahead::wait_for(int index, int wait_ms)
{
    std::unique_lock<std::mutex> lock(mutex);
    return progressed.wait_for(lock, std::chrono::milliseconds(wait_ms),
                               [&] { return done[size_t(index)] != 0; });
}

QString Digest_Ahead::result(int index)
{
    std::lock_guard<std::mutex> lock(mutex);
    return results.value(index);
}
