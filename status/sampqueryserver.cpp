#include "status/sampqueryserver.h"

#include <QNetworkDatagram>

SampQueryServer::SampQueryServer(const SampServerInfo& info, QObject* parent)
    : QObject(parent)
    , serverInfo(info)
{
    connect(&socket, &QUdpSocket::readyRead, this, &SampQueryServer::onReadyRead);
}

bool SampQueryServer::listen(const QHostAddress& address, quint16 port)
{
    socket.close();
    return socket.bind(address, port);
}

QString SampQueryServer::errorString() const
{
    return socket.errorString();
}

QHostAddress SampQueryServer::address() const
{
    return socket.localAddress();
}

quint16 SampQueryServer::port() const
{
    return socket.localPort();
}

SampServerInfo SampQueryServer::info() const
{
    return serverInfo;
}

QByteArray SampQueryServer::answer(const QByteArray& request) const
{
    if (!request.startsWith("SAMP") || request.size() < SampQuery::HeaderSize)
        return QByteArray();
    const char opcode = request.at(SampQuery::HeaderSize - 1);
    // Like real servers: a request of any other length is ignored.
    if (opcode == SampQuery::PingOpcode)
        return request.size() == SampQuery::PingRequestSize ? request : QByteArray();
    if (request.size() != SampQuery::HeaderSize)
        return QByteArray();
    if (opcode == SampQuery::InfoOpcode)
        return SampQuery::infoAnswer(request, serverInfo);
    if (opcode == SampQuery::ClientListOpcode && serverInfo.players <= MaxListedPlayers) {
        QVector<SampPlayer> players;
        for (int i = 1; i <= serverInfo.players; ++i)
            players.append({ QStringLiteral("Jugador_%1").arg(i), 0 });
        return SampQuery::clientListAnswer(request, players);
    }
    return QByteArray();
}

void SampQueryServer::onReadyRead()
{
    while (socket.hasPendingDatagrams()) {
        const QNetworkDatagram datagram = socket.receiveDatagram();
        const QByteArray reply = answer(datagram.data());
        if (!reply.isEmpty())
            socket.writeDatagram(reply, datagram.senderAddress(), datagram.senderPort());
    }
}
