/*
 * Runs the HTTP client against a scripted TCP server on loopback, with both ends in one thread, so
 * bytes move only while the event loop runs, mostly inside the QTRY_ macros. A test queues raw
 * answers, starts a GET with the callbacks of an Exchange, waits, then compares what the Exchange
 * recorded with what the server received. Answers must be queued before the request head arrives,
 * because a head that finds the queue empty gets none. Some tests drive an HttpConnection
 * directly; those about reuse go through an HttpSession and count the connections the server
 * accepted.
 */
#include "httpconnection.h"
#include "httpsession.h"
#include "socketreset.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <memory>
#include <vector>

using Error = HttpConnection::Error;
// QTest needs the metatype to hold an Error in a data column and fetch it again. The macro has to
// stand at global scope, ahead of the anonymous namespace.
Q_DECLARE_METATYPE(HttpConnection::Error)

namespace {

using B = QByteArray;

// Long enough for the client to read one piece before the next is written;
// the checks never depend on it.
constexpr int PieceGapMs = 10;

// Raw HTTP on 127.0.0.1: each request head that arrives on a connection gets
// the next scripted answer, written piece by piece exactly as given, so the
// test decides where reads split, whether the connection stays and how it ends.
class RawServer final : public QObject {
public:
    RawServer() { connect(&m_server, &QTcpServer::newConnection, this, &RawServer::accept); }
    // The sockets are children of m_server, which is declared last and so destroyed first, while
    // the peers still exist. Each socket is cut off from this object before that, or its
    // disconnected signal would run read() on a server half torn down.
    ~RawServer() override
    {
        // Sockets closing in their destructors must not call back in here.
        for (const auto& peer : m_peers)
            peer->socket->disconnect(this);
    }

    // Port 0 lets the system pick a free port, so parallel runs do not collide. url() and port()
    // are useful only after this has succeeded.
    bool listen() { return m_server.listen(QHostAddress::LocalHost, 0); }
    QUrl url(const QString& path) const
    {
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_server.serverPort()).arg(path));
    }
    quint16 port() const { return m_server.serverPort(); }
    // close: end the connection after the last piece.
    void addAnswer(const QByteArrayList& pieces, bool close = false) { m_answers.append({ pieces, close }); }

    // Counts each connection ever accepted: peers are not removed when they close, so index i
    // keeps meaning the i-th connection in order of acceptance.
    int connectionCount() const { return int(m_peers.size()); }
    QByteArray received(int i) const { return m_peers.at(size_t(i))->received; }
    bool isOpen(int i) const { return m_peers.at(size_t(i))->socket->state() == QAbstractSocket::ConnectedState; }
    void drop(int i, bool reset)
    {
        QTcpSocket* socket = m_peers.at(size_t(i))->socket;
        if (reset) {
            resetConnection(socket);
        } else {
            // Closes in order, after bytes already written have gone out, unlike the reset branch.
            socket->disconnectFromHost();
        }
    }

private:
    struct Answer {
        QByteArrayList pieces;
        bool close = false;
    };
    // One action of send(): write bytes, or close. read() flattens answers into steps, so the
    // close becomes a step of its own behind the last piece.
    struct Step {
        QByteArray bytes;
        bool close = false;
    };
    // Held by unique_ptr because the lambdas keep a raw Peer*, which must stay valid when the
    // vector grows.
    struct Peer {
        QTcpSocket* socket = nullptr;
        QByteArray received;
        int requests = 0;
        QList<Step> pending;
        bool pausing = false;
    };

    void accept()
    {
        // One signal may find several connections waiting, so the queue is drained until it
        // returns null.
        while (QTcpSocket* socket = m_server.nextPendingConnection()) {
            m_peers.push_back(std::make_unique<Peer>());
            Peer* peer = m_peers.back().get();
            peer->socket = socket;
            connect(socket, &QTcpSocket::readyRead, this, [this, peer] { read(peer); });
            // A close can come together with last bytes; read() collects them here, and send()
            // then does nothing because the socket is no longer connected.
            connect(socket, &QTcpSocket::disconnected, this, [this, peer] { read(peer); });
            // Bytes that arrived before readyRead was connected would raise no further signal, so
            // look once by hand.
            read(peer);
        }
    }

    void read(Peer* peer)
    {
        if (peer->socket->isOpen())
            peer->received += peer->socket->readAll();
        // Counts over everything received so far, so a blank line split between two reads is still
        // found. A GET has no body, hence one blank line per request: with two heads received and
        // one already handled, the loop below runs once.
        const int heads = peer->received.count("\r\n\r\n");
        while (peer->requests < heads) {
            // Counted even when no answer is left, so an answer queued later goes to a later
            // request and not to this one.
            ++peer->requests;
            if (m_answers.isEmpty())
                continue;
            // The queue is shared by all connections: the next head to arrive takes the next
            // answer, whichever connection it came on.
            const Answer answer = m_answers.takeFirst();
            for (const QByteArray& piece : answer.pieces)
                peer->pending.append({ piece, false });
            if (answer.close)
                peer->pending.append({ QByteArray(), true });
        }
        send(peer);
    }

    void send(Peer* peer)
    {
        // While a gap is running its timer will call back here. Without this check, another read
        // in the meantime would send the next piece early and could join two pieces that the test
        // wants apart.
        if (peer->pausing || peer->pending.isEmpty() || peer->socket->state() != QAbstractSocket::ConnectedState)
            return;
        const Step step = peer->pending.takeFirst();
        if (step.close) {
            peer->socket->disconnectFromHost();
            return;
        }
        peer->socket->write(step.bytes);
        // Hands the piece to the system now; left in the socket's buffer it could go out together
        // with the next one.
        peer->socket->flush();
        if (peer->pending.isEmpty())
            return;
        peer->pausing = true;
        // The socket is the timer's context, so a destroyed socket takes the pending call with it.
        // The gap also comes before a closing step.
        QTimer::singleShot(PieceGapMs, peer->socket, [this, peer] {
            peer->pausing = false;
            send(peer);
        });
    }

    std::vector<std::unique_ptr<Peer>> m_peers; // before the server: its sockets go first
    QList<Answer> m_answers;
    QTcpServer m_server;
};

// What the callbacks of one exchange saw.
struct Exchange {
    int heads = 0;
    int status = 0;
    QByteArray body;
    // A count, not a flag, so no call, one call and repeated calls can be told apart.
    int done = 0;
    // Means something only once done is set: the initial None looks the same as success.
    Error error = Error::None;
    QString errorText;
    // Makes the head callback return false, which is how a caller ends an exchange from inside;
    // refuseBody does the same for body data.
    bool refuseHead = false;
    bool refuseBody = false;

    // The lambdas capture this, so the Exchange must stay at its address as long as the connection
    // may call them. The refuse flags are read at call time and can be set after this returns.
    HttpConnection::Handler handler()
    {
        HttpConnection::Handler handler;
        handler.head = [this](const HttpResponseHead& head) {
            ++heads;
            status = head.status;
            return !refuseHead;
        };
        handler.body = [this](const char* data, qint64 size) {
            // Stored before the refusal is returned, so a refused piece still shows up in body.
            body.append(data, int(size));
            return !refuseBody;
        };
        handler.done = [this](Error e, const QString& text) {
            ++done;
            error = e;
            errorText = text;
        };
        return handler;
    }
};

const char* errorName(Error error)
{
    // No default label, so a compiler that checks enum switches can point out an enumerator added
    // later.
    switch (error) {
    case Error::None:
        return "None";
    case Error::Connect:
        return "Connect";
    case Error::Tls:
        return "Tls";
    case Error::Closed:
        return "Closed";
    case Error::Stale:
        return "Stale";
    case Error::Timeout:
        return "Timeout";
    case Error::Protocol:
        return "Protocol";
    }
    return "?";
}

// Message text for QVERIFY2, so a failed check prints the error kind and the connection's own
// text.
QByteArray describe(const Exchange& exchange)
{
    return QByteArray(errorName(exchange.error)) + ": " + exchange.errorText.toUtf8();
}

HttpGet getOf(const QUrl& url)
{
    HttpGet get;
    get.url = url;
    // Longer than the five seconds the QTRY_ macros wait by default, so a test that expects no
    // stall fails on its own wait first.
    get.stallTimeoutMs = 10000;
    return get;
}

// fields(2) gives "X-Field-0: v\r\nX-Field-1: v\r\n"; the blank line that ends the head is left to
// the caller.
QByteArray fields(int count)
{
    QByteArray text;
    for (int i = 0; i < count; ++i)
        text += "X-Field-" + QByteArray::number(i) + ": v\r\n";
    return text;
}

// Only the status line: users add fields and the blank line. chunkedHead below is a complete head,
// so chunk data follows it directly.
const QByteArray ok200 = "HTTP/1.1 200 OK\r\n";
const QByteArray chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

} // namespace

// The keep-alive client against a raw server on loopback that sends exactly
// the bytes a case needs: framing, split reads, closes and hostile answers.
class TestHttpConnection final : public QObject {
    Q_OBJECT

private slots:
    // QTest calls the _data slot first, then runs the slot of the same name once for each row.
    void answers_data();
    void answers();
    void keptConnection_data();
    void keptConnection();
    void closedWhileIdle_data();
    void closedWhileIdle();
    void callbackEndsExchange_data();
    void callbackEndsExchange();
    void unsafeRequestFieldNotSent_data();
    void unsafeRequestFieldNotSent();
};

// Each row is one scripted answer and the outcome the caller must see. Body and error are
// independent: data delivered before a failure stays in the expected body.
void TestHttpConnection::answers_data()
{
    QTest::addColumn<QByteArrayList>("pieces");
    QTest::addColumn<bool>("close");
    QTest::addColumn<Error>("error");
    QTest::addColumn<int>("status"); // 0: the head callback is not reached
    QTest::addColumn<QByteArray>("body");

    using L = QByteArrayList;
    const int maxLine = HttpParse::MaxLineBytes;
    QTest::newRow("Content-Length") << L { ok200 + "Content-Length: 5\r\n\r\nhello" } << false << Error::None << 200
                                    << B("hello");
    // The cuts fall inside the status code, inside a field name, between CR and LF, and inside the
    // blank line; the last byte of the head then shares a read with body data.
    QTest::newRow("head split inside lines") << L { "HTTP/1.1 2", "00 OK\r\nContent-Len", "gth: 5\r", "\n\r", "\nhel",
        "lo" } << false << Error::None << 200 << B("hello");
    // The second size line is cut after "1": joined it reads "10;name=value", which is hex 10, so
    // 16 bytes, with the extension ignored. The trailer field is read past and does not reach the
    // body.
    QTest::newRow("chunked, split inside size lines") << L { chunkedHead + "5\r", "\nhel", "lo\r\n1",
        "0;name=value\r\n0123456789abcdef\r", "\n0\r\nX-Trailer: t\r\n", "\r\n" }
                                                      << false << Error::None << 200 << B("hello0123456789abcdef");
    QTest::newRow("bare LF line ends") << L { "HTTP/1.1 200 OK\nContent-Length: 2\n\nok" } << false << Error::None
                                       << 200 << B("ok");
    // Without a length or chunks the close is the regular end of the body, so it counts as
    // success.
    QTest::newRow("until close") << L { ok200 + "\r\nuntil ", "the end" } << true << Error::None << 200
                                 << B("until the end");
    // An HTTP error status is still a complete answer: error stays None and the caller judges the
    // status.
    QTest::newRow("404 is an answer") << L { "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone" } << false
                                      << Error::None << 404 << B("gone");
    QTest::newRow("100 Continue skipped")
        << L { "HTTP/1.1 100 Continue\r\n\r\n", ok200 + "Content-Length: 2\r\n\r\nok" } << false << Error::None << 200
        << B("ok");
    // Three heads in one read: the client has to go on with bytes it already holds, as no further
    // read will wake it. Only the last head may reach the callback.
    QTest::newRow("two 1xx in one read skipped")
        << L { "HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n" + ok200
               + "Content-Length: 2\r\n\r\nok" }
        << false << Error::None << 200 << B("ok");
    // Unlike the other 1xx answers this one is final for HTTP: what follows belongs to another
    // protocol, so it cannot be skipped.
    QTest::newRow("101 refused")
        << L { "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n\r\n",
               "PRI * HTTP/2.0\r\n\r\n" }
        << false << Error::Protocol << 0 << B();
    QTest::newRow("not HTTP") << L { "SSH-2.0-OpenSSH_9.2\r\n" } << false << Error::Protocol << 0 << B();
    QTest::newRow("malformed field") << L { ok200 + "Content-Length : 2\r\n\r\nok" } << false << Error::Protocol << 0
                                     << B();
    // "X-Long: " is 8 bytes, so the line has exactly maxLine bytes without its line end. No length
    // is given, so the close ends the empty body.
    QTest::newRow("longest header line") << L { ok200 + "X-Long: " + B(maxLine - 8, 'a') + "\r\n\r\n" } << true
                                         << Error::None << 200 << B();
    // After the first read maxLine + 1 bytes are waiting without an LF. The extra CR may belong to
    // the line end, so it is too early to refuse.
    QTest::newRow("longest header line, LF in the next read")
        << L { ok200 + "X-Long: " + B(maxLine - 8, 'a') + "\r", "\n\r\n" } << true << Error::None << 200 << B();
    // 8 + (maxLine - 7) is maxLine + 1, the smallest length that must be refused.
    QTest::newRow("header line one byte too long")
        << L { ok200 + "X-Long: " + B(maxLine - 7, 'a') + "\r\nContent-Length: 2\r\n\r\nok" } << false
        << Error::Protocol << 0 << B();
    // No LF ever comes, so the limit has to apply to an unfinished line as well; otherwise the
    // client would go on waiting for its end.
    QTest::newRow("header line never ends")
        << L { ok200 + "X-Long: " + B(4 * maxLine, 'a') } << false << Error::Protocol << 0 << B();
    QTest::newRow("as many fields as allowed")
        << L { ok200 + fields(HttpParse::MaxHeaderCount) + "\r\n" } << true << Error::None << 200 << B();
    QTest::newRow("one field too many") << L {
        ok200 + fields(HttpParse::MaxHeaderCount + 1) + "Content-Length: 2\r\n\r\nok"
    } << false << Error::Protocol << 0 << B();
    // Each line stays at about half the line limit, so it is the total size that goes over and not
    // a single line.
    QByteArray bulky;
    while (bulky.size() <= HttpParse::MaxHeaderBytes)
        bulky += "X-Bulk: " + B(maxLine / 2, 'b') + "\r\n";
    QTest::newRow("head too large") << L { ok200 + bulky + "Content-Length: 2\r\n\r\nok" } << false << Error::Protocol
                                    << 0 << B();
    // The bytes fit both lengths: "ok" and the start of another answer, or one body of 12 bytes.
    // With no way to choose, the head is refused before its callback.
    QTest::newRow("conflicting Content-Length")
        << L { ok200 + "Content-Length: 2\r\nContent-Length: 12\r\n\r\nokHTTP/1.1 2" } << false << Error::Protocol << 0
        << B();
    // By length the body would be "2\r\no", by chunks "ok"; such an answer is refused rather than
    // read one way.
    QTest::newRow("chunked with Content-Length")
        << L { ok200 + "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n" } << false
        << Error::Protocol << 0 << B();
    QTest::newRow("malformed chunk size")
        << L { chunkedHead + "zz\r\nok\r\n0\r\n\r\n" } << false << Error::Protocol << 200 << B();
    // Five bytes are delivered before "!" turns up where CR is due, so a caller may hold data from
    // an answer that then fails.
    QTest::newRow("chunk longer than its size")
        << L { chunkedHead + "5\r\nhello!\r\n0\r\n\r\n" } << false << Error::Protocol << 200 << B("hello");
    // No pieces but a close: the server hangs up once the request head is in. On a fresh
    // connection this is Closed, not Stale.
    QTest::newRow("closed before the answer") << L {} << true << Error::Closed << 0 << B();
    QTest::newRow("closed inside the head") << L { ok200 + "Content-Le" } << true << Error::Closed << 0 << B();
    QTest::newRow("body cut short") << L { ok200 + "Content-Length: 10\r\n\r\nhalf" } << true << Error::Closed << 200
                                    << B("half");
    QTest::newRow("chunk cut short") << L { chunkedHead + "5\r\nhel" } << true << Error::Closed << 200 << B("hel");
    // The chunk is whole, but only the zero chunk ends such a body; a close does not, unlike in
    // "until close".
    QTest::newRow("closed before the last chunk")
        << L { chunkedHead + "5\r\nhello\r\n" } << true << Error::Closed << 200 << B("hello");
    // Neither pieces nor a close: the server keeps the connection open and silent until the stall
    // timeout ends the exchange.
    QTest::newRow("stall before the answer") << L {} << false << Error::Timeout << 0 << B();
    QTest::newRow("stall in the head") << L { ok200 + "Content-" } << false << Error::Timeout << 0 << B();
    QTest::newRow("stall in the body") << L { ok200 + "Content-Length: 10\r\n\r\nhalf" } << false << Error::Timeout
                                       << 200 << B("half");
}

void TestHttpConnection::answers()
{
    QFETCH(QByteArrayList, pieces);
    QFETCH(bool, close);
    QFETCH(Error, error);
    QFETCH(int, status);
    QFETCH(QByteArray, body);

    RawServer server;
    QVERIFY(server.listen());
    server.addAnswer(pieces, close);
    HttpConnection connection(server.url(QStringLiteral("/")));
    HttpGet get = getOf(server.url(QStringLiteral("/file.bin")));
    if (error == Error::Timeout)
        get.stallTimeoutMs = 200; // elsewhere long, so a slow machine never stalls a good answer
    Exchange exchange;
    connection.start(get, exchange.handler());

    QTRY_COMPARE(exchange.done, 1);
    QVERIFY2(exchange.error == error, describe(exchange).constData());
    // An interim head passed on by mistake would raise the count to 2.
    QCOMPARE(exchange.heads, status ? 1 : 0);
    QCOMPARE(exchange.status, status);
    QCOMPARE(exchange.body, body);
    // A connection whose exchange failed may have bytes of the old answer under way, so it must
    // not count as idle.
    if (error != Error::None)
        QVERIFY(!connection.isIdle());
}

// reused tells whether a second request may travel on the connection that carried the first
// answer.
void TestHttpConnection::keptConnection_data()
{
    QTest::addColumn<QByteArrayList>("first");
    QTest::addColumn<bool>("close");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("reused");

    using L = QByteArrayList;
    QTest::newRow("Content-Length") << L { ok200 + "Content-Length: 5\r\n\r\nhello" } << false << B("hello") << true;
    // The last blank line comes in a piece of its own. If the answer were taken as done before it,
    // two stray bytes would stand ahead of the next answer.
    QTest::newRow("chunked, split across writes")
        << L { chunkedHead + "3\r\nhel\r", "\n2\r\nlo\r\n0", "\r\n", "\r\n" } << false << B("hello") << true;
    QTest::newRow("204") << L { "HTTP/1.1 204 No Content\r\n\r\n" } << false << B() << true;
    // A 304 has no body whatever its length field says; waiting for those 100 bytes would stall.
    QTest::newRow("304 announces a length it does not send")
        << L { "HTTP/1.1 304 Not Modified\r\nContent-Length: 100\r\n\r\n" } << false << B() << true;
    QTest::newRow("1.0 keep-alive") << L {
        "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 5\r\n\r\nhello"
    } << false << B("hello") << true;
    QTest::newRow("Connection: close") << L { ok200 + "Connection: close\r\nContent-Length: 5\r\n\r\nhello" } << false
                                       << B("hello") << false;
    QTest::newRow("1.0 default") << L { "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello" } << false << B("hello")
                                 << false;
    QTest::newRow("until close") << L { ok200 + "\r\nhello" } << true << B("hello") << false;
    // A desynchronised server: whatever follows must never become the next answer.
    QTest::newRow("bytes after the answer")
        << L { ok200 + "Content-Length: 5\r\n\r\nhello" + ok200 + "Content-Length: 5\r\n\r\nsmugg" } << false
        << B("hello") << false;
}

void TestHttpConnection::keptConnection()
{
    QFETCH(QByteArrayList, first);
    QFETCH(bool, close);
    QFETCH(QByteArray, body);
    QFETCH(bool, reused);

    RawServer server;
    QVERIFY(server.listen());
    server.addAnswer(first, close);
    // Goes to whichever connection brings the second request, so the same script serves rows with
    // and without reuse.
    server.addAnswer({ ok200 + "Content-Length: 6\r\n\r\nsecond" });
    HttpSession session;

    HttpConnection* connection = session.acquire(server.url(QStringLiteral("/one?x=1")));
    Exchange one;
    connection->start(getOf(server.url(QStringLiteral("/one?x=1"))), one.handler());
    QTRY_COMPARE(one.done, 1);
    QVERIFY2(one.error == Error::None, describe(one).constData());
    QCOMPARE(one.body, body);
    // The test passes true in each row, also where the answer forbids reuse, so the client itself
    // has to find that out.
    session.release(connection, true);

    connection = session.acquire(server.url(QStringLiteral("/two")));
    Exchange two;
    connection->start(getOf(server.url(QStringLiteral("/two"))), two.handler());
    QTRY_COMPARE(two.done, 1);
    QVERIFY2(two.error == Error::None, describe(two).constData());
    QCOMPARE(two.body, B("second"));

    QCOMPARE(server.connectionCount(), reused ? 1 : 2);
    if (!reused)
        QTRY_VERIFY(!server.isOpen(0)); // the client closed what it does not keep
    // The port is not the default one for http, so the Host field must carry it.
    const QByteArray host = "Host: 127.0.0.1:" + QByteArray::number(server.port()) + "\r\n";
    QVERIFY(server.received(0).startsWith("GET /one?x=1 HTTP/1.1\r\n" + host));
    // Searches instead of comparing the start, because on a reused connection this request follows
    // the first one.
    QVERIFY(server.received(reused ? 0 : 1).contains("GET /two HTTP/1.1\r\n" + host));
    session.release(connection, true);
}

// noticed tells whether the event loop gets to show the client the close before the next request.
void TestHttpConnection::closedWhileIdle_data()
{
    QTest::addColumn<bool>("reset");
    QTest::addColumn<bool>("noticed");

    QTest::newRow("closed, request already on its way") << false << false;
    QTest::newRow("reset, request already on its way") << true << false;
    QTest::newRow("closed and noticed while idle") << false << true;
}

void TestHttpConnection::closedWhileIdle()
{
    QFETCH(bool, reset);
    QFETCH(bool, noticed);

    RawServer server;
    QVERIFY(server.listen());
    server.addAnswer({ ok200 + "Content-Length: 5\r\n\r\nfirst" });
    server.addAnswer({ ok200 + "Content-Length: 6\r\n\r\nsecond" });
    const QUrl url = server.url(QStringLiteral("/f.bin"));
    HttpSession session;

    HttpConnection* connection = session.acquire(url);
    Exchange one;
    connection->start(getOf(url), one.handler());
    QTRY_COMPARE(one.done, 1);
    QVERIFY2(one.error == Error::None, describe(one).constData());
    QVERIFY(connection->isIdle());
    session.release(connection, true);

    // The server's idle timeout.
    server.drop(0, reset);
    // Runs the event loop until the client has seen the close. In the other rows nothing runs it
    // between the drop and the next acquire, so the client still takes the dead connection for a
    // live one.
    if (noticed)
        QTRY_VERIFY(!connection->isIdle());

    connection = session.acquire(url);
    Exchange two;
    connection->start(getOf(url), two.handler());
    QTRY_COMPARE(two.done, 1);
    if (!noticed) {
        // Not known until the request went out: Stale tells the caller that
        // a GET may go again on a new connection.
        QVERIFY2(two.error == Error::Stale, describe(two).constData());
        QCOMPARE(two.heads, 0);
        // Given back with false, so the next acquire has to open a new connection; the count of 2
        // below checks it.
        session.release(connection, false);
        connection = session.acquire(url);
        // Reset in place before the retry: with done still 1 the wait below would pass at once.
        two = Exchange();
        connection->start(getOf(url), two.handler());
        QTRY_COMPARE(two.done, 1);
    }
    QVERIFY2(two.error == Error::None, describe(two).constData());
    QCOMPARE(two.body, B("second"));
    QCOMPARE(server.connectionCount(), 2);
    // The retried GET went out once on the new connection, not twice.
    QCOMPARE(server.received(1).count("GET /f.bin HTTP/1.1\r\n"), 1);
}

void TestHttpConnection::callbackEndsExchange_data()
{
    QTest::addColumn<bool>("refuseHead");
    QTest::addColumn<QByteArray>("body");

    QTest::newRow("head refused") << true << B();
    QTest::newRow("body refused") << false << B("hello");
}

void TestHttpConnection::callbackEndsExchange()
{
    QFETCH(bool, refuseHead);
    QFETCH(QByteArray, body);

    RawServer server;
    QVERIFY(server.listen());
    // Ten bytes announced, in two pieces: a refusal at "hello" comes while half the body is still
    // due, so the connection cannot be kept.
    server.addAnswer({ ok200 + "Content-Length: 10\r\n\r\nhello", "world" });
    HttpConnection connection(server.url(QStringLiteral("/")));
    Exchange exchange;
    exchange.refuseHead = refuseHead;
    exchange.refuseBody = !refuseHead;
    connection.start(getOf(server.url(QStringLiteral("/f.bin"))), exchange.handler());

    QTRY_COMPARE(exchange.heads, 1);
    QTRY_VERIFY(server.connectionCount() == 1 && !server.isOpen(0)); // the client hung up
    QCOMPARE(exchange.body, body);
    // Checked after the hang-up: a caller that ended the exchange itself gets no done call.
    QCOMPARE(exchange.done, 0);
    QVERIFY(!connection.isIdle());
}

void TestHttpConnection::unsafeRequestFieldNotSent_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("value");

    QTest::newRow("CR LF in value") << B("X-Note") << B("a\r\nX-Injected: 1");
    QTest::newRow("LF in value") << B("X-Note") << B("a\nX-Injected: 1");
    QTest::newRow("CR in value") << B("X-Note") << B("a\rb");
    // The explicit size keeps the NUL and the "b"; as a plain literal the value would end at "a".
    QTest::newRow("NUL in value") << B("X-Note") << B("a\0b", 3);
    QTest::newRow("CR LF in name") << B("X-Injected: 1\r\nX-Note") << B("a");
    // Sent as it stands, "X-Note: a: b" would be read as the field X-Note with the value "a: b".
    QTest::newRow("colon in name") << B("X-Note: a") << B("b");
}

void TestHttpConnection::unsafeRequestFieldNotSent()
{
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, value);

    RawServer server;
    QVERIFY(server.listen());
    // Scripted so that a request sent by mistake gets a good answer and fails the error check at
    // once, instead of running into a timeout.
    server.addAnswer({ ok200 + "Content-Length: 2\r\n\r\nok" });
    HttpConnection connection(server.url(QStringLiteral("/")));
    HttpGet get = getOf(server.url(QStringLiteral("/f.bin")));
    // A valid field stands ahead of the bad one: the whole request has to be refused, not just the
    // one field left out.
    get.headers = { { "Accept", "*/*" }, { name, value } };
    Exchange exchange;
    connection.start(get, exchange.handler());

    QTRY_COMPARE(exchange.done, 1);
    QVERIFY2(exchange.error == Error::Protocol, describe(exchange).constData());
    QCOMPARE(exchange.heads, 0);
    // The connection opens before the request is built; not one byte of it may leave.
    QTRY_VERIFY(server.connectionCount() == 1 && !server.isOpen(0));
    QCOMPARE(server.received(0), B());
}

// Sockets and timers need the event loop of a core application, but no GUI.
QTEST_GUILESS_MAIN(TestHttpConnection)
#include "tst_httpconnection.moc"
