/*
 * Answers query datagrams from one UDP socket, which has to be bound with listen() first. Each
 * datagram that arrives goes through answer(), which works only from the request's bytes and
 * m_info, and a non-empty result goes back to the sender's address and port. Since answer() does
 * not touch the socket, it can also be called without listening.
 */
#include "status/sampqueryserver.h"

#include <QNetworkDatagram>

SampQueryServer::SampQueryServer(const SampServerInfo& info, QObject* parent)
    : QObject(parent)
    , m_info(info)
{
    connect(&m_socket, &QUdpSocket::readyRead, this, &SampQueryServer::onReadyRead);
}

bool SampQueryServer::listen(const QHostAddress& address, quint16 port)
{
    // A bound socket cannot be bound again, so a repeated listen() gives up the earlier port
    // first, even when the new bind then fails.
    m_socket.close();
    return m_socket.bind(address, port);
}

QString SampQueryServer::errorString() const
{
    return m_socket.errorString();
}

QHostAddress SampQueryServer::address() const
{
    return m_socket.localAddress();
}

quint16 SampQueryServer::port() const
{
    return m_socket.localPort();
}

SampServerInfo SampQueryServer::info() const
{
    return m_info;
}

QByteArray SampQueryServer::answer(const QByteArray& request) const
{
    if (!request.startsWith("SAMP") || request.size() < SampQuery::HeaderSize)
        return QByteArray();
    // The opcode is the last header byte; the size check above makes sure it exists.
    const char opcode = request.at(SampQuery::HeaderSize - 1);
    // Like real servers: a request of any other length is ignored.
    if (opcode == SampQuery::PingOpcode)
        return request.size() == SampQuery::PingRequestSize ? request : QByteArray();
    if (request.size() != SampQuery::HeaderSize)
        return QByteArray();
    if (opcode == SampQuery::InfoOpcode)
        return SampQuery::infoAnswer(request, m_info);
    // Exactly 100 players are still listed; from 101 on the request falls through to the empty
    // answer.
    if (opcode == SampQuery::ClientListOpcode && m_info.players <= MaxListedPlayers) {
        QVector<SampPlayer> players;
        // Made-up names, as many as the information answer reports: 3 players give Jugador_1 to
        // Jugador_3, each with score 0.
        for (int i = 1; i <= m_info.players; ++i)
            players.append({ QStringLiteral("Jugador_%1").arg(i), 0 });
        return SampQuery::clientListAnswer(request, players);
    }
    return QByteArray();
}

void SampQueryServer::onReadyRead()
{
    // One readyRead may stand for several datagrams, and one left unread can hold back the next
    // signal, so the loop empties the socket.
    while (m_socket.hasPendingDatagrams()) {
        const QNetworkDatagram datagram = m_socket.receiveDatagram();
        const QByteArray reply = answer(datagram.data());
        if (!reply.isEmpty())
            m_socket.writeDatagram(reply, datagram.senderAddress(), datagram.senderPort());
    }
}
