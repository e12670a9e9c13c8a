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
        Endless_Headers, // sends its status line, then a header line every 100 ms without end
        Flood,    // after status and headers, a body as fast as it is taken, without end
    };

    struct Route
    {
        int status = 200;
        QByteArray body;
        Mode mode = Mode::Normal;
        QByteArray location;    // for redirects
        bool no_length = false; // no Content-Length: the body ends when the connection closes
        QByteArray etag = {};   // sent as ETag when not empty
        bool ranges = false;    // answers "Range: bytes=N-" (guarded by If-Range) with a 206
        int delay_ms = 0;       // the answer starts this late
        QByteArray encoding = {}; // sent as Content-Encoding when not empty
    };

    Fault_Server();
    void route(const QByteArray &path, const Route &route);
    QString base_url() const;
    int hits(const QByteArray &path) const { return hit_count.value(path); }
    // The Range header of each request for `path` (empty for a request of the whole).
    QList<QByteArray> ranges_asked(const QByteArray &path) const { return asked.value(path); }
    // The most requests of delayed routes that waited for their answers at the same time.
    int peak_waiting() const { return most_waiting; }

private:
    void answer(QTcpSocket *socket);
    void respond(QTcpSocket *socket, const QByteArray &path, const QByteArray &range,
                 const QByteArray &if_range);

    QHash<QByteArray, Route> routes;
    QHash<QByteArray, int> hit_count;
    QHash<QByteArray, QList<QByteArray>> asked;
    QList<QTcpSocket *> stalled;
    int waiting = 0;
    int most_waiting = 0;
};
