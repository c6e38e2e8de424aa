#pragma once

#include "status/sampquery.h"

#include <QHostAddress>
#include <QObject>
#include <QUdpSocket>

// Answers the SA-MP query like a game server would, for the local community
// stack and the tests: the information request always, the client list while
// there are at most 100 players (real servers stay silent above that), and
// the ping request with its echo. It never plays a game.
class SampQueryServer final : public QObject {
    Q_OBJECT
public:
    explicit SampQueryServer(const SampServerInfo& info, QObject* parent = nullptr);

    // Port 0 picks a free one. False with errorString() when the port cannot be had.
    bool listen(const QHostAddress& address, quint16 port);
    QString errorString() const;
    QHostAddress address() const;
    quint16 port() const;

    SampServerInfo info() const;

    // What the server sends back for one request; empty: no answer.
    QByteArray answer(const QByteArray& request) const;

    static constexpr int MaxListedPlayers = 100;

private slots:
    void onReadyRead();

private:
    QUdpSocket m_socket;
    SampServerInfo m_info;
};
