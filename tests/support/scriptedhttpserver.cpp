/*
 * Answers HTTP requests with prepared responses, including deliberate faults such as resets,
 * stalls, slow bodies and endless ones. ScriptedHttpServer is what tests hold; its
 * ScriptedHttpEngine listens and makes a ScriptedHttpConnection for each accepted socket, which
 * reads a request head, picks the response and plays it out. Routes, counts and records sit in
 * ScriptedHttpShared behind a mutex, because the engine may run on a thread of its own. Routes can
 * therefore change while the server runs, and a change takes effect with the next request.
 */
#include "tests/support/scriptedhttpserver.h"

#include "tests/support/socketreset.h"

#include "tests/support/testca.h"

#include <QHash>
#include <QHostAddress>
#include <QMetaObject>
#include <QMutex>
#include <QMutexLocker>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

// Reached from the test's thread and the engine's, so every access takes the mutex. counts holds
// how many requests a path has had, which is also the index of its next response. The shared_ptr
// keeps this alive until the last of server, engine and connections is gone.
struct ScriptedHttpShared {
    mutable QMutex mutex;
    QHash<QString, QVector<ScriptedResponse>> routes;
    QHash<QString, int> counts;
    QVector<RecordedRequest> records;
    int openConnections = 0;
};

namespace {

constexpr int MaxRequestHeadBytes = 64 * 1024;
constexpr qint64 ChunkBytes = 64 * 1024;
// Body chunks are added while less than this is waiting to be sent, so an endless body cannot fill
// the memory; the queue peaks at roughly 320 KiB.
constexpr qint64 MaxQueuedBytes = 256 * 1024;

// Codes outside the list get a placeholder, since HTTP clients go by the number and not by the
// phrase.
QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 206:
        return "Partial Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 408:
        return "Request Timeout";
    case 416:
        return "Range Not Satisfiable";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    default:
        return "Status";
    }
}

bool hasHeader(const ScriptedResponse& response, const QByteArray& name)
{
    for (const auto& header : response.headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

// "bytes=N-" or "bytes=N-M"; false for anything else.
bool parseRange(const QByteArray& value, qint64* first, qint64* last)
{
    const QByteArray v = value.trimmed();
    // Several ranges in one header are not supported; respond() then sends the response as
    // scripted.
    if (!v.startsWith("bytes=") || v.contains(','))
        return false;
    const int dash = v.indexOf('-');
    // "bytes=" takes indexes 0 to 5, so a dash at 6 means there is no first number, as in the
    // suffix range "bytes=-500". That is turned down too.
    if (dash < 7)
        return false;
    bool ok = false;
    *first = v.mid(6, dash - 6).toLongLong(&ok);
    if (!ok || *first < 0)
        return false;
    const QByteArray end = v.mid(dash + 1);
    // An open end is passed on as -1, which respond() replaces with the last byte of the body.
    if (end.isEmpty()) {
        *last = -1;
        return true;
    }
    *last = end.toLongLong(&ok);
    return ok && *last >= *first;
}

} // namespace

// One client connection as a state machine driven by the socket's signals and by timers. It owns
// the socket and deletes itself when the client disconnects; connections still there at the end
// are deleted by the engine's shutdown(). It must live on the engine's thread, as its socket does.
class ScriptedHttpConnection final : public QObject {
    Q_OBJECT

public:
    ScriptedHttpConnection(QTcpSocket* socket, std::shared_ptr<ScriptedHttpShared> shared, QObject* parent)
        : QObject(parent)
        , m_socket(socket)
        , m_shared(std::move(shared))
    {
        m_socket->setParent(this);
        {
            QMutexLocker lock(&m_shared->mutex);
            ++m_shared->openConnections;
        }
        connect(m_socket, &QTcpSocket::readyRead, this, [this] { onReadyRead(); });
        connect(m_socket, &QTcpSocket::bytesWritten, this, [this] { pump(); });
        // With TLS, bytesWritten reports plain bytes that went into the encryption. pump() counts
        // the encrypted ones as well, so it also has to run when those leave.
        if (auto* ssl = qobject_cast<QSslSocket*>(m_socket))
            connect(ssl, &QSslSocket::encryptedBytesWritten, this, [this] { pump(); });
        // Deferred, because the signal comes from the socket this object owns, which must not be
        // deleted inside its own signal.
        connect(m_socket, &QTcpSocket::disconnected, this, [this] { deleteLater(); });
    }

    ~ScriptedHttpConnection() override
    {
        // The socket is destroyed after this body, as a child, and may still emit disconnected
        // while closing. Cutting the connections first keeps such signals from reaching a
        // half-destroyed object.
        m_socket->disconnect(this);
        QMutexLocker lock(&m_shared->mutex);
        --m_shared->openConnections;
    }

private:
    // Waiting covers the time from a complete head to the answer, or for good if there is none.
    // Stalled keeps the socket open with nothing more to send, and Resetting lets the queue drain
    // before the reset. Only in Reading are incoming bytes kept.
    enum class Phase { Reading, Waiting, Interim, Sending, Stalled, Resetting, Closing };

    void onReadyRead()
    {
        if (m_phase != Phase::Reading) {
            m_socket->readAll(); // request bodies and pipelined requests are ignored
            return;
        }
        m_head += m_socket->readAll();
        // The blank line ends the head, and bare line feeds are accepted as well. Whatever came
        // after it in the same read is dropped.
        int end = m_head.indexOf("\r\n\r\n");
        if (end < 0)
            end = m_head.indexOf("\n\n");
        if (end < 0) {
            if (m_head.size() > MaxRequestHeadBytes)
                m_socket->abort();
            return;
        }
        // Set before the request is handled, since respond() may run at once and move the phase on
        // by itself.
        m_phase = Phase::Waiting;
        parseRequest(m_head.left(end));
    }

    void parseRequest(const QByteArray& head)
    {
        // Splitting at the line feed leaves a carriage return on CRLF lines, which the trimming
        // below removes.
        QList<QByteArray> lines = head.split('\n');
        RecordedRequest request;
        const QList<QByteArray> requestLine = lines.takeFirst().trimmed().split(' ');
        // value() gives empty bytes for a missing word, so a garbled request line is recorded with
        // empty fields.
        request.method = requestLine.value(0);
        request.target = requestLine.value(1);
        const int query = request.target.indexOf('?');
        // Routes and counts go without the query: "/a.bin?x=1" is looked up as "/a.bin", while
        // target keeps the whole text.
        request.path = QString::fromUtf8(query < 0 ? request.target : request.target.left(query));
        for (const QByteArray& line : lines) {
            const int colon = line.indexOf(':');
            if (colon > 0)
                request.headers.insert(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
        }

        ScriptedResponse response = ScriptedResponse::error(404);
        {
            // Recording, counting and choosing share one lock, so no other thread sees a request
            // recorded but not counted, and two connections asking for the same path get
            // successive responses.
            QMutexLocker lock(&m_shared->mutex);
            m_shared->records.append(request);
            const int index = m_shared->counts.value(request.path);
            m_shared->counts[request.path] = index + 1;
            const auto route = m_shared->routes.constFind(request.path);
            // The last response repeats: with two scripted, requests 0, 1, 2 and 3 get responses
            // 0, 1, 1 and 1. An empty list counts as no route and leaves the 404.
            if (route != m_shared->routes.constEnd() && !route->isEmpty())
                response = route->at(qMin(index, route->size() - 1));
        }
        m_request = request;
        m_response = response;
        // The phase stays Waiting, so the client sees an open connection and silence.
        if (m_response.noResponse)
            return;
        // The timer is bound to this object, so a client that leaves during the delay cancels the
        // answer.
        if (m_response.delayMs > 0)
            QTimer::singleShot(m_response.delayMs, this, [this] { respond(); });
        else
            respond();
    }

    void respond()
    {
        const ScriptedResponse& r = m_response;
        const QByteArray interim = "HTTP/1.1 100 Continue\r\n\r\n";
        // Trailing bytes held back from the previous answer on a kept connection go out first,
        // where the client expects a status line.
        m_socket->write(m_stray);
        m_stray.clear();
        // A negative count means interim answers without end. The chunk takes whole copies of 25
        // bytes each, 65,550 bytes in all, so that repeating it in pump() joins up cleanly; the
        // final answer is never sent.
        if (r.interimAnswers < 0) {
            while (m_chunk.size() < ChunkBytes)
                m_chunk += interim;
            m_phase = Phase::Interim;
            pump();
            return;
        }
        for (int i = 0; i < r.interimAnswers; ++i)
            m_socket->write(interim);
        int status = r.status;
        QByteArray body = r.body;
        QList<QPair<QByteArray, QByteArray>> extra;

        qint64 first = 0, last = -1;
        // With a body of 1,000 bytes, "bytes=900-" and "bytes=900-5000" both become 900 to 999, a
        // 206 with 100 bytes, while a first byte of 1000 or more gets a 416. Other scripted
        // statuses and endless bodies ignore the Range header.
        if (status == 200 && r.honourRange && !r.endlessBody && parseRange(m_request.header("range"), &first, &last)) {
            const qint64 size = body.size();
            if (first >= size) {
                status = 416;
                body.clear();
                extra.append({ "Content-Range", "bytes */" + QByteArray::number(size) });
            } else {
                if (last < 0 || last >= size)
                    last = size - 1;
                status = 206;
                body = body.mid(int(first), int(last - first + 1));
                extra.append({ "Content-Range",
                    "bytes " + QByteArray::number(first) + '-' + QByteArray::number(last) + '/'
                        + QByteArray::number(size) });
            }
        }
        // These statuses have no body by definition, so no Content-Length is added for them
        // either.
        const bool bodyless = status == 204 || status == 304 || (status >= 100 && status < 200);
        const bool noBody = bodyless || m_request.method == "HEAD"; // HEAD still announces the length

        QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
        for (const auto& header : r.headers)
            head += header.first + ": " + header.second + "\r\n";
        for (const auto& header : extra)
            head += header.first + ": " + header.second + "\r\n";
        // A scripted Content-Length takes the place of this one, so a test can announce a length
        // that differs from the body.
        if (!bodyless && !r.omitContentLength && !r.endlessBody && !hasHeader(r, "Content-Length"))
            head += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
        head += r.keepAlive ? QByteArray("\r\n") : QByteArray("Connection: close\r\n\r\n");
        m_socket->write(head);

        m_endless = !noBody && r.endlessBody;
        if (m_endless) {
            // An empty pattern would never fill the chunk and the loop would not end, hence the
            // "x".
            const QByteArray pattern = body.isEmpty() ? QByteArray("x") : body;
            while (m_chunk.size() < ChunkBytes)
                m_chunk += pattern;
        } else {
            m_body = noBody ? QByteArray() : body;
        }
        // The number of body bytes to send before endOfPlannedBytes() takes over, or -1 for no
        // end. A fault can only shorten it: with a body of 1,000 bytes, stallAfterBytes 300 gives
        // 300, while 1,000 or more changes nothing. If a reset is set as well, its position is the
        // one used.
        m_limit = m_endless ? -1 : m_body.size();
        const qint64 faultAt = r.resetAfterBytes >= 0 ? r.resetAfterBytes : r.stallAfterBytes;
        if (faultAt >= 0 && (m_limit < 0 || faultAt < m_limit))
            m_limit = faultAt;
        m_phase = Phase::Sending;
        // The timer does all the body writing from here on; pump() leaves the body alone while
        // m_trickle is set.
        if (r.trickleMs > 0) {
            m_trickle = new QTimer(this);
            connect(m_trickle, &QTimer::timeout, this, [this] { trickle(); });
            m_trickle->start(r.trickleMs);
            return;
        }
        pump();
    }

    // Each tick writes up to trickleBytes, but at least one byte so that the body always gets on.
    // The end is noticed on the tick after the last bytes: 10 bytes at 4 a tick go out as 4, 4 and
    // 2, and the fourth tick finishes the answer.
    void trickle()
    {
        if (m_phase != Phase::Sending || (m_limit >= 0 && m_sent >= m_limit)) {
            m_trickle->stop();
            if (m_phase == Phase::Sending)
                endOfPlannedBytes();
            return;
        }
        qint64 n = qMax(1, m_response.trickleBytes);
        if (m_limit >= 0)
            n = qMin(n, m_limit - m_sent);
        if (m_endless) {
            // A tick may ask for more than the chunk holds, so the chunk is written as often as
            // needed.
            for (qint64 left = n; left > 0; left -= qMin(left, qint64(m_chunk.size())))
                m_socket->write(m_chunk.constData(), qMin(left, qint64(m_chunk.size())));
        } else {
            m_socket->write(m_body.constData() + m_sent, n);
        }
        m_sent += n;
    }

    // For TLS this adds the encrypted bytes still waiting to the plain ones; with the plain ones
    // alone the queue would look empty too early.
    qint64 pendingBytes() const
    {
        qint64 pending = m_socket->bytesToWrite();
        if (auto* ssl = qobject_cast<QSslSocket*>(m_socket))
            pending += ssl->encryptedBytesToWrite();
        return pending;
    }

    // Runs each time the socket has sent something, and does what the phase asks: schedules the
    // reset once the queue is empty, tops up the interim answers or writes the next part of the
    // body. In the other phases it does nothing.
    void pump()
    {
        if (m_phase == Phase::Resetting && pendingBytes() == 0 && !m_resetScheduled) {
            // A moment for the last bytes to reach the peer before the reset.
            m_resetScheduled = true;
            QTimer::singleShot(50, this, [this] { reset(); });
            return;
        }
        if (m_phase == Phase::Interim) {
            while (pendingBytes() < MaxQueuedBytes)
                m_socket->write(m_chunk);
            return;
        }
        if (m_phase != Phase::Sending || m_trickle)
            return;
        // Once enough is queued the loop stops, and the next bytesWritten brings control back
        // here. The chunk holds at least ChunkBytes, so n never reads past its end.
        while (pendingBytes() < MaxQueuedBytes && (m_limit < 0 || m_sent < m_limit)) {
            const qint64 n = m_limit < 0 ? ChunkBytes : qMin(ChunkBytes, m_limit - m_sent);
            if (m_endless)
                m_socket->write(m_chunk.constData(), n);
            else
                m_socket->write(m_body.constData() + m_sent, n);
            m_sent += n;
        }
        if (m_limit >= 0 && m_sent >= m_limit)
            endOfPlannedBytes();
    }

    // Decides what follows the last planned byte, in the order reset, stall, hold open, keep
    // alive, close. The faults are compared with the body size again because one at or past the
    // end of a finite body did not shorten m_limit and must not fire here either. For HEAD the
    // body is empty, so neither fault applies.
    void endOfPlannedBytes()
    {
        if (m_response.resetAfterBytes >= 0 && (m_endless || m_response.resetAfterBytes < m_body.size())) {
            m_phase = Phase::Resetting;
            // Called directly, since a queue that is already empty would bring no further
            // bytesWritten.
            pump();
        } else if (m_response.stallAfterBytes >= 0 && (m_endless || m_response.stallAfterBytes < m_body.size())) {
            m_phase = Phase::Stalled;
        } else if (m_response.holdOpen) {
            m_socket->write(m_response.trailingBytes);
            m_phase = Phase::Stalled;
        } else if (m_response.keepAlive) {
            m_stray = m_response.trailingBytes;
            nextRequest();
        } else {
            m_socket->write(m_response.trailingBytes);
            m_phase = Phase::Closing;
            m_socket->disconnectFromHost(); // after the queued bytes are out
        }
    }

    // A kept connection starts over with whatever of the next request is here.
    void nextRequest()
    {
        // This may run inside the timer's own timeout signal, hence deleteLater(). Clearing the
        // pointer lets pump() write bodies again.
        if (m_trickle) {
            m_trickle->deleteLater();
            m_trickle = nullptr;
        }
        m_phase = Phase::Reading;
        m_head.clear();
        m_body.clear();
        m_chunk.clear();
        m_endless = false;
        m_limit = 0;
        m_sent = 0;
        // Bytes already in the socket's buffer raise no new readyRead, so a read is queued for
        // them; queuing also lets the current calls return first.
        if (m_socket->bytesAvailable() > 0)
            QTimer::singleShot(0, this, [this] { onReadyRead(); });
    }

    void reset() { resetConnection(m_socket); }

    QTcpSocket* m_socket;
    std::shared_ptr<ScriptedHttpShared> m_shared;
    Phase m_phase = Phase::Reading;
    QByteArray m_head;
    RecordedRequest m_request;
    ScriptedResponse m_response;
    QByteArray m_body;
    QByteArray m_chunk;
    QByteArray m_stray; // the last answer's trailing bytes, for the next one
    QTimer* m_trickle = nullptr;
    bool m_endless = false;
    bool m_resetScheduled = false;
    qint64 m_limit = 0;
    qint64 m_sent = 0;
};

// Accepts sockets and gives each to a connection object that is its child. With a thread of its
// own the engine lives there, so listen() and shutdown() have to run on that thread.
class ScriptedHttpEngine final : public QTcpServer {
public:
    ScriptedHttpEngine(std::shared_ptr<ScriptedHttpShared> shared, bool tls)
        : m_shared(std::move(shared))
        , m_tls(tls)
    {
        // TestCa::ensure() must have succeeded before this, which start() sees to.
        if (m_tls) {
            m_certificate = TestCa::serverCertificate();
            m_key = TestCa::serverKey();
        }
    }

    void shutdown()
    {
        // Closing first keeps new clients from coming in while the existing connections are
        // deleted.
        close();
        const auto connections = findChildren<ScriptedHttpConnection*>(QString(), Qt::FindDirectChildrenOnly);
        qDeleteAll(connections);
    }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        QTcpSocket* socket = nullptr;
        if (m_tls) {
            auto* ssl = new QSslSocket;
            ssl->setLocalCertificate(m_certificate);
            ssl->setPrivateKey(m_key);
            ssl->setProtocol(QSsl::TlsV1_2OrLater);
            socket = ssl;
        } else {
            socket = new QTcpSocket;
        }
        // On failure no connection object exists yet, so openConnections stays as it was.
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        // The connection has its signal handlers in place before the handshake begins. It needs no
        // pointer kept here, as it is a child of the engine.
        new ScriptedHttpConnection(socket, m_shared, this);
        if (auto* ssl = qobject_cast<QSslSocket*>(socket))
            ssl->startServerEncryption();
    }

private:
    std::shared_ptr<ScriptedHttpShared> m_shared;
    bool m_tls;
    QSslCertificate m_certificate;
    QSslKey m_key;
};

ScriptedResponse ScriptedResponse::ok(const QByteArray& body)
{
    ScriptedResponse response;
    response.body = body;
    return response;
}

ScriptedResponse ScriptedResponse::error(int status, const QByteArray& retryAfter)
{
    ScriptedResponse response;
    response.status = status;
    // The body repeats the status as text, such as "404 Not Found" and a line feed.
    response.body = QByteArray::number(status) + ' ' + reasonPhrase(status) + '\n';
    if (!retryAfter.isEmpty())
        response.header("Retry-After", retryAfter);
    return response;
}

ScriptedResponse ScriptedResponse::redirect(const QByteArray& location, int status)
{
    ScriptedResponse response;
    response.status = status;
    response.header("Location", location);
    return response;
}

ScriptedResponse& ScriptedResponse::header(const QByteArray& name, const QByteArray& value)
{
    // A name that is already there is added again and sent as a second field, not replaced.
    // Returning the response itself lets calls be chained.
    headers.append({ name, value });
    return *this;
}

ScriptedHttpServer::ScriptedHttpServer()
    : m_shared(std::make_shared<ScriptedHttpShared>())
{
}

ScriptedHttpServer::~ScriptedHttpServer()
{
    if (!m_engine)
        return;
    if (m_thread) {
        ScriptedHttpEngine* engine = m_engine;
        // The sockets belong to the engine's thread and have to be closed there; the call blocks
        // until that is done. The engine itself can be deleted from here once the thread has
        // finished.
        QMetaObject::invokeMethod(
            engine, [engine] { engine->shutdown(); }, Qt::BlockingQueuedConnection);
        m_thread->quit();
        m_thread->wait();
        delete m_engine;
        delete m_thread;
    } else {
        m_engine->shutdown();
        delete m_engine;
    }
}

bool ScriptedHttpServer::start()
{
    return start(Options());
}

bool ScriptedHttpServer::start(const Options& options)
{
    // start() works once per object: m_engine stays set even when listening fails, so a second
    // call returns false.
    if (m_engine)
        return false;
    if (options.tls && !TestCa::ensure())
        return false;
    m_tls = options.tls;
    m_engine = new ScriptedHttpEngine(m_shared, options.tls);
    bool listening = false;
    ScriptedHttpEngine* engine = m_engine;
    // Capturing the local by reference holds because the blocking call below returns only after
    // this has run.
    auto listen = [engine, &listening] { listening = engine->listen(QHostAddress::LocalHost, 0); };
    if (options.ownThread) {
        m_thread = new QThread;
        m_thread->setObjectName(QStringLiteral("ScriptedHttpServer"));
        // Moved before listen() is called, so that the listening socket is created on the thread
        // whose event loop serves it.
        m_engine->moveToThread(m_thread);
        m_thread->start();
        QMetaObject::invokeMethod(m_engine, listen, Qt::BlockingQueuedConnection);
    } else {
        listen();
    }
    // Kept as a copy, so that port() need not ask the engine on its thread.
    m_port = listening ? m_engine->serverPort() : 0;
    return listening;
}

quint16 ScriptedHttpServer::port() const
{
    return m_port;
}

QString ScriptedHttpServer::baseUrl() const
{
    return (m_tls ? QStringLiteral("https://localhost:") : QStringLiteral("http://127.0.0.1:"))
        + QString::number(m_port);
}

QUrl ScriptedHttpServer::url(const QString& path) const
{
    return QUrl(baseUrl() + path);
}

void ScriptedHttpServer::setRoute(const QString& path, const ScriptedResponse& response)
{
    setRoute(path, QVector<ScriptedResponse> { response });
}

// Replaces the route but keeps the path's count: after 2 requests the next one gets responses[2],
// or the last one when there are fewer.
void ScriptedHttpServer::setRoute(const QString& path, const QVector<ScriptedResponse>& responses)
{
    QMutexLocker lock(&m_shared->mutex);
    m_shared->routes.insert(path, responses);
}

void ScriptedHttpServer::removeRoute(const QString& path)
{
    QMutexLocker lock(&m_shared->mutex);
    // Later requests for the path get the 404 and are still counted.
    m_shared->routes.remove(path);
}

int ScriptedHttpServer::requestCount(const QString& path) const
{
    QMutexLocker lock(&m_shared->mutex);
    return m_shared->counts.value(path);
}

int ScriptedHttpServer::totalRequestCount() const
{
    QMutexLocker lock(&m_shared->mutex);
    return m_shared->records.size();
}

QVector<RecordedRequest> ScriptedHttpServer::requests() const
{
    QMutexLocker lock(&m_shared->mutex);
    return m_shared->records;
}

QVector<RecordedRequest> ScriptedHttpServer::requests(const QString& path) const
{
    QVector<RecordedRequest> matching;
    QMutexLocker lock(&m_shared->mutex);
    for (const RecordedRequest& request : qAsConst(m_shared->records)) {
        if (request.path == path)
            matching.append(request);
    }
    return matching;
}

void ScriptedHttpServer::clearRecords()
{
    // Clearing the counts also takes each route back to its first response.
    QMutexLocker lock(&m_shared->mutex);
    m_shared->records.clear();
    m_shared->counts.clear();
}

int ScriptedHttpServer::openConnections() const
{
    QMutexLocker lock(&m_shared->mutex);
    // The number falls when a connection object is destroyed, which happens a little after the
    // disconnect, so a test should wait for the value it expects.
    return m_shared->openConnections;
}

#include "scriptedhttpserver.moc"
