#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QTimer>

#include <cstdio>
#include <functional>

// Peak resident memory of this process so far, in MB.
inline double peak_memory_mb()
{
    QFile status("/proc/self/status");
    status.open(QIODevice::ReadOnly);
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    return -1;
}

// Seconds a shell command takes (its output discarded).
inline double time_command(const QString &command)
{
    QElapsedTimer timer;
    timer.start();
    QProcess::execute("sh", {"-c", command + " >/dev/null 2>&1"});
    return timer.nsecsElapsed() / 1e9;
}

inline double time_call(const std::function<void()> &call)
{
    QElapsedTimer timer;
    timer.start();
    call();
    return timer.nsecsElapsed() / 1e9;
}

inline void report(const char *what, double reference_s, double ours_s, const char *reference)
{
    std::printf("%-44s %8.3f s   %-10s %8.3f s   ratio %.2f x (above 1: faster)\n", what, ours_s, reference,
                reference_s, reference_s / ours_s);
    std::fflush(stdout);
}

// Runs the event loop until `done` holds or the time is up, looking every few milliseconds
// (sleeping in between, so the wait takes no CPU from what it measures).
inline bool wait_until(const std::function<bool()> &done, int timeout_ms)
{
    const QDeadlineTimer deadline(timeout_ms);
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (done() || deadline.hasExpired())
            loop.quit();
    });
    poll.start(5);
    if (!done())
        loop.exec();
    return done();
}
