#include "support/fault_server.h"

#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

Fault_Server::Fault_Server()
{
    listen(QHostAddress::LocalHost, 0);
    connect(this, &QTcpServer::newConnection, this, [this] {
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
    if (!socket->canReadLine() || socket->property("answered").toBool())
        return;
    const QList<QByteArray> request = socket->readLine().trimmed().split(' ');
    socket->readAll();
    socket->setProperty("answered", true);
    const QByteArray path = request.value(1);
    hit_count[path]++;

    const Route route = routes.value(path, Route{404, "not here", Mode::Normal, {}});
    if (route.mode == Mode::Drop) {
        socket->disconnectFromHost();
        return;
    }
    QByteArray head = "HTTP/1.1 " + QByteArray::number(route.status) + " " +
                      (route.status == 200       ? "OK"
                       : route.status / 100 == 3 ? "Found"
                                                 : "Failed") +
                      "\r\n";
    if (!route.no_length)
        head += "Content-Length: " + QByteArray::number(route.body.size()) + "\r\n";
    if (!route.location.isEmpty())
        head += "Location: " + route.location + "\r\n";
    head += "Connection: close\r\n\r\n";
    socket->write(head);
    if (route.mode == Mode::Trickle) {
        auto *timer = new QTimer(socket);
        QPointer<QTcpSocket> guarded(socket);
        connect(timer, &QTimer::timeout, socket, [guarded, body = route.body, sent = 0]() mutable {
            if (guarded && sent < body.size())
                guarded->write(body.mid(sent++, 1));
        });
        timer->start(100);
        return;
    }
    if (route.mode == Mode::Normal) {
        socket->write(route.body);
        socket->disconnectFromHost();
        return;
    }
    socket->write(route.body.left(route.body.size() / 2));
    socket->flush();
    if (route.mode == Mode::Truncate)
        socket->disconnectFromHost();
    else
        stalled.append(socket);
}
