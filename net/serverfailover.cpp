/*
 * Walks one transfer through its possible servers, keeping the address and server base in use now.
 * Construction and passOverFailed() choose the starting server, and each moveOn() records that
 * server in m_tried and picks the next. The candidate order is read anew from ServerChoice on
 * every call, so failures marked through other transfers that share it count here too.
 */
#include "net/serverfailover.h"

#include "net/serverchoice.h"

#include <QDebug>

ServerFailover::ServerFailover(std::shared_ptr<ServerChoice> servers, const QUrl& url, const ServerPick& pick)
    : m_servers(std::move(servers))
    , m_pick(pick)
    , m_asked(url)
    , m_url(url)
{
    if (!m_servers)
        return;
    passOverFailed();
}

// An empty pick.only means no restriction; a server named in passOver is refused even when it is
// also the one in only.
bool ServerFailover::allowed(const QString& server) const
{
    return !m_pick.passOver.contains(server) && (m_pick.only.isEmpty() || server == m_pick.only);
}

bool ServerFailover::passOverFailed()
{
    // Once moveOn() has run, the current server stands: choosing again here could return to one
    // already tried.
    if (!m_servers || !m_tried.isEmpty())
        return !m_url.isEmpty();
    // A server that failed earlier in this process is not asked again.
    const QVector<QUrl> candidates = m_servers->candidates(m_asked);
    // The asked address is the fallback for an empty candidate list.
    m_url = candidates.value(0, m_asked);
    m_server = m_servers->serverOf(m_url);
    if (m_server.isEmpty() || allowed(m_server))
        return true;
    // The one server picked is asked even when it failed meanwhile: the
    // file's signature came from it.
    QVector<QUrl> everyServer = candidates;
    const QString askedServer = m_servers->serverOf(m_asked);
    if (!m_pick.only.isEmpty() && !askedServer.isEmpty()) {
        const QString rest = QString::fromLatin1(m_asked.toEncoded()).mid(askedServer.size());
        everyServer.append(QUrl::fromEncoded((m_pick.only + rest).toLatin1(), QUrl::StrictMode));
    }
    for (const QUrl& candidate : qAsConst(everyServer)) {
        const QString server = m_servers->serverOf(candidate);
        if (allowed(server)) {
            m_url = candidate;
            m_server = server;
            return true;
        }
    }
    m_url.clear();
    m_server.clear();
    return false;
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
    // Marked before candidates() is read below, so the list already leaves this server out.
    if (serverDown)
        m_servers->markFailed(m_url);
    // Needed besides markFailed(): a wrong body marks nothing, and once every server has failed
    // candidates() lists them all again. m_tried is what ends the walk.
    m_tried.insert(m_server);
    for (const QUrl& candidate : m_servers->candidates(m_asked)) {
        const QString server = m_servers->serverOf(candidate);
        if (m_tried.contains(server) || !allowed(server))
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
