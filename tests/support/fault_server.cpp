/*
 * Answers HTTP requests on a loopback port from a table of routes keyed by request path,
 * misbehaving as the route's mode says. A new connection is wired to answer(), which gathers bytes
 * until the headers are complete, counts the request and hands it to respond(), at once or after
 * the route's delay. Signals and timers drive all of it, so the thread that owns the server has to
 * run an event loop.
 */
#include "support/fault_server.h"

#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

namespace {

// Calls `send` every `ms` milliseconds for as long as `socket` lives: the timer goes with it.
template <typename Send> void repeat(QTcpSocket *socket, int ms, Send send)
{
    auto *timer = new QTimer(socket);
    // The mutable lambda owns its copy of `send`, so a callable with state, such as Trickle's byte
    // counter, carries it from one tick to the next.
    QObject::connect(timer, &QTimer::timeout, socket, [socket, send]() mutable { send(socket); });
    timer->start(ms);
}

} // namespace

Fault_Server::Fault_Server()
{
    // Port 0 lets the system pick a free port; base_url() reads the choice back.
    listen(QHostAddress::LocalHost, 0);
    connect(this, &QTcpServer::newConnection, this, [this] {
        // One signal can stand for several queued connections, so the queue is emptied each time.
        while (QTcpSocket *socket = nextPendingConnection()) {
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { answer(socket); });
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
}

void Fault_Server::route(const QByteArray &path, const Route &route)
{
    routes.insert(path, route);
}

QString Fault_Server::base_url() const
{
    return QString("http://127.0.0.1:%1").arg(serverPort());
}

void Fault_Server::answer(QTcpSocket *socket)
{
    if (socket->property("answered").toBool())
        return;
    // readyRead may bring any part of a request, so the bytes so far are kept as a property of the
    // socket: each connection has its own buffer, which goes with it.
    const QByteArray request = socket->property("request").toByteArray() + socket->readAll();
    socket->setProperty("request", request);
    if (!request.contains("\r\n\r\n"))
        return; // the rest of the headers is still on its way
    socket->setProperty("answered", true);
    const QList<QByteArray> lines = request.split('\n');
    // "GET /a.bin HTTP/1.1" gives "/a.bin"; a malformed line gives an empty path, not an access
    // out of range.
    const QByteArray path = lines.value(0).trimmed().split(' ').value(1);
    QByteArray range, if_range;
    for (const QByteArray &line : lines) {
        if (line.toLower().startsWith("range:"))
            range = line.mid(6).trimmed();
        if (line.toLower().startsWith("if-range:"))
            if_range = line.mid(9).trimmed();
    }
    // Counted before any delay and for unknown paths too. A request without a Range adds an empty
    // entry, so both records stay the same length.
    hit_count[path]++;
    asked[path].append(range);
    const int delay = routes.value(path).delay_ms;
    if (delay > 0) {
        most_waiting = qMax(most_waiting, ++waiting);
        // The client may hang up during the delay, which deletes the socket. The guard is null
        // then, but the timer still fires and lowers `waiting`.
        QPointer<QTcpSocket> guarded(socket);
        QTimer::singleShot(delay, this, [this, guarded, path, range, if_range] {
            --waiting;
            if (guarded)
                respond(guarded, path, range, if_range);
        });
        return;
    }
    respond(socket, path, range, if_range);
}

void Fault_Server::respond(QTcpSocket *socket, const QByteArray &path, const QByteArray &range,
                           const QByteArray &if_range)
{
    // Looked up again here, so a route changed during the delay is answered in its new form.
    Route route = routes.value(path, Route{404, "not here", Mode::Normal, {}});
    if (route.mode == Mode::Drop) {
        socket->disconnectFromHost();
        return;
    }
    // The rest of the body, when asked for it with this very ETag.
    const qint64 from = range.startsWith("bytes=") ? range.mid(6, range.indexOf('-') - 6).toLongLong() : -1;
    // With a 250-byte body, "bytes=100-" makes `from` 100 and the reply carries 100-249/250, 150
    // bytes. No range (-1), a start of 0 or one past the end gets the full answer below. A
    // Truncate or Stall route still serves such a remainder whole, as its mode is not looked at
    // yet.
    if (route.ranges && from > 0 && from < route.body.size() &&
        (if_range.isEmpty() || if_range == route.etag)) {
        QByteArray head = "HTTP/1.1 206 Partial Content\r\nContent-Length: " +
                          QByteArray::number(route.body.size() - from) + "\r\nContent-Range: bytes " +
                          QByteArray::number(from) + "-" + QByteArray::number(route.body.size() - 1) + "/" +
                          QByteArray::number(route.body.size()) + "\r\n";
        if (!route.etag.isEmpty())
            head += "ETag: " + route.etag + "\r\n";
        socket->write(head + "Connection: close\r\n\r\n" + route.body.mid(from));
        socket->disconnectFromHost();
        return;
    }
    if (route.mode == Mode::Endless_Headers) {
        socket->write("HTTP/1.1 200 OK\r\n");
        repeat(socket, 100, [](QTcpSocket *s) { s->write("X-Padding: " + QByteArray(200, 'a') + "\r\n"); });
        return;
    }
    QByteArray head = "HTTP/1.1 " + QByteArray::number(route.status) + " " +
                      (route.status == 200       ? "OK"
                       : route.status / 100 == 3 ? "Found"
                                                 : "Failed") +
                      "\r\n";
    if (!route.etag.isEmpty())
        head += "ETag: " + route.etag + "\r\n";
    if (!route.encoding.isEmpty())
        head += "Content-Encoding: " + route.encoding + "\r\n";
    if (!route.no_length)
        head += "Content-Length: " + QByteArray::number(route.body.size()) + "\r\n";
    if (!route.location.isEmpty())
        head += "Location: " + route.location + "\r\n";
    head += "Connection: close\r\n\r\n";
    socket->write(head);
    if (route.mode == Mode::Trickle) {
        repeat(socket, 100, [body = route.body, sent = 0](QTcpSocket *s) mutable {
            if (sent < body.size())
                s->write(body.mid(sent++, 1));
        });
        return;
    }
    if (route.mode == Mode::Flood) {
        repeat(socket, 1, [](QTcpSocket *s) {
            // Pausing while 1 MiB is unsent keeps a slow client from growing this buffer without
            // bound.
            if (s->bytesToWrite() < (1 << 20))
                s->write(QByteArray(64 * 1024, 'x'));
        });
        return;
    }
    if (route.mode == Mode::Normal) {
        socket->write(route.body);
        socket->disconnectFromHost();
        return;
    }
    // Truncate and Stall end up here: of an 11-byte body, 5 bytes are sent.
    socket->write(route.body.left(route.body.size() / 2));
    socket->flush();
    if (route.mode == Mode::Truncate)
        socket->disconnectFromHost();
    else
        stalled.append(socket);
}
