#include "engine/digest_ahead.h"

#include "engine/digest_cache.h"
#include "support/digest.h"
#include "support/file_stamp.h"
#include "support/platform.h"

#include <QFile>

#include <chrono>

Digest_Ahead::Digest_Ahead(int count, std::function<QString(int)> path_of, Digest_Cache *cache, int workers)
    : count(count), path_of(std::move(path_of)), cache(cache), results(size_t(qMax(0, count)))
{
    if (workers <= 0)
        workers = qBound(1, usable_cores(), 4);
    workers = qMin(workers, qMax(1, count));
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
    // Entries are taken in order, so the one the window waits for is always among the next.
    Stamp_Reader stamps;
    for (int i = next++; i < count && !stopping; i = next++) {
        const QString path = path_of(i);
        // The entry is this worker's until its state is set: its digest is written in place.
        Result &result = results[size_t(i)];
        char state = 0;
        const qint64 stamped_ns = Digest_Cache::now_ns();
        const File_Stamp before = stamps.stamp(path);
        if (cache && cache->remembered(path, before, &result.md5)) {
            state = 1;
        } else if (!QFile::exists(path)) {
            state = 2;
        } else {
            // A file that exists but cannot be read digests as empty input.
            Digest_Stream md5(Digest_Kind::Md5);
            digest_file_into(path, {&md5}, &stopping);
            if (stopping)
                break;
            ++digested;
            const QString hex = md5.hex();
            const QByteArray raw = QByteArray::fromHex(hex.toLatin1());
            std::copy(raw.begin(), raw.end(), result.md5.begin());
            state = 1;
            // Only what was read from a file that stayed as it was is remembered.
            if (cache && before.valid() && stamp_of(path) == before)
                cache->record(path, before, stamped_ns, hex, QString());
        }
        // Published without a lock: the window's thread reads each entry's state as the walk
        // reaches it, and is woken only when it waits.
        result.state.store(state);
        ++completed;
        if (waiting.load() > 0) {
            {
                // Taken and let go: a waiter is then either still to test the state, or asleep.
                std::lock_guard<std::mutex> lock(mutex);
            }
            progressed.notify_all();
        }
    }
}

bool Digest_Ahead::wait_for(int index, int wait_ms)
{
    const std::atomic<char> &state = results[size_t(index)].state;
    if (state.load() != 0 || wait_ms <= 0)
        return state.load() != 0;
    ++waiting;
    std::unique_lock<std::mutex> lock(mutex);
    const bool ready =
        progressed.wait_for(lock, std::chrono::milliseconds(wait_ms), [&] { return state.load() != 0; });
    --waiting;
    return ready;
}

QString Digest_Ahead::result(int index)
{
    const Result &result = results[size_t(index)];
    if (result.state.load() == 2)
        return QStringLiteral("Wrong filepath");
    return digest_text(result.md5.data(), int(result.md5.size()));
}
