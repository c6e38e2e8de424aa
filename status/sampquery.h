#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>

// What the server tells about itself in its answer to the information request.
struct SampServerInfo {
    bool password = false;
    quint16 players = 0;
    quint16 maxPlayers = 0;
    QString hostname;
    QString gameMode;
    QString language;
};

struct SampInfoAnswer {
    bool ok = false;
    QString error;
    SampServerInfo info;
};

struct SampPlayer {
    QString name;
    qint32 score = 0;
};

// The datagrams of the SA-MP server query. A request is "SAMP", the server's
// IPv4 address (one byte per dotted part), its port (little-endian) and an
// opcode; every answer starts with the 11 bytes of the request it answers.
namespace SampQuery {

constexpr int HeaderSize = 11;
constexpr int PingRequestSize = 15;
constexpr char InfoOpcode = 'i';
constexpr char ClientListOpcode = 'c';
constexpr char PingOpcode = 'p';

// ipv4 as QHostAddress::toIPv4Address() gives it (first dotted part in the high byte).
QByteArray request(quint32 ipv4, quint16 port, char opcode);

// Reads an answer to the information request `request`. Anything that is not
// such an answer (too short, other magic, opcode, address or port) fails.
SampInfoAnswer parseInfoAnswer(const QByteArray& datagram, const QByteArray& request);

// The server's side: the answers to a request header.
QByteArray infoAnswer(const QByteArray& requestHeader, const SampServerInfo& info);
QByteArray clientListAnswer(const QByteArray& requestHeader, const QVector<SampPlayer>& players);

} // namespace SampQuery
