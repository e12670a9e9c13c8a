#pragma once

#include <QString>
#include <QStringList>
#include <QVector>

#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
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
    // Digests the files `path_of(0)` to `path_of(count - 1)`, called from the workers (it must be
    // safe to call from any thread). `workers` 0: as many threads as the machine has cores, at
    // most four.
    Digest_Ahead(int count, std::function<QString(int)> path_of, Digest_Cache *cache = nullptr,
                 int workers = 0);
    ~Digest_Ahead();
    Digest_Ahead(const Digest_Ahead &) = delete;
    Digest_Ahead &operator=(const Digest_Ahead &) = delete;

    // Waits up to `wait_ms` for the digest of entry `index`; false when it is not ready yet.
    bool wait_for(int index, int wait_ms);
    // The digest of entry `index` (as Md5_Tool::file_md5 gives it); wait_for must have succeeded.
    QString result(int index);
    int entry_count() const { return count; }
    // Whether every entry's digest is known.
    bool all_done() const { return completed == count; }
    // How many files were read so far (the others came from the cache).
    int files_digested() const { return digested; }

private:
    void run();

    // A digest as 16 bytes, with what it is: a file's MD5, or the file is missing.
    struct Result
    {
        std::array<unsigned char, 16> md5{};
        std::atomic<char> state{0}; // 0 not yet, 1 digested, 2 no file; set after md5
    };

    const int count;
    const std::function<QString(int)> path_of;
    Digest_Cache *cache;
    std::atomic<int> digested{0};
    std::atomic<int> completed{0};
    std::vector<Result> results;
    std::atomic<int> next{0};
    std::mutex mutex; // only for waking a thread that waits
    std::condition_variable progressed;
    std::atomic<int> waiting{0};
    std::atomic<bool> stopping{false};
    std::vector<std::thread> threads;
};
