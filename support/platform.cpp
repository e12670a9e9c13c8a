#include "support/platform.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QThread>

#ifdef Q_OS_LINUX
#include <pthread.h>
#include <sched.h>
#endif

bool is_windows_path(const QString &path)
{
    const QString head = path.left(2);
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        if (head == QString(QChar(letter)) + ":")
            return true;
    }
    return false;
}

bool isWindows()
{
    return is_windows_path(QCoreApplication::applicationDirPath());
}

QString updater_dir_for(const QString &app_dir)
{
    const QFileInfo dir(app_dir);
    // Only a folder named exactly "bin" moves us up: a name merely containing "/bin"
    // (/opt/binaries/Suite, /srv/bin-tools) is an ordinary updater directory.
    return dir.fileName() == QLatin1String("bin") ? dir.path() : app_dir;
}

int usable_cores()
{
#ifdef Q_OS_LINUX
    // Qt 5 counts the machine's cores: the threads made for each would contend for the few allowed.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0)
        return CPU_COUNT(&allowed);
#endif
    return qMax(1, QThread::idealThreadCount());
}

void run_only_when_idle()
{
#if defined(Q_OS_LINUX) && defined(SCHED_IDLE)
    sched_param param{};
    param.sched_priority = 0;
    pthread_setschedparam(pthread_self(), SCHED_IDLE, &param);
#endif
}

void run_normally(std::thread &thread)
{
#if defined(Q_OS_LINUX) && defined(SCHED_IDLE)
    if (!thread.joinable())
        return;
    sched_param param{};
    param.sched_priority = 0;
    pthread_setschedparam(thread.native_handle(), SCHED_OTHER, &param);
#else
    Q_UNUSED(thread)
#endif
}
