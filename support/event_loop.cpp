#include "support/event_loop.h"

#include <QByteArray>
#include <QStringList>

namespace {

// The variables that Qt reads as it creates a thread's loop, and whether this process set them.
constexpr const char *all_threads = "QT_NO_GLIB";
constexpr const char *other_threads = "QT_NO_THREADED_GLIB";
QStringList set_here;

void set_unless_given(const char *name)
{
    if (!qEnvironmentVariableIsEmpty(name))
        return; // the user's own choice stands, and goes on to what the updater starts
    qputenv(name, "1");
    set_here.append(QString::fromLatin1(name));
}

} // namespace

void use_plain_event_loops(bool main_thread_too)
{
    set_unless_given(main_thread_too ? all_threads : other_threads);
}

QProcessEnvironment started_program_environment()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const QString &name : set_here)
        environment.remove(name);
    return environment;
}
