#include "net/serverfailover.h"

#include "net/serverchoice.h"

#include <QDebug>

ServerFailover::ServerFailover(std::shared_ptr<ServerChoice> servers, const QUrl& url)
    : m_servers(std::move(servers))
    , m_asked(url)
    , m_url(url)
{
    if (!m_servers)
        return;
    passOverFailed();
}

void ServerFailover::passOverFailed()
{
    if (!m_servers || !m_tried.isEmpty())
        return;
    // A server that failed earlier in this process is not asked again.
    m_url = m_servers->candidates(m_asked).value(0, m_asked);
    m_server = m_servers->serverOf(m_url);
}

bool ServerFailover::isMirror() const
{
    return m_url != m_asked;
}

bool ServerFailover::isServerFaultStatus(int httpStatus)
{
    return httpStatus == 404 || httpStatus == 429 || (httpStatus >= 500 && httpStatus <= 599);
}

bool ServerFailover::hasNext() const
{
    if (!m_servers || m_server.isEmpty())
        return false;
    for (const QUrl& candidate : m_servers->candidates(m_asked)) {
        const QString server = m_servers->serverOf(candidate);
        if (server != m_server && !m_tried.contains(server))
            return true;
    }
    return false;
}

bool ServerFailover::moveOn(bool serverDown, const QString& why)
{
    if (!m_servers || m_server.isEmpty())
        return false;
    if (serverDown)
        m_servers->markFailed(m_url);
    m_tried.insert(m_server);
    for (const QUrl& candidate : m_servers->candidates(m_asked)) {
        const QString server = m_servers->serverOf(candidate);
        if (m_tried.contains(server))
            continue;
        // A wrong copy is no outage: the operator looks at the file, not at the server.
        qWarning() << (serverDown ? "[INFO] Servidor sin servicio:" : "[INFO] Copia rechazada:") << m_server << why
                   << "-> se sigue en:" << server << m_asked.path();
        m_url = candidate;
        m_server = server;
        return true;
    }
    return false;
}
