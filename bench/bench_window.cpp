// The window with a large manifest: a pass over 50,000 unchanged files of 1 KB (a new edition
// that changes nothing but itself), with every line written to the pane as it comes and the pane
// saved as the log. The built Update runs as a user runs it (offscreen), against the same pass
// without a window (--unattended --no-restart) in the same run: wall time and peak memory of each.
// The window closes one second after the hand-back; that second is part of its time.
// bench_window [entries] (default 50000)

#include "bench_common.h"
#include "support/local_nginx.h"
#include "support/sandbox.h"

#include <QDir>

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

extern char **environ;

namespace {

struct Measured
{
    double seconds = -1;
    double peak_mb = -1;
    int code = -1;
};

// Runs `program` with `arguments` in its own process; its wall time and peak resident memory.
Measured measure(const QString &program, const QStringList &arguments, bool window)
{
    qputenv("QT_QPA_PLATFORM", window ? "offscreen" : "");
    QList<QByteArray> encoded{QFile::encodeName(program)};
    for (const QString &argument : arguments)
        encoded << argument.toLocal8Bit();
    std::vector<char *> argv;
    for (QByteArray &argument : encoded)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    Measured measured;
    QElapsedTimer timer;
    timer.start();
    pid_t child = 0;
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    const int spawned = posix_spawn(&child, argv[0], &quiet, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&quiet);
    if (spawned != 0)
        return measured;
    int status = 0;
    struct rusage usage;
    if (wait4(child, &status, 0, &usage) != child)
        return measured;
    measured.seconds = timer.nsecsElapsed() / 1e9;
    measured.peak_mb = usage.ru_maxrss / 1024.0;
    measured.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return measured;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int entries = argc > 1 ? std::atoi(argv[1]) : 50000;
    QTemporaryDir site;
    Local_Nginx nginx(site.path());
    QString error;
    if (!nginx.start(&error)) {
        std::fprintf(stderr, "nginx: %s\n", qPrintable(error));
        return 1;
    }

    // One release of 1 KB files, and two installations of its files at the edition before.
    Release_Site release(site.path() + "/Big");
    QByteArray content(1024, 'c');
    for (int n = 0; n < entries; ++n) {
        content.replace(0, 12, QByteArray::number(n).rightJustified(12, '0'));
        release.add(QString("/data/d%1/file%2.bin").arg(n / 100).arg(n), content);
    }
    release.add("/bin/app", "#!/bin/sh\n");
    release.set_main(entries);
    const QString base = nginx.base_url() + "/Big";
    release.publish("Big", "linux", "L0002", base);

    QList<Measured> results;
    for (const bool window : {true, false}) {
        Sandbox box("Big");
        box.write_update_ini("L0001", base);
        content.fill('c');
        for (int n = 0; n < entries; ++n) {
            content.replace(0, 12, QByteArray::number(n).rightJustified(12, '0'));
            box.write(QString("data/d%1/file%2.bin").arg(n / 100).arg(n), content);
        }
        box.write("bin/app", "#!/bin/sh\n");
        QFile::setPermissions(box.root() + "/bin/app", QFile::permissions(box.root() + "/bin/app") |
                                                           QFileDevice::ExeOwner);
        const QString updater = box.updater_dir() + "/Update";
        QFile::copy(UPDATE_EXECUTABLE, updater);
        const Measured measured =
            measure(updater, window ? QStringList() : QStringList{"--unattended", "--no-restart"}, window);
        const QStringList logs = box.logs();
        const int lines = logs.isEmpty() ? 0 : box.last_log().count('\n') + 1;
        std::printf("%-32s %8.2f s   peak %7.1f MB   exit %d   log of %d lines\n",
                    window ? "window (offscreen)" : "no window (--unattended)", measured.seconds,
                    measured.peak_mb, measured.code, lines);
        std::fflush(stdout);
        results << measured;
    }
    std::printf("%d entries: the window takes %.2f x the time and %.2f x the memory of the run without one\n",
                entries, results[0].seconds / results[1].seconds, results[0].peak_mb / results[1].peak_mb);
    return 0;
}
