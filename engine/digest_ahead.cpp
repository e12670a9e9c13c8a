#include "engine/digest_ahead.h"

#include "support/digest.h"

#include <QFile>

#include <chrono>

Digest_Ahead::Digest_Ahead(const QStringList &paths, int workers)
    : paths(paths), results(paths.size()), done(size_t(paths.size()), 0)
{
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
        const QString digest = local_md5(paths[i], stopping);
        if (stopping)
            break;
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
