/*
 * Collects each client's request head until the blank line and answers with either a 403 or a
 * tunnel to a port on this machine. A half-read head is kept as a property on the client socket,
 * so no object per connection is needed. Once the target is connected, two readyRead handlers copy
 * the bytes each way, and the end of one socket closes the other.
 */
#include "tests/support/connectproxy.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

namespace {

constexpr int MaxRequestBytes = 8192;

} // namespace

ConnectProxy::ConnectProxy()
    : m_server(new QTcpServer(this))
{
    connect(m_server, &QTcpServer::newConnection, this, &ConnectProxy::onConnection);
}

ConnectProxy::~ConnectProxy() = default;

bool ConnectProxy::start()
{
    return m_server->listen(QHostAddress::LocalHost, 0);
}

QString ConnectProxy::url() const
{
    return QStringLiteral("http://127.0.0.1:") + QString::number(m_server->serverPort());
}

void ConnectProxy::onConnection()
{
    while (QTcpSocket* client = m_server->nextPendingConnection()) {
        client->setParent(this);
        connect(client, &QTcpSocket::readyRead, this, [this, client] { onRequest(client); });
        connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
    }
}

// Reads "CONNECT host:port HTTP/1.1" and its fields, then joins the two sockets.
void ConnectProxy::onRequest(QTcpSocket* client)
{
    QByteArray request = client->property("request").toByteArray() + client->readAll();
    const int end = request.indexOf("\r\n\r\n");
    if (end < 0) {
        if (request.size() > MaxRequestBytes)
            client->abort();
        else
            client->setProperty("request", request);
        return;
    }
    // From here on the bytes belong to the tunnel; this handler, left connected, would take them
    // and parse them as another request.
    disconnect(client, &QTcpSocket::readyRead, this, nullptr);
    const QList<QByteArray> words = request.left(request.indexOf("\r\n")).split(' ');
    const QByteArray target = words.size() == 3 && words.at(0) == "CONNECT" ? words.at(1) : QByteArray();
    // "localhost:8443" splits into "localhost" and 8443. Without a colon the index is -1, which
    // the check below turns down, as it does an empty host; a port that is not a number reads as
    // 0.
    const int colon = target.lastIndexOf(':');
    const QString host = QString::fromLatin1(target.left(colon));
    const quint16 port = quint16(target.mid(colon + 1).toUInt());
    if (colon <= 0 || port == 0 || (host != QLatin1String("localhost") && host != QLatin1String("127.0.0.1"))) {
        client->write("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        client->disconnectFromHost();
        return;
    }
    m_tunnels.append(QString::fromLatin1(target));
    // A client may send its first tunnel bytes right behind the request; they wait here until the
    // target is connected.
    const QByteArray early = request.mid(end + 4);
    // A child of the client, so it goes when the client is deleted after its disconnect.
    auto* server = new QTcpSocket(client);
    connect(server, &QTcpSocket::connected, client, [client, server, early] {
        client->write("HTTP/1.1 200 Connection established\r\n\r\n");
        if (!early.isEmpty())
            server->write(early);
        connect(client, &QTcpSocket::readyRead, server, [client, server] { server->write(client->readAll()); });
        connect(server, &QTcpSocket::readyRead, client, [client, server] { client->write(server->readAll()); });
        // Bytes that arrived before the two handlers were in place may raise no further signal, so
        // both are run once by hand.
        emit client->readyRead();
        emit server->readyRead();
    });
    connect(server, &QTcpSocket::disconnected, client, &QTcpSocket::disconnectFromHost);
    connect(server, &QTcpSocket::errorOccurred, client, [client] { client->disconnectFromHost(); });
    connect(client, &QTcpSocket::disconnected, server, &QTcpSocket::disconnectFromHost);
    server->connectToHost(QHostAddress::LocalHost, port);
}
