/*
 * Runs one HTTP/1.1 GET at a time over a socket that can be kept for the next. start() sends at
 * once on a kept socket or connects first; arriving bytes then drive the phases in onReadyRead(),
 * from status line to the end of the body, and the handler gets the head and each piece of body.
 * An exchange ends through completeAnswer() or fail(), which call done, or through cancel(), which
 * does not. m_exchange changes with each start() and cancel(), so code returning from a callback
 * can tell whether its exchange is still current. Two timers end exchanges that stall or crawl.
 */
#include "httpconnection.h"

#include <QPointer>
#include <QSslSocket>
#include <QTimer>

namespace {

constexpr int BodyReadBytes = 256 * 1024;
// Qt stops reading from the socket once this much waits, so a fast server
// cannot fill the memory while the disk catches up. Small on purpose: the
// TLS layer copies each read through a temporary buffer of up to this size,
// and above about 100 KiB the allocator maps fresh pages for every one of
// them (measured: repairs took twice as long with 1 MiB).
constexpr qint64 SocketBufferBytes = 64 * 1024;
// Servers send one, rarely two; an endless row of them would otherwise keep
// an exchange alive forever, each restarting the header limits.
constexpr int MaxInterimAnswers = 8;

// A CR or LF inside a name or value would end its line early and turn the rest into a field of its
// own, so such text is refused.
bool isSafeFieldText(const QByteArray& text)
{
    for (char c : text) {
        if (c == '\r' || c == '\n' || c == '\0')
            return false;
    }
    return true;
}

} // namespace

HttpConnection::HttpConnection(const QUrl& origin, QObject* parent)
    : QObject(parent)
    , m_origin(originKey(origin))
    , m_host(origin.host())
    , m_tls(origin.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0)
{
    m_port = quint16(origin.port(m_tls ? 443 : 80));
    m_stallTimer = new QTimer(this);
    m_stallTimer->setSingleShot(true);
    connect(m_stallTimer, &QTimer::timeout, this, &HttpConnection::onStalled);
    m_speedTimer = new QTimer(this);
    connect(m_speedTimer, &QTimer::timeout, this, &HttpConnection::onSpeedCheck);
}

HttpConnection::~HttpConnection()
{
    ++m_exchange;
    if (m_socket) {
        // Cut before abort(), whose disconnected signal would otherwise reach an object that is
        // being destroyed.
        disconnect(m_socket, nullptr, this, nullptr);
        m_socket->abort();
    }
}

// Two URLs with the same key can share a connection: an https URL without a port and one with :443
// give the same text, and path and query play no part.
QString HttpConnection::originKey(const QUrl& url)
{
    const bool tls = url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
    return url.scheme().toLower() + QStringLiteral("://") + url.host().toLower() + QLatin1Char(':')
        + QString::number(url.port(tls ? 443 : 80));
}

// Bytes already waiting would be taken for the start of the next answer, so they rule out reuse
// even while the socket is connected.
bool HttpConnection::isIdle() const
{
    return m_phase == Phase::Idle && m_reusable && m_socket && m_socket->state() == QAbstractSocket::ConnectedState
        && m_socket->bytesAvailable() == 0;
}

void HttpConnection::start(const HttpGet& get, const Handler& handler)
{
    ++m_exchange;
    m_get = get;
    m_handler = handler;
    m_head = HttpResponseHead();
    m_headerBytes = 0;
    m_interimAnswers = 0;
    m_gotBytes = false;
    // Tells failLost() that this connection has carried an answer before. It is cleared again
    // below when a new socket is opened.
    m_used = m_used || m_reusable;
    touch();
    if (isIdle()) {
        sendRequest();
        return;
    }
    m_used = false;
    m_reusable = false;
    closeSocket();
    m_socket = new QSslSocket(this);
    m_socket->setReadBufferSize(SocketBufferBytes);
    connect(m_socket, &QSslSocket::readyRead, this, &HttpConnection::onReadyRead);
    connect(m_socket, &QSslSocket::disconnected, this, &HttpConnection::onDisconnected);
    connect(m_socket, &QAbstractSocket::errorOccurred, this, &HttpConnection::onSocketError);
    // Sent bytes count as progress too, so the stall time runs from the last movement in either
    // direction.
    connect(m_socket, &QSslSocket::bytesWritten, this, &HttpConnection::touch);
    m_phase = Phase::Connecting;
    // Over TLS the Connecting phase lasts until the handshake is done, not just until the TCP
    // connection stands.
    if (m_tls) {
        connect(m_socket, &QSslSocket::encrypted, this, &HttpConnection::onConnected);
        m_socket->connectToHostEncrypted(m_host, m_port);
    } else {
        connect(m_socket, &QSslSocket::connected, this, &HttpConnection::onConnected);
        m_socket->connectToHost(m_host, m_port);
    }
}

void HttpConnection::cancel()
{
    // A read loop further up the stack sees the new number when its callback returns, and stops.
    ++m_exchange;
    m_handler = Handler();
    m_phase = Phase::Idle;
    m_reusable = false;
    m_stallTimer->stop();
    m_speedTimer->stop();
    closeSocket();
}

void HttpConnection::onConnected()
{
    touch();
    sendRequest();
}

void HttpConnection::sendRequest()
{
    QByteArray target = m_get.url.path(QUrl::FullyEncoded).toLatin1();
    if (target.isEmpty())
        target = "/";
    if (m_get.url.hasQuery())
        target += '?' + m_get.url.query(QUrl::FullyEncoded).toLatin1();
    // toAce() returns nothing for a name it cannot convert; the host then goes out as it stands.
    QByteArray host = QUrl::toAce(m_host);
    if (host.isEmpty())
        host = m_host.toLatin1();
    if (m_host.contains(QLatin1Char(':')))
        host = '[' + host + ']'; // IPv6 literal
    // The port is named only when it is not the scheme's default: 8080 over http adds ":8080", 443
    // over https adds nothing.
    if (m_port != (m_tls ? 443 : 80))
        host += ':' + QByteArray::number(m_port);

    QByteArray request = "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
    bool userAgent = false;
    for (const auto& field : m_get.headers) {
        // The request is still only text in memory here, so a refused field means that no part of
        // it reaches the server.
        if (!isSafeFieldText(field.first) || !isSafeFieldText(field.second) || field.first.contains(':')) {
            fail(Error::Protocol, QStringLiteral("unsafe request header"));
            return;
        }
        userAgent = userAgent || field.first.compare("User-Agent", Qt::CaseInsensitive) == 0;
        request += field.first + ": " + field.second + "\r\n";
    }
    if (!userAgent)
        request += "User-Agent: Vendramoria\r\n";
    request += "\r\n";
    m_phase = Phase::StatusLine;
    // The speed window opens with the request, so the time spent connecting is not held against
    // the server. A minimum of 0 leaves the check off.
    m_windowBytes = 0;
    if (m_get.minBytesPerSecond > 0)
        m_speedTimer->start(qMax(1, m_get.lowSpeedWindowMs));
    m_socket->write(request);
    // Something may already wait (a stale keep-alive connection's close).
    if (m_socket->bytesAvailable() > 0)
        onReadyRead();
}

// A whole line when one is there; false with *wait when more bytes must come.
bool HttpConnection::readLine(QByteArray* line, bool* wait)
{
    *wait = false;
    if (!m_socket->canReadLine()) {
        if (m_socket->bytesAvailable() > HttpParse::MaxLineBytes + 1) { // the CR may come before its LF
            fail(Error::Protocol, QStringLiteral("header line too long"));
            return false;
        }
        *wait = true;
        return false;
    }
    // readLine() keeps one byte of maxSize for a terminating zero.
    const QByteArray raw = m_socket->readLine(HttpParse::MaxLineBytes + 3);
    // A line over the limit comes back cut, without its LF. Taken as whole, its rest would be read
    // as the next line.
    if (!raw.endsWith('\n')) {
        fail(Error::Protocol, QStringLiteral("header line too long"));
        return false;
    }
    *line = HttpParse::withoutLineEnd(raw);
    // Line ends are counted as well; the limits in onReadyRead() work on these raw sizes.
    m_headerBytes += raw.size();
    m_windowBytes += raw.size();
    return true;
}

void HttpConnection::onReadyRead()
{
    if (!m_socket)
        return;
    touch();
    if (m_phase == Phase::Idle || m_phase == Phase::Connecting) {
        if (m_phase == Phase::Idle && m_socket->bytesAvailable() > 0)
            m_reusable = false; // bytes nobody asked for: never reuse this connection
        return;
    }
    // A callback may delete this object, cancel the exchange or start another one. After each call
    // out, gone() has to be asked before a member is touched, and it looks at self first because
    // m_exchange cannot be read from a deleted object.
    const quint64 exchange = m_exchange;
    QPointer<HttpConnection> self(this);
    const auto gone = [&] { return !self || m_exchange != exchange; };

    while (!gone()) {
        QByteArray line;
        bool wait = false;
        switch (m_phase) {
        case Phase::StatusLine:
            if (!readLine(&line, &wait))
                return;
            m_gotBytes = true;
            // Two CR LF pairs make m_headerBytes 4 and still pass; a third makes it 6, and that
            // empty line then fails as a status line.
            if (line.isEmpty() && m_headerBytes <= 4)
                break; // a stray empty line before the answer is tolerated
            m_head = HttpResponseHead();
            if (!HttpParse::statusLine(line, &m_head)) {
                fail(Error::Protocol, QStringLiteral("not an HTTP answer"));
                return;
            }
            m_phase = Phase::Headers;
            break;
        case Phase::Headers:
            if (!readLine(&line, &wait))
                return;
            // The empty line that ends the head is exempt from the field count, so a head with
            // exactly MaxHeaderCount fields is accepted, but its bytes still count towards the
            // size.
            if (m_headerBytes > HttpParse::MaxHeaderBytes
                || (!line.isEmpty() && m_head.headers.size() >= HttpParse::MaxHeaderCount)) {
                fail(Error::Protocol, QStringLiteral("answer header too large"));
                return;
            }
            if (!line.isEmpty()) {
                if (!HttpParse::headerLine(line, &m_head)) {
                    fail(Error::Protocol, QStringLiteral("malformed header field"));
                    return;
                }
                break;
            }
            // True also after an interim answer: the loop then goes on with whatever phase
            // headComplete() has set.
            if (!headComplete())
                return;
            break;
        case Phase::Body: {
            // Needed for a length of 0, where no body byte will ever come to trigger the check
            // after the read.
            if (m_framing.kind == HttpBodyFraming::Kind::Length && m_remaining == 0) {
                completeAnswer();
                return;
            }
            // Never asks for more than the body has left: with 100 bytes to go, want is 100 and
            // not 262144. Anything sent beyond the body stays in the socket, where isIdle() finds
            // it.
            qint64 want = BodyReadBytes;
            if (m_framing.kind != HttpBodyFraming::Kind::UntilClose)
                want = qMin(want, m_remaining);
            const qint64 n = m_socket->read(m_buffer.data(), want);
            if (n <= 0)
                return;
            m_windowBytes += n;
            if (m_framing.kind != HttpBodyFraming::Kind::UntilClose)
                m_remaining -= n;
            // False means that the handler wants no more. The exchange is dropped without done,
            // unless the handler has already ended or replaced it itself.
            if (!m_handler.body(m_buffer.constData(), n)) {
                if (!gone())
                    cancel();
                return;
            }
            if (!gone() && m_framing.kind == HttpBodyFraming::Kind::Length && m_remaining == 0) {
                completeAnswer();
                return;
            }
            break;
        }
        case Phase::ChunkSize: {
            if (!readLine(&line, &wait))
                return;
            const qint64 size = HttpParse::chunkSize(line);
            if (size < 0) {
                fail(Error::Protocol, QStringLiteral("malformed chunk size"));
                return;
            }
            // A size of 5 leads to 5 bytes of data, the line end after them and the next size
            // line. A size of 0 ends the data, and only the trailers remain.
            m_remaining = size;
            m_phase = size == 0 ? Phase::Trailers : Phase::ChunkData;
            // Starts the count afresh, so the trailers are measured against the whole header
            // limit.
            m_headerBytes = 0;
            break;
        }
        case Phase::ChunkData: {
            const qint64 n = m_socket->read(m_buffer.data(), qMin<qint64>(BodyReadBytes, m_remaining));
            if (n <= 0)
                return;
            m_windowBytes += n;
            m_remaining -= n;
            if (!m_handler.body(m_buffer.constData(), n)) {
                if (!gone())
                    cancel();
                return;
            }
            // Using up a chunk does not end the answer, unlike a body with a known length; that
            // takes the zero-size chunk and the empty line after the trailers.
            if (!gone() && m_remaining == 0)
                m_phase = Phase::ChunkEnd;
            break;
        }
        case Phase::ChunkEnd:
            if (!readLine(&line, &wait))
                return;
            if (!line.isEmpty()) {
                fail(Error::Protocol, QStringLiteral("malformed chunk end"));
                return;
            }
            m_phase = Phase::ChunkSize;
            break;
        case Phase::Trailers:
            if (!readLine(&line, &wait))
                return;
            // Trailer fields are read only to get past them and are not handed on, but their total
            // size is still limited.
            if (m_headerBytes > HttpParse::MaxHeaderBytes) {
                fail(Error::Protocol, QStringLiteral("trailer too large"));
                return;
            }
            if (line.isEmpty()) {
                completeAnswer();
                return;
            }
            break;
        case Phase::Idle:
        case Phase::Connecting:
            return;
        }
    }
}

// The empty line after the fields: decides what follows. False when the
// exchange ended here.
bool HttpConnection::headComplete()
{
    // The handler never sees a 1xx answer. Eight of them are skipped and the ninth fails the
    // exchange.
    if (m_head.status < 200) {
        if (m_head.status == 101) {
            fail(Error::Protocol, QStringLiteral("unexpected protocol switch"));
            return false;
        }
        if (++m_interimAnswers > MaxInterimAnswers) {
            fail(Error::Protocol, QStringLiteral("too many interim (1xx) answers"));
            return false;
        }
        m_phase = Phase::StatusLine; // 1xx: the real answer follows
        m_headerBytes = 0;
        return true;
    }
    m_framing = HttpParse::framing(m_head);
    if (m_framing.kind == HttpBodyFraming::Kind::Invalid) {
        fail(Error::Protocol, QStringLiteral("conflicting or malformed body length"));
        return false;
    }
    // A body that ends with the connection leaves nothing to reuse. This is settled before the
    // handler is called, so that a cancel() from inside it has the last word.
    m_reusable = HttpParse::keepsAlive(m_head) && m_framing.kind != HttpBodyFraming::Kind::UntilClose;
    if (m_buffer.isEmpty())
        m_buffer.resize(BodyReadBytes);
    const quint64 exchange = m_exchange;
    QPointer<HttpConnection> self(this);
    // The handler can turn the answer down here, before any byte of the body is read.
    if (!m_handler.head(m_head)) {
        if (self && m_exchange == exchange)
            cancel();
        return false;
    }
    if (!self || m_exchange != exchange)
        return false;
    switch (m_framing.kind) {
    case HttpBodyFraming::Kind::None:
        completeAnswer();
        return false;
    case HttpBodyFraming::Kind::Length:
        m_remaining = m_framing.length;
        m_phase = Phase::Body;
        return true;
    case HttpBodyFraming::Kind::Chunked:
        m_phase = Phase::ChunkSize;
        m_headerBytes = 0;
        return true;
    // Invalid was refused above and is listed only to cover every kind. With UntilClose,
    // m_remaining is neither set nor used.
    case HttpBodyFraming::Kind::UntilClose:
    case HttpBodyFraming::Kind::Invalid:
        m_phase = Phase::Body;
        return true;
    }
    return true;
}

void HttpConnection::completeAnswer()
{
    m_stallTimer->stop();
    m_speedTimer->stop();
    m_phase = Phase::Idle;
    // done may start the next exchange on this object or delete it. So the handler is copied,
    // everything is put into its idle state first, and no member is touched after the call.
    const Handler handler = m_handler;
    m_handler = Handler();
    if (!m_reusable)
        closeSocket();
    else
        m_used = true;
    if (handler.done)
        handler.done(Error::None, QString());
}

void HttpConnection::onDisconnected()
{
    if (m_phase == Phase::Idle) {
        m_reusable = false;
        return;
    }
    // Whatever is still buffered first; a body that ends with the connection is then complete.
    if (m_socket && m_socket->bytesAvailable() > 0) {
        const quint64 exchange = m_exchange;
        QPointer<HttpConnection> self(this);
        onReadyRead();
        // The buffered bytes may have completed or failed the exchange, or a callback may have
        // begun another. Only an exchange still open is judged by the close.
        if (!self || m_exchange != exchange || m_phase == Phase::Idle)
            return;
    }
    if (m_phase == Phase::Body && m_framing.kind == HttpBodyFraming::Kind::UntilClose) {
        completeAnswer();
        return;
    }
    failLost(QStringLiteral("the server closed the connection before the answer ended"),
        QStringLiteral("the server closed the kept connection"));
}

// The connection ended before the answer. On a kept connection with no byte
// of the answer yet, the server had closed it meanwhile: worth a new one.
void HttpConnection::failLost(const QString& text, const QString& staleText)
{
    // fail() drops the socket, so the next start() opens a new one and clears m_used: a retry
    // cannot end as Stale again.
    if (m_used && !m_gotBytes && m_phase != Phase::Connecting)
        fail(Error::Stale, staleText.isEmpty() ? text : staleText);
    else
        fail(Error::Closed, text);
}

void HttpConnection::onSocketError()
{
    if (!m_socket || m_phase == Phase::Idle)
        return;
    const QAbstractSocket::SocketError error = m_socket->error();
    // Not a failure in itself: it is also how an UntilClose body ends, so onDisconnected() decides
    // what it means.
    if (error == QAbstractSocket::RemoteHostClosedError) {
        onDisconnected();
        return;
    }
    const QString text = m_socket->errorString();
    switch (error) {
    case QAbstractSocket::HostNotFoundError:
    case QAbstractSocket::ConnectionRefusedError:
    case QAbstractSocket::NetworkError:
    case QAbstractSocket::SocketAccessError:
    case QAbstractSocket::ProxyConnectionRefusedError:
    case QAbstractSocket::ProxyNotFoundError:
        // Only while connecting do these mean that the server could not be reached; later on they
        // count as a lost connection.
        if (m_phase == Phase::Connecting) {
            fail(Error::Connect, text);
            return;
        }
        break;
    case QAbstractSocket::SslHandshakeFailedError:
    case QAbstractSocket::SslInternalError:
    case QAbstractSocket::SslInvalidUserDataError:
        fail(Error::Tls, text);
        return;
    default:
        break;
    }
    failLost(text);
}

void HttpConnection::onStalled()
{
    if (m_phase == Phase::Idle)
        return;
    fail(Error::Timeout, QStringLiteral("no data for %1 ms").arg(m_get.stallTimeoutMs));
}

void HttpConnection::onSpeedCheck()
{
    if (m_phase == Phase::Idle || m_phase == Phase::Connecting) {
        m_speedTimer->stop();
        return;
    }
    const qint64 window = qMax(1, m_get.lowSpeedWindowMs);
    // Multiplied out to avoid rounding, in 64 bits so that it does not overflow an int. With 1000
    // bytes/s over 30000 ms, 29999 bytes give 29999000 < 30000000 and fail, while 30000 bytes
    // pass.
    if (m_windowBytes * 1000 < qint64(m_get.minBytesPerSecond) * window) {
        fail(Error::Timeout,
            QStringLiteral("slower than %1 bytes/s for %2 ms").arg(m_get.minBytesPerSecond).arg(window));
        return;
    }
    // Each window is judged alone, so a fast start does not make up for a later crawl.
    m_windowBytes = 0;
}

void HttpConnection::fail(Error error, const QString& text)
{
    // Copied first because cancel() clears m_handler. done comes last, when the connection is
    // already idle and can be started again.
    const Handler handler = m_handler;
    cancel();
    if (handler.done)
        handler.done(error, text);
}

void HttpConnection::closeSocket()
{
    if (!m_socket)
        return;
    QSslSocket* socket = m_socket;
    // Cleared before abort(), so that nothing called from here on finds the old socket. Its
    // deletion is put off because this often runs inside one of the socket's own signals.
    m_socket = nullptr;
    disconnect(socket, nullptr, this, nullptr);
    socket->abort();
    socket->deleteLater();
}

void HttpConnection::touch()
{
    // start() calls this while the phase is still Idle, so a set done also counts as a running
    // exchange. Between exchanges both are unset, and late signals from a kept socket do not arm
    // the timer.
    if (m_phase != Phase::Idle || m_handler.done)
        m_stallTimer->start(qMax(1, m_get.stallTimeoutMs));
}
