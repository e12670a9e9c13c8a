#pragma once

#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <functional>
#include <thread>

// One piece of heavy work (a large file's digests, a walk of the installation, an install with its
// flushes) on a thread of its own, so the window keeps turning; its result comes back on the
// thread of `owner`, which holds the job. A job is waited for before it is started again, before
// its result is delivered and when it goes, so its work never outlives what it works on.
class Background_Job
{
public:
    Background_Job() = default;
    Background_Job(const Background_Job &) = delete;
    Background_Job &operator=(const Background_Job &) = delete;
    ~Background_Job() { wait(); }

    template <typename Result>
    void start(QObject *owner, std::function<Result()> work, std::function<void(const Result &)> done)
    {
        wait();
        QPointer<QObject> guard(owner);
        thread = std::thread([this, owner, guard, work = std::move(work), done = std::move(done)] {
            const Result result = work();
            QMetaObject::invokeMethod(
                owner,
                [this, guard, done, result] {
                    if (!guard)
                        return;
                    // The thread is let go before its result is used: nothing of it (its last
                    // frees, its exit) then runs alongside what follows, such as the fork that
                    // starts the main program.
                    wait();
                    done(result);
                },
                Qt::QueuedConnection);
        });
    }

    void wait()
    {
        if (thread.joinable())
            thread.join();
    }

private:
    std::thread thread;
};
