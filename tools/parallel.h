#pragma once

#include "support/platform.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// Runs `job(i)` for every i below `count` on all cores, in no particular order. After a job fails
// (returns false) no further job starts. `settled(i)` follows each job that succeeded, one call at
// a time (progress, sums). Returns the smallest index that failed, or -1.
inline int run_on_all_cores(int count, const std::function<bool(int)> &job,
                            const std::function<void(int)> &settled = {})
{
    std::atomic<int> next{0};
    std::atomic<bool> stop{false};
    std::mutex mutex;
    int first_failure = -1;
    const auto work = [&] {
        for (int i; !stop && (i = next++) < count;) {
            const bool ok = job(i);
            std::lock_guard<std::mutex> lock(mutex);
            if (!ok) {
                stop = true;
                first_failure = first_failure < 0 ? i : std::min(first_failure, i);
            } else if (settled) {
                settled(i);
            }
        }
    };
    const int threads = std::max(1, std::min(usable_cores(), count));
    std::vector<std::thread> helpers;
    for (int t = 1; t < threads; ++t)
        helpers.emplace_back(work);
    work();
    for (std::thread &helper : helpers)
        helper.join();
    return first_failure;
}
