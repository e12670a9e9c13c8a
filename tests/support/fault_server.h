#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QTcpServer>

class QTcpSocket;

// A tiny HTTP server on 127.0.0.1 that plays scripted answers, for faults nginx will not make.
class Fault_Server : public QTcpServer
{
    Q_OBJECT

public:
    enum class Mode
    {
        Normal,   // status, headers and the whole body
        Truncate, // announces the whole body, sends half, closes
        Stall,    // announces the whole body, sends half, then nothing
        Drop,     // closes without an answer
        Trickle,  // announces the whole body, then sends one byte every 100 ms
    };

    struct Route
    {
        int status = 200;
        QByteArray body;
        Mode mode = Mode::Normal;
        QByteArray location;    // for redirects
        bool no_length = false; // no Content-Length: the body ends when the connection closes
    };

    Fault_Server();
    void route(const QByteArray &path, const Route &route);
    QString base_url() const;
    int hits(const QByteArray &path) const { return hit_count.value(path); }

private:
    void answer(QTcpSocket *socket);

    QHash<QByteArray, Route> routes;
    QHash<QByteArray, int> hit_count;
    QList<QTcpSocket *> stalled;
};
