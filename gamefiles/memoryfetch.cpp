/*
 * Fetches one document into memory over a connection borrowed from the session and reports the end
 * through a single finished() signal. start() checks the address and installs three handlers:
 * onHead() judges the status and the announced length, onBody() collects bytes up to the limit,
 * and onDone() takes the connection's own ending. Whichever ends the fetch releases the connection
 * first and then calls finish(), where m_done drops any later ending.
 */
#include "memoryfetch.h"

#include "httpsession.h"

MemoryFetch::MemoryFetch(HttpSession* session, const QUrl& url, qint64 maxBytes, int stallTimeoutMs, QObject* parent)
    : QObject(parent)
    , m_session(session)
    , m_url(url)
    , m_maxBytes(maxBytes)
    , m_stallTimeoutMs(stallTimeoutMs)
{
}

MemoryFetch::~MemoryFetch()
{
    dropConnection(false);
}

void MemoryFetch::start()
{
    if (m_started)
        return;
    m_started = true;
    const bool http = m_url.scheme() == QLatin1String("https") || m_url.scheme() == QLatin1String("http");
    if (!m_url.isValid() || m_url.host().isEmpty() || !http || !m_session) {
        // Never from inside start(): callers connect before or after it alike.
        QMetaObject::invokeMethod(
            this, [this] { finish(QStringLiteral("unsupported address %1").arg(m_url.toDisplayString())); },
            Qt::QueuedConnection);
        return;
    }
    HttpGet get;
    get.url = m_url;
    get.stallTimeoutMs = m_stallTimeoutMs;
    get.headers.append(qMakePair(QByteArray("Accept-Encoding"), QByteArray("identity")));
    HttpConnection::Handler handler;
    handler.head = [this](const HttpResponseHead& head) { return onHead(head); };
    handler.body = [this](const char* data, qint64 size) { return onBody(data, size); };
    handler.done = [this](HttpConnection::Error error, const QString& text) { onDone(error, text); };
    m_connection = m_session->acquire(m_url);
    m_connection->start(get, handler);
}

bool MemoryFetch::onHead(const HttpResponseHead& head)
{
    const QString where = m_url.toDisplayString();
    if (head.status != 200) {
        // The answer is given up before its body was read, so the connection is released as not
        // reusable: leftover bytes would be taken for the next answer.
        dropConnection(false);
        finish(QStringLiteral("%1: HTTP %2").arg(where).arg(head.status));
        return false;
    }
    const HttpBodyFraming framing = HttpParse::framing(head);
    // Only an announced length can be refused from the head; a body framed otherwise is measured
    // in onBody() as it arrives.
    if (framing.kind == HttpBodyFraming::Kind::Length && framing.length > m_maxBytes) {
        dropConnection(false);
        finish(QStringLiteral("%1: more than %2 bytes").arg(where).arg(m_maxBytes));
        return false;
    }
    return true;
}

bool MemoryFetch::onBody(const char* data, qint64 size)
{
    // Checked before appending, so m_body never grows past the limit: with a limit of 100 and 90
    // bytes held, a piece of 10 fits and one of 11 ends the fetch.
    if (m_body.size() + size > m_maxBytes) {
        dropConnection(false);
        finish(QStringLiteral("%1: more than %2 bytes").arg(m_url.toDisplayString()).arg(m_maxBytes));
        return false;
    }
    m_body.append(data, int(size));
    return true;
}

void MemoryFetch::onDone(HttpConnection::Error error, const QString& text)
{
    dropConnection(error == HttpConnection::Error::None);
    finish(error == HttpConnection::Error::None ? QString() : m_url.toDisplayString() + QStringLiteral(": ") + text);
}

void MemoryFetch::dropConnection(bool reusable)
{
    if (!m_connection)
        return;
    // The member is cleared before the release, so a call that comes back here meanwhile finds
    // nothing to release twice.
    HttpConnection* connection = m_connection;
    m_connection = nullptr;
    if (m_session)
        m_session->release(connection, reusable);
}

void MemoryFetch::finish(const QString& error)
{
    if (m_done)
        return;
    m_done = true;
    m_error = error;
    // A partial body is never handed out together with an error.
    if (!error.isEmpty())
        m_body.clear();
    emit finished();
}
