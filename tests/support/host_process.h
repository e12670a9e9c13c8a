#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

// A program of the machine the tests run on (nginx, openssl, lupdate, md5sum). Built for Linux it
// is a QProcess. Built for Windows the tests run under wine, which can start a Linux program but
// not wait for it or read its output; there a broker on the Linux side (tests/support/
// host_broker.py, its address in UPDATER_TEST_HOST) runs it for them.
class Host_Process
{
public:
    Host_Process() = default;
    ~Host_Process();
    Host_Process(const Host_Process &) = delete;
    Host_Process &operator=(const Host_Process &) = delete;

    struct Result
    {
        int code = -1; // -1: did not run or end in time
        QByteArray out;
        QByteArray err;
    };
    // Runs a program to its end.
    static Result run(const QString &program, const QStringList &arguments, const QString &dir = {},
                      int timeout_ms = 120000);

    // Starts a server that runs until stop().
    bool start(const QString &program, const QStringList &arguments, QString *error);
    bool running() const;
    void stop();

    // A path of this process as the host's programs see it.
    static QString host_path(const QString &path);

private:
    QProcess process;
    qint64 remote_id = 0;
};
