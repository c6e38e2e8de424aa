#include "app/singleinstance.h"

#include <QLocalServer>
#include <QLocalSocket>

SingleInstance::SingleInstance(const QString& name)
    : m_name(name)
{
}

SingleInstance::~SingleInstance() = default;

bool SingleInstance::claim()
{
    {
        QLocalSocket probe;
        probe.connectToServer(m_name, QIODevice::ReadWrite);
        if (probe.waitForConnected(100))
            return false;
        // A server that is there but busy is a running launcher too: on
        // Windows its one pipe instance stays taken by an earlier probe until
        // its event loop turns again, and listening now would add a second
        // instance of the name beside it. Only nobody there, nobody listening
        // (a crashed launcher's entry) or another user's entry go on.
        switch (probe.error()) {
        case QLocalSocket::ServerNotFoundError:
        case QLocalSocket::ConnectionRefusedError:
        case QLocalSocket::SocketAccessError:
            break;
        default:
            return false;
        }
    }
    // A launcher that crashed leaves its entry behind.
    QLocalServer::removeServer(m_name);
    m_server = std::make_unique<QLocalServer>();
    // Probes are only answered by the connection itself. Closing them keeps
    // the queue of unaccepted connections from filling up, which would make
    // later probes time out and let a second launcher through.
    QLocalServer* server = m_server.get();
    QObject::connect(server, &QLocalServer::newConnection, server, [server] {
        while (QLocalSocket* peer = server->nextPendingConnection())
            peer->deleteLater();
    });
    m_server->listen(m_name);
    return true;
}
