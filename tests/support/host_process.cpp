/*
 * Runs programs of the host machine, either to their end with their output collected or as a
 * server stopped later. On Windows a request is one JSON line sent to the broker over a fresh TCP
 * connection, answered by one JSON line, and a started server is known only by the id the broker
 * gave it. Otherwise QProcess does the work. The calls block until they succeed, fail or time out.
 */
#include "support/host_process.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>

namespace {

#ifdef Q_OS_WIN
// One request to the broker and its answer; an empty object when the broker cannot be reached.
QJsonObject ask_broker(const QJsonObject &request, int timeout_ms)
{
    const QStringList address = qEnvironmentVariable("UPDATER_TEST_HOST").split(':');
    if (address.size() != 2)
        return {};
    QTcpSocket socket;
    socket.connectToHost(address[0], quint16(address[1].toUInt()));
    if (!socket.waitForConnected(10000))
        return {};
    // Compact JSON contains no raw line break, so the newline can mark the end of the message.
    socket.write(QJsonDocument(request).toJson(QJsonDocument::Compact) + "\n");
    QByteArray line;
    while (!line.endsWith('\n')) {
        // The timeout covers each wait for more bytes, not the reply as a whole.
        if (!socket.waitForReadyRead(timeout_ms))
            return {};
        line += socket.readAll();
    }
    return QJsonDocument::fromJson(line).object();
}

QJsonArray argv_of(const QString &program, const QStringList &arguments)
{
    QJsonArray argv{program};
    for (const QString &argument : arguments)
        argv.append(argument);
    return argv;
}
#endif

} // namespace

Host_Process::~Host_Process()
{
    stop();
}

QString Host_Process::host_path(const QString &path)
{
#ifdef Q_OS_WIN
    // Wine maps Z: to the Linux root and the other drives to links in the prefix's dosdevices.
    const QString clean = QDir::fromNativeSeparators(path);
    // Without a drive letter only the slashes change. "Z:\tmp\a" becomes "/tmp/a", and "C:\t\a"
    // becomes "/c:/t/a" below the drives directory.
    if (clean.size() < 2 || clean[1] != ':')
        return clean;
    if (clean[0].toUpper() == 'Z')
        return clean.mid(2);
    return qEnvironmentVariable("UPDATER_TEST_WINE_DRIVES") + "/" + clean[0].toLower() + ":" + clean.mid(2);
#else
    return path;
#endif
}

Host_Process::Result Host_Process::run(const QString &program, const QStringList &arguments, const QString &dir,
                                       int timeout_ms)
{
    Result result;
#ifdef Q_OS_WIN
    // The broker gets whole seconds (1500 ms becomes 1), while the socket waits 5 s longer than
    // the limit, which leaves time for a reply about a program that ran out of time.
    const QJsonObject reply =
        ask_broker({{"op", "run"}, {"argv", argv_of(program, arguments)}, {"cwd", host_path(dir)},
                    {"timeout", timeout_ms / 1000}},
                   timeout_ms + 5000);
    if (reply.isEmpty()) {
        result.err = "no broker for host programs (UPDATER_TEST_HOST)";
        return result;
    }
    result.code = reply.value("code").toInt(-1);
    // toLatin1() makes one byte of each character up to U+00FF, so the reply has to carry output
    // bytes as such characters.
    result.out = reply.value("out").toString().toLatin1();
    result.err = reply.value("err").toString().toLatin1();
#else
    QProcess process;
    process.setWorkingDirectory(dir);
    process.start(program, arguments);
    // A program that did not start, crashed or ran too long leaves `code` at -1. It is killed and
    // waited for, so that the local QProcess is not destroyed while its program runs.
    if (!process.waitForFinished(timeout_ms) || process.exitStatus() != QProcess::NormalExit) {
        result.err = process.errorString().toUtf8() + "\n" + process.readAllStandardError();
        process.kill();
        process.waitForFinished(5000);
        return result;
    }
    result.code = process.exitCode();
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
#endif
    return result;
}

bool Host_Process::start(const QString &program, const QStringList &arguments, QString *error)
{
#ifdef Q_OS_WIN
    const QJsonObject reply = ask_broker({{"op", "spawn"}, {"argv", argv_of(program, arguments)}}, 10000);
    // A missing id reads as 0, which stands for "nothing started" in running() and stop() too.
    remote_id = reply.value("id").toVariant().toLongLong();
    if (remote_id == 0)
        *error = reply.isEmpty() ? "no broker for host programs (UPDATER_TEST_HOST)" : reply.value("err").toString();
    return remote_id != 0;
#else
    process.start(program, arguments);
    if (!process.waitForStarted(10000)) {
        *error = process.errorString();
        return false;
    }
    return true;
#endif
}

bool Host_Process::running() const
{
#ifdef Q_OS_WIN
    return remote_id && ask_broker({{"op", "running"}, {"id", remote_id}}, 10000).value("running").toBool();
#else
    return process.state() == QProcess::Running;
#endif
}

void Host_Process::stop()
{
#ifdef Q_OS_WIN
    if (remote_id)
        ask_broker({{"op", "stop"}, {"id", remote_id}}, 15000);
    // Forgetting the id makes a second stop(), such as the destructor's, do nothing.
    remote_id = 0;
#else
    if (process.state() != QProcess::NotRunning) {
        // The program is asked to end first and is killed only after 5 s.
        process.terminate();
        if (!process.waitForFinished(5000)) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
#endif
}
