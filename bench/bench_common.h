#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Runs a shell command, its output discarded.
inline void run_shell(const QString &command)
{
    QProcess::execute("sh", {"-c", command + " >/dev/null 2>&1"});
}

// Seconds a shell command takes (its output discarded).
inline double time_command(const QString &command)
{
    QElapsedTimer timer;
    timer.start();
    run_shell(command);
    return timer.nsecsElapsed() / 1e9;
}

inline double time_call(const std::function<void()> &call)
{
    QElapsedTimer timer;
    timer.start();
    call();
    return timer.nsecsElapsed() / 1e9;
}

// The middle one of some timings (the upper middle of an even count): one slow or fast run, of
// either side, does not decide a ratio.
inline double median(std::vector<double> seconds)
{
    if (seconds.empty())
        return 0;
    std::nth_element(seconds.begin(), seconds.begin() + seconds.size() / 2, seconds.end());
    return seconds[seconds.size() / 2];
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

// Runs `argv[0]` with `argv` (its output discarded), waits for it and prints its seconds, peak
// memory in MB and exit status ("seconds peak status"); first its process id, when asked. Called
// from a process of its own that has touched little memory: a child's peak counts what it
// inherits at fork, and a benchmark holds tens of megabytes by then.
inline int run_measured(char *argv[], bool tell_pid)
{
    timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    const pid_t child = fork();
    if (child == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execv(argv[0], argv);
        _exit(127);
    }
    if (tell_pid) {
        std::printf("%d\n", int(child));
        std::fflush(stdout);
    }
    int status = 0;
    struct rusage usage = {};
    wait4(child, &status, 0, &usage);
    clock_gettime(CLOCK_MONOTONIC, &end);
    const double seconds = double(end.tv_sec - start.tv_sec) + double(end.tv_nsec - start.tv_nsec) / 1e9;
    std::printf("%.4f %.1f %d\n", seconds, usage.ru_maxrss / 1024.0,
                WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status));
    return 0;
}
