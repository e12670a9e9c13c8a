#include "engine/run_log.h"

#include <QDateTime>
#include <QDir>

void Run_Log::add(const QString &stamped_line)
{
    if (file.isOpen())
        write(stamped_line);
    else
        waiting.append(stamped_line);
}

bool Run_Log::open()
{
    if (file.isOpen())
        return true;
    QDir().mkpath(dir);
    QString name = QDateTime::currentDateTime().toString("yyyy-MM-dd hh:mm:ss");
    name.replace(' ', '_').replace(':', '_');
    file.setFileName(dir + "/" + name + "_update.log");
    // Never another run's log: a second run within the same second writes beside it.
    for (int n = 2; file.exists(); ++n)
        file.setFileName(dir + "/" + name + "_" + QString::number(n) + "_update.log");
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text))
        return false;
    for (const QString &line : qAsConst(header))
        write(line);
    for (const QString &line : qAsConst(waiting))
        write(line);
    waiting = QStringList();
    file.flush();
    return true;
}

void Run_Log::write(const QString &line)
{
    // The line's own bytes, whatever they hold, and a line end after each.
    file.write(line.toUtf8());
    file.write("\n");
}

void Run_Log::flush()
{
    if (file.isOpen())
        file.flush();
}
