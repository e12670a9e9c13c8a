#pragma once

#include <QString>
#include <QStringList>
#include <QVector>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

class Digest_Cache;

// Digests the local copies of a pass's files ahead of the per-file steps, on the spare cores,
// while the window writes the lines of the entries before them. The files do not change during
// a pass: new copies are staged elsewhere and installed only at its end. A file whose stamp the
// cache (when given) still knows is not read at all; every file read is recorded there.
class Digest_Ahead
{
public:
    // `workers` 0: as many threads as the machine has cores, at most four.
    explicit Digest_Ahead(const QStringList &paths, Digest_Cache *cache = nullptr, int workers = 0);
    ~Digest_Ahead();
    Digest_Ahead(const Digest_Ahead &) = delete;
    Digest_Ahead &operator=(const Digest_Ahead &) = delete;

    // Waits up to `wait_ms` for the digest of entry `index`; false when it is not ready yet.
    bool wait_for(int index, int wait_ms);
    // The digest of entry `index` (as Md5_Tool::file_md5 gives it); wait_for must have succeeded.
    QString result(int index);
    int entry_count() const { return paths.size(); }
    // How many files were read so far (the others came from the cache).
    int files_digested() const { return digested; }

private:
    void run();

    const QStringList paths;
    Digest_Cache *cache;
    std::atomic<int> digested{0};
    QVector<QString> results;
    std::vector<char> done;
    std::atomic<int> next{0};
    std::mutex mutex;
    std::condition_variable progressed;
    std::atomic<bool> stopping{false};
    std::vector<std::thread> threads;
};
