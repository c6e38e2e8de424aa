/*
 * Keeps finished connections in a list ordered by release time and hands them out again by origin.
 * Acquiring searches from the newest end and drops dead matches; releasing appends and evicts from
 * the oldest end.
 */
#include "httpsession.h"

#include "httpconnection.h"

namespace {

constexpr int MaxIdleConnections = 8;

} // namespace

HttpSession::HttpSession(QObject* parent)
    : QObject(parent)
{
}

HttpSession::~HttpSession() = default; // connections are children

HttpConnection* HttpSession::acquire(const QUrl& url)
{
    const QString origin = HttpConnection::originKey(url);
    // Going backwards keeps the index valid after removeAt, since only entries already visited
    // shift.
    for (int i = m_idle.size() - 1; i >= 0; --i) {
        HttpConnection* connection = m_idle.at(i);
        if (connection->origin() != origin)
            continue;
        m_idle.removeAt(i);
        if (connection->isIdle())
            return connection;
        connection->deleteLater(); // closed by the server meanwhile
    }
    return new HttpConnection(url, this);
}

void HttpSession::release(HttpConnection* connection, bool reusable)
{
    if (!connection)
        return;
    if (!reusable || !connection->isIdle()) {
        connection->cancel();
        connection->deleteLater();
        return;
    }
    m_idle.append(connection);
    // A ninth idle connection pushes out the one at the front.
    if (m_idle.size() > MaxIdleConnections) {
        HttpConnection* oldest = m_idle.takeFirst();
        oldest->cancel();
        oldest->deleteLater();
    }
}
