#include "engine/digest_ahead.h"

#include "support/md5_tool.h"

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

void Digest_Ahead::run()
{
    Md5_Tool tool;
    // Entries are taken in order, so the one the window waits for is always among the next.
    for (int i = next++; i < paths.size() && !stopping; i = next++) {
        const QString digest = tool.file_md5(paths[i]);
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
