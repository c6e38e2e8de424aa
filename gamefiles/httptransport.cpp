/*
 * Carries bytes between a Qt TCP socket and its user, either plain or through an OpenSSL session
 * whose BIO calls back into that same socket. Once TCP connects, plain transports open at once,
 * while TLS ones set up the session and resume the handshake on each arrival of data. Reading then
 * passes through readRaw, and m_lines holds what a line search took too far, so it must be drained
 * first. Failures set the flags immediately but are signalled from the event loop, once.
 */
#include "httptransport.h"

#include "systemtrust.h"

#include <QHostAddress>
#include <QList>
#include <QMutex>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTcpSocket>
#include <QUrl>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace {

// Qt stops reading from the socket once this much waits, so a fast server
// cannot fill the memory while the disk catches up.
constexpr qint64 SocketBufferBytes = 64 * 1024;
// Whole TLS records at a time, so a record is rarely split across reads.
constexpr int TlsReadAheadBytes = 64 * 1024;
// Readahead step of readLine. Bytes past the line end stay in m_lines and cost an extra copy when
// read() hands them over.
constexpr int LinePieceBytes = 4096;

// One context per set of trusted certificates; rebuilt when the
// application's default TLS configuration changes them.
SSL_CTX* newClientContext(const QList<QSslCertificate>& authorities)
{
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (!context)
        return nullptr;
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_options(context, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    // With peer verification on, a client handshake fails when the chain does not verify, so no
    // later check of the chain is needed.
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_read_ahead(context, 1);
    SSL_CTX_set_default_read_buffer_len(context, TlsReadAheadBytes);
    X509_STORE* store = SSL_CTX_get_cert_store(context);
    if (authorities.isEmpty()) {
        addSystemTrust(store);
        return context;
    }
    for (const QSslCertificate& authority : authorities) {
        const QByteArray der = authority.toDer();
        const auto* data = reinterpret_cast<const unsigned char*>(der.constData());
        // d2i_X509 moves the pointer it is given, hence the separate data variable. An entry that
        // does not parse is skipped and the rest still load.
        X509* certificate = d2i_X509(nullptr, &data, der.size());
        if (!certificate)
            continue;
        // The store takes its own reference, so ours is released right after.
        X509_STORE_add_cert(store, certificate);
        X509_free(certificate);
    }
    return context;
}

// A reference the caller frees with SSL_CTX_free.
SSL_CTX* clientContext()
{
    struct Cache {
        QMutex mutex;
        QList<QSslCertificate> authorities;
        SSL_CTX* context = nullptr;
    };
    static Cache cache;
    const QList<QSslCertificate> authorities = QSslConfiguration::defaultConfiguration().caCertificates();
    // The lock covers comparing, replacing and taking the reference, because transports on several
    // threads share the cache.
    QMutexLocker lock(&cache.mutex);
    if (!cache.context || cache.authorities != authorities) {
        SSL_CTX* fresh = newClientContext(authorities);
        if (!fresh)
            return nullptr;
        // Drops only the cache's reference: sessions made from the old context hold their own and
        // carry on. On the first call the pointer is null, which SSL_CTX_free accepts.
        SSL_CTX_free(cache.context);
        cache.context = fresh;
        cache.authorities = authorities;
    }
    // Taken before the lock is released, or another thread could replace and free the context in
    // between.
    SSL_CTX_up_ref(cache.context);
    return cache.context;
}

QString latin1(const char* text)
{
    return QString::fromLatin1(text);
}

} // namespace

// OpenSSL reads and writes the TCP socket through Qt: Qt keeps the
// connection, its address lookup and its platform differences.
struct HttpTransportBio {
    static HttpTransport* owner(BIO* bio) { return static_cast<HttpTransport*>(BIO_get_data(bio)); }

    static int write(BIO* bio, const char* data, int size)
    {
        BIO_clear_retry_flags(bio);
        HttpTransport* transport = owner(bio);
        if (!transport || !transport->m_tcp)
            return -1;
        // Qt queues what it cannot send yet, so this path never asks OpenSSL to retry a write.
        const qint64 written = transport->m_tcp->write(data, size);
        return written < 0 ? -1 : int(written);
    }

    static int read(BIO* bio, char* data, int size)
    {
        BIO_clear_retry_flags(bio);
        HttpTransport* transport = owner(bio);
        if (!transport || !transport->m_tcp)
            return -1;
        // Reading comes before the state check, so bytes still buffered after the peer closed are
        // delivered before the end of the stream is reported.
        const qint64 got = transport->m_tcp->read(data, size);
        if (got > 0)
            return int(got);
        if (transport->m_tcp->state() != QAbstractSocket::ConnectedState)
            return 0; // the end of the stream
        // Without this flag OpenSSL would take the -1 for a broken connection instead of
        // SSL_ERROR_WANT_READ.
        BIO_set_retry_read(bio);
        return -1;
    }

    // OpenSSL flushes its handshake messages and needs a success answer for that; other commands
    // report 0.
    static long control(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

    static int create(BIO* bio)
    {
        // OpenSSL refuses to read or write through a BIO that is not marked as initialised.
        BIO_set_init(bio, 1);
        return 1;
    }

    static const BIO_METHOD* method()
    {
        // Built once, on first use, and shared by the BIOs of all transports for the life of the
        // process.
        static BIO_METHOD* const shared = [] {
            BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vendramoria-qtcp");
            BIO_meth_set_write(m, &HttpTransportBio::write);
            BIO_meth_set_read(m, &HttpTransportBio::read);
            BIO_meth_set_ctrl(m, &HttpTransportBio::control);
            BIO_meth_set_create(m, &HttpTransportBio::create);
            return m;
        }();
        return shared;
    }
};

HttpTransport::HttpTransport(QObject* parent)
    : QObject(parent)
{
}

HttpTransport::~HttpTransport()
{
    // Comes first because abort() below can emit disconnected, which would run our slots on an
    // object being destroyed. The socket itself is a child and is deleted by QObject.
    if (m_tcp)
        disconnect(m_tcp, nullptr, this, nullptr);
    if (m_ssl)
        SSL_free(m_ssl); // and its BIO
    m_ssl = nullptr;
    if (m_tcp)
        m_tcp->abort();
}

void HttpTransport::connectToHost(const QString& host, quint16 port, bool tls)
{
    m_host = host;
    m_tls = tls;
    m_tcp = new QTcpSocket(this);
    m_tcp->setReadBufferSize(SocketBufferBytes);
    connect(m_tcp, &QTcpSocket::connected, this, &HttpTransport::onTcpConnected);
    connect(m_tcp, &QTcpSocket::readyRead, this, &HttpTransport::onTcpReadyRead);
    connect(m_tcp, &QTcpSocket::bytesWritten, this, &HttpTransport::bytesWritten);
    connect(m_tcp, &QTcpSocket::disconnected, this, [this] {
        // abort() clears m_open before it closes the socket, so a close from our side is silent
        // too.
        if (!m_open)
            return; // during the handshake: reported as a failure
        emit disconnected();
    });
    connect(m_tcp, &QAbstractSocket::errorOccurred, this, &HttpTransport::onTcpError);
    m_tcp->connectToHost(host, port);
}

bool HttpTransport::isOpen() const
{
    return m_open && !m_failed && m_tcp && m_tcp->state() == QAbstractSocket::ConnectedState;
}

// Plain connections give the full count. With TLS, waiting socket bytes may be part of a record or
// carry no body data, so one byte is decrypted as proof; the result can be 1 while more is ready.
qint64 HttpTransport::bytesAvailable()
{
    if (!m_tls)
        return m_lines.size() + (m_tcp ? m_tcp->bytesAvailable() : 0);
    fill(1);
    return m_lines.size();
}

HttpTransport::LineStatus HttpTransport::readLine(QByteArray* line, int maxBytes)
{
    int end = m_lines.indexOf('\n');
    // With maxBytes 8192 and an empty buffer, the first pass asks for up to 4096 bytes and later
    // ones go no further than 8192. A pass that adds nothing ends the loop.
    while (end < 0 && m_lines.size() < maxBytes) {
        const int before = m_lines.size();
        fill(qMin(maxBytes, before + LinePieceBytes));
        if (m_lines.size() == before)
            break;
        // Searches only the new bytes, as the earlier ones held no LF.
        end = m_lines.indexOf('\n', before);
    }
    // The LF counts towards the limit, so its last allowed index is maxBytes - 1. On More, the
    // partial line stays in m_lines for the next call.
    if (end < 0 || end >= maxBytes)
        return m_lines.size() >= maxBytes ? LineStatus::TooLong : LineStatus::More;
    *line = m_lines.left(end + 1);
    m_lines.remove(0, end + 1);
    return LineStatus::Line;
}

qint64 HttpTransport::read(char* data, qint64 maxSize)
{
    if (maxSize <= 0)
        return 0;
    // Bytes left over from a line search came earlier in the stream, so they go out first, even if
    // that makes a short read.
    if (!m_lines.isEmpty()) {
        const int n = int(qMin<qint64>(maxSize, m_lines.size()));
        memcpy(data, m_lines.constData(), size_t(n));
        m_lines.remove(0, n);
        return n;
    }
    return readRaw(data, maxSize);
}

void HttpTransport::write(const QByteArray& data)
{
    if (!m_tcp || m_failed)
        return;
    if (!m_tls) {
        m_tcp->write(data);
        return;
    }
    // SSL_write has undefined behaviour for a length of zero.
    if (!m_ssl || data.isEmpty())
        return;
    // SSL_get_error and tlsErrorText look at the thread's error queue, where an entry left by an
    // earlier call would be mistaken for this one's. The handshake and readRaw clear it for the
    // same reason.
    ERR_clear_error();
    const int result = SSL_write(m_ssl, data.constData(), data.size());
    if (result <= 0)
        failLater(Failure::Lost, tlsErrorText(result));
}

void HttpTransport::abort()
{
    m_open = false;
    if (m_tcp)
        m_tcp->abort();
}

void HttpTransport::onTcpConnected()
{
    if (!m_tls) {
        m_open = true;
        emit connected();
        return;
    }
    SSL_CTX* context = clientContext();
    if (context)
        m_ssl = SSL_new(context);
    // The session holds its own reference by now, so the one from clientContext() is given back,
    // also when SSL_new failed.
    SSL_CTX_free(context);
    if (!m_ssl) {
        failLater(Failure::Tls, QStringLiteral("TLS is not available"));
        return;
    }
    BIO* bio = BIO_new(HttpTransportBio::method());
    if (!bio) {
        failLater(Failure::Tls, QStringLiteral("TLS is not available"));
        return;
    }
    BIO_set_data(bio, this);
    // The session owns the BIO from here. One BIO serves both directions, and SSL_free releases
    // it.
    SSL_set_bio(m_ssl, bio, bio);
    SSL_set_connect_state(m_ssl);

    // The certificate must name the server asked for: its DNS name, or the
    // address itself when an address was given.
    X509_VERIFY_PARAM* param = SSL_get0_param(m_ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    bool named = false;
    // A null QHostAddress means the host is a name, not an address. Names are checked in their
    // ASCII form and also sent as SNI, which does not allow addresses.
    if (QHostAddress(m_host).isNull()) {
        const QByteArray ace = QUrl::toAce(m_host);
        named = !ace.isEmpty() && X509_VERIFY_PARAM_set1_host(param, ace.constData(), size_t(ace.size())) == 1
            && SSL_set_tlsext_host_name(m_ssl, ace.constData()) == 1;
    } else {
        named = X509_VERIFY_PARAM_set1_ip_asc(param, m_host.toLatin1().constData()) == 1;
    }
    if (!named) {
        failLater(Failure::Tls, QStringLiteral("the server name cannot be checked: ") + m_host);
        return;
    }
    // The first call sends the opening message; onTcpReadyRead makes the following ones.
    handshake();
}

void HttpTransport::onTcpReadyRead()
{
    if (m_failed)
        return;
    // Until the handshake is done, arriving bytes belong to it and the user gets no readyRead.
    if (m_tls && !m_open) {
        if (m_ssl)
            handshake();
        return;
    }
    emit readyRead();
}

void HttpTransport::onTcpError()
{
    const QAbstractSocket::SocketError error = m_tcp->error();
    if (m_open && error == QAbstractSocket::RemoteHostClosedError)
        return; // disconnected follows
    switch (error) {
    case QAbstractSocket::HostNotFoundError:
    case QAbstractSocket::ConnectionRefusedError:
    case QAbstractSocket::NetworkError:
    case QAbstractSocket::SocketAccessError:
    case QAbstractSocket::ProxyConnectionRefusedError:
    case QAbstractSocket::ProxyNotFoundError:
        // m_ssl exists only after TCP connected, so Connect is reported just for attempts that
        // never got that far. The same error codes later count as Lost.
        if (!m_open && m_tcp->state() != QAbstractSocket::ConnectedState && !m_ssl) {
            failLater(Failure::Connect, m_tcp->errorString());
            return;
        }
        break;
    default:
        break;
    }
    failLater(Failure::Lost, m_tcp->errorString());
}

void HttpTransport::handshake()
{
    ERR_clear_error();
    const int result = SSL_do_handshake(m_ssl);
    if (result == 1) {
        // Set before the signal, so a slot can already write a request and see isOpen() as true.
        m_open = true;
        emit connected();
        return;
    }
    const int error = SSL_get_error(m_ssl, result);
    // Not a failure: the server's next bytes are still on their way, and their readyRead continues
    // the handshake where it stopped.
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
        return;
    // A connection that ended mid-handshake is a network failure, worth
    // another try; a refused certificate or protocol is not.
    const bool ended = m_tcp->state() != QAbstractSocket::ConnectedState;
    // A rejected certificate stays a Tls failure even when the server has also closed the
    // connection.
    const bool refused = SSL_get_verify_result(m_ssl) != X509_V_OK;
    failLater(ended && !refused ? Failure::Lost : Failure::Tls, tlsErrorText(result));
}

qint64 HttpTransport::readRaw(char* data, qint64 maxSize)
{
    if (!m_tcp || m_failed)
        return 0;
    // Qt returns -1 on error, which becomes 0 here, so callers can add the result to a size.
    if (!m_tls)
        return qMax<qint64>(0, m_tcp->read(data, maxSize));
    if (!m_ssl || !m_open)
        return 0;
    ERR_clear_error();
    // SSL_read takes an int, so larger requests are capped at 2^30 bytes; callers must accept
    // short reads anyway.
    const int result = SSL_read(m_ssl, data, int(qMin<qint64>(maxSize, 1 << 30)));
    if (result > 0)
        return result;
    switch (SSL_get_error(m_ssl, result)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
    case SSL_ERROR_ZERO_RETURN: // the server's close; the connection's end follows
        return 0;
    default:
        // At the end of the stream the connection's end is what counts (a
        // body read to the close, or an answer cut short); anything else
        // means the records themselves were refused.
        if (m_tcp->state() != QAbstractSocket::ConnectedState)
            return 0;
        failLater(Failure::Lost, tlsErrorText(result));
        return 0;
    }
}

// Moves decrypted bytes into the line buffer until it holds limit bytes or nothing more is there.
void HttpTransport::fill(int limit)
{
    while (m_lines.size() < limit) {
        const int before = m_lines.size();
        // Grows first so the data is decrypted in place, then trims to what came: with 100 bytes
        // held, a limit of 4196 and 500 read, the size goes 100, 4196, 600.
        m_lines.resize(limit);
        const qint64 got = readRaw(m_lines.data() + before, limit - before);
        m_lines.resize(before + int(got));
        if (got <= 0)
            return;
    }
}

void HttpTransport::failLater(Failure failure, const QString& text)
{
    // The first failure wins; consequences of it, such as a socket error that follows, are not
    // signalled again.
    if (m_failed)
        return;
    m_failed = true;
    // Both flags change at once, so reads return 0 and writes are dropped before the signal
    // arrives.
    m_open = false;
    // Never from inside a read the connection is making: it reacts once its own call has returned.
    QMetaObject::invokeMethod(
        this, [this, failure, text] { emit failed(failure, text); }, Qt::QueuedConnection);
}

QString HttpTransport::tlsErrorText(int result) const
{
    // The certificate result comes first because it is more telling than the general handshake
    // error OpenSSL queues along with it.
    const long verify = m_ssl ? SSL_get_verify_result(m_ssl) : X509_V_OK;
    if (verify != X509_V_OK)
        return QStringLiteral("the server's certificate was not accepted: ")
            + latin1(X509_verify_cert_error_string(verify));
    const unsigned long error = ERR_peek_last_error();
    if (error != 0) {
        char text[256];
        ERR_error_string_n(error, text, sizeof text);
        return QStringLiteral("TLS error: ") + latin1(text);
    }
    if (result == 0 || (m_tcp && m_tcp->state() != QAbstractSocket::ConnectedState))
        return QStringLiteral("the server closed the connection during TLS");
    return QStringLiteral("TLS error");
}
