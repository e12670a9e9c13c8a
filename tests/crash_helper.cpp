// An unattended update (or, with "rollback" last, a roll back) that kills itself (SIGKILL, as a
// power cut or the task manager would) at one point of its install:
// crash_helper UPDATER_DIR POINT INDEX [rollback]. It ends normally when the point is never reached.

#include "engine/staged_install.h"
#include "engine/unattended_run.h"

#include <QCoreApplication>
#include <QTextStream>
#include <QTimer>

#ifdef Q_OS_WIN
#include <windows.h>
// Ends the process as the task manager does; the code is one that QProcess reads as a crash.
static void die_at_once()
{
    TerminateProcess(GetCurrentProcess(), 0xC000013A);
}
#else
#include <csignal>
static void die_at_once()
{
    std::raise(SIGKILL);
}
#endif

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc != 4 && !(argc == 5 && QByteArray(argv[4]) == "rollback"))
        return 2;
    const QString point = QString::fromLocal8Bit(argv[2]);
    const int index = QByteArray(argv[3]).toInt();
    QTextStream out(stdout);
    Unattended_Run runner(argc == 5 ? Unattended_Run::Mode::Rollback : Unattended_Run::Mode::Update,
                          QString::fromLocal8Bit(argv[1]), out);
    runner.run().set_checkpoint([&](const QString &at, int k) {
        if (at == point && k == index)
            die_at_once();
        return true;
    });
    runner.set_start_main_program(false);
    runner.run().set_application_dir(QString::fromLocal8Bit(argv[1])); // its log goes to that installation
    QObject::connect(&runner, &Unattended_Run::done, &app, &QCoreApplication::exit, Qt::QueuedConnection);
    QTimer::singleShot(0, &runner, &Unattended_Run::start);
    return app.exec();
}
