#pragma once

#include <QString>
#include <QStringList>
#include <QVector>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

// Digests the local copies of a pass's files ahead of the per-file steps, on the spare cores,
// while the window writes the lines of the entries before them. The files do not change during
// a pass: new copies are staged elsewhere and installed only at its end.
class Digest_Ahead
{
public:
    explicit Digest_Ahead(const QStringList &paths, int workers = 2);
    ~Digest_Ahead();
    Digest_Ahead(const Digest_Ahead &) = delete;
    Digest_Ahead &operator=(const Digest_Ahead &) = delete;

    // Waits up to `wait_ms` for the digest of entry `index`; false when it is not ready yet.
    bool wait_for(int index, int wait_ms);
    // The digest of entry `index` (as Md5_Tool::file_md5 gives it); wait_for must have succeeded.
    QString result(int index);
    int entry_count() const { return paths.size(); }

private:
    void run();

    const QStringList paths;
    QVector<QString> results;
    std::vector<char> done;
    std::atomic<int> next{0};
    std::mutex mutex;
    std::condition_variable progressed;
    std::atomic<bool> stopping{false};
    std::vector<std::thread> threads;
};
