#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

class QTcpServer;
class QTcpSocket;

// A small HTTP proxy on 127.0.0.1 port 0 that only tunnels (CONNECT), and
// only to loopback hosts. Runs on the thread that starts it and needs that
// thread's event loop.
class ConnectProxy final : public QObject {
public:
    ConnectProxy();
    ~ConnectProxy() override;

    bool start();
    QString url() const; // "http://127.0.0.1:PORT", for https_proxy
    QStringList tunnels() const { return m_tunnels; } // "host:port" of each CONNECT, in order

private:
    void onConnection();
    void onRequest(QTcpSocket* client);

    QTcpServer* m_server;
    QStringList m_tunnels;
};
