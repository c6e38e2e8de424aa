/*
 * Runs real transfers through TransferEngine against local servers and checks what comes back. A
 * scripted HTTP server plays the awkward answers, nginx covers ranges, TLS and HTTP/2, and a
 * CONNECT proxy records its tunnels. The data methods build an answer or server options; the
 * matching test installs them, starts the transfer, then compares the result, the error text and
 * often the number of requests the server saw. Download tests also look into the target folder, so
 * a leftover temporary file fails them. The nginx tests depend on initTestCase, which writes the
 * document they serve.
 */
#include "net/transferengine.h"
#include "tests/support/connectproxy.h"
#include "tests/support/nginxserver.h"
#include "tests/support/scriptedhttpserver.h"
#include "tests/support/testca.h"
#include "tests/support/testdata.h"
#include "tests/support/testfiles.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

// addColumn and QFETCH handle their values through Qt's meta-type system, so custom column types
// have to be declared here, ahead of their first use.
Q_DECLARE_METATYPE(ScriptedResponse)
Q_DECLARE_METATYPE(QVector<ScriptedResponse>)
Q_DECLARE_METATYPE(DocumentResult::Status)

namespace {

// The default cap of 1 MiB is smaller than doc.bin, so tests that fetch that file whole pass 2
// MiB.
DocumentRequest document(const QUrl& url, qint64 maxBytes = 1024 * 1024)
{
    DocumentRequest request;
    request.url = url;
    request.maxBytes = maxBytes;
    // A silent server ends a fetch after a second; tests about other limits overwrite this value.
    request.limits.stallTimeoutMs = 1000;
    return request;
}

// Everything in the folder, hidden entries too: a temporary file left behind shows up here.
QStringList entries(const QString& dir)
{
    // Sorting by name gives a fixed order, so callers can compare the whole list with one expected
    // list.
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// Sets an environment variable for one scope.
class ScopedVariable final {
public:
    // Keeps the pointer, not a copy of the text, so the name must outlive the object; string
    // literals do.
    ScopedVariable(const char* name, const QByteArray& value)
        : m_name(name)
    {
        qputenv(name, value);
    }
    // Leaves the variable unset, whatever it held before the scope began.
    ~ScopedVariable() { qunsetenv(m_name); }

private:
    const char* m_name;
};

} // namespace

// Each test makes its own engine and server, so kept connections and request counts do not carry
// over from one test or row to the next. What they share is the folder and content below, filled
// once and then just read.
class TestTransferEngine final : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();

    void documents_data();
    void documents();
    void ranges_data();
    void ranges();
    void rangeFromAnotherServer_data();
    void rangeFromAnotherServer();
    void redirects_data();
    void redirects();
    void trust_data();
    void trust();
    void http2FiveAtOnceOnOneConnection();
    void proxyFromEnvironment();
    void cancelledTransferIsNeverReported();
    void totalTimeout_data();
    void totalTimeout();
    void trickleBoundedBySize();
    void digestCheckedBeforeTheFileAppears_data();
    void digestCheckedBeforeTheFileAppears();
    void lowSpeed_data();
    void lowSpeed();
    void keptConnectionWithStrayBytes_data();
    void keptConnectionWithStrayBytes();

private:
    // Created in initTestCase; QTemporaryDir removes the folder when it is destroyed, so it has to
    // live as long as the tests that serve from it.
    std::unique_ptr<QTemporaryDir> m_www;
    // The exact bytes of doc.bin, against which the downloads from nginx are compared.
    QByteArray m_content;
};

void TestTransferEngine::initTestCase()
{
    // A failed check in initTestCase makes Qt Test skip the test functions, so missing trust or a
    // missing document shows up once, here.
    QVERIFY2(TestCa::trustInProcess(), qPrintable(TestCa::errorText()));
    m_www.reset(new QTemporaryDir);
    QVERIFY(m_www->isValid());
    // 1048583 bytes. ranges_data writes the same size out again for its limits, so the two must
    // change together.
    m_content = pattern(1024 * 1024 + 7);
    QVERIFY(writeFile(m_www->filePath(QStringLiteral("doc.bin")), m_content));
}

void TestTransferEngine::documents_data()
{
    QTest::addColumn<ScriptedResponse>("response");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("error");
    // The explicit length keeps the zero bytes, at which a plain C string would end.
    const QByteArray deflated("\x78\x9c\x03\x00\x00\x00\x00\x01", 8);
    ScriptedResponse compressed = ScriptedResponse::ok(deflated);
    compressed.header("Content-Encoding", "deflate");
    ScriptedResponse endless = ScriptedResponse::ok("abc");
    endless.endlessBody = true;
    ScriptedResponse cut = ScriptedResponse::ok(pattern(5000));
    cut.resetAfterBytes = 100;
    // The values alone come to 80000 bytes, spread over 2000 short lines. The single long line
    // further down breaks a different limit and is reported with a different text.
    ScriptedResponse bulkyHead = ScriptedResponse::ok("x");
    for (int i = 0; i < 2000; ++i)
        bulkyHead.header("X-Filler-" + QByteArray::number(i), QByteArray(40, 'f'));
    ScriptedResponse longLine = ScriptedResponse::ok("x");
    longLine.header("X-Filler", QByteArray(150 * 1024, 'f'));
    ScriptedResponse switched = ScriptedResponse::ok("x");
    switched.status = 101;
    // With the connection held open, the error has to come from the status 101 itself and not from
    // the connection closing.
    switched.holdOpen = true;
    QTest::newRow("200") << ScriptedResponse::ok("manifest") << true << QByteArray("manifest") << "";
    // The request asks for identity, yet the answer is marked deflate: the body must arrive
    // undecoded, byte for byte as sent.
    QTest::newRow("sent compressed anyway: the bytes as sent") << compressed << true << deflated << "";
    QTest::newRow("404") << ScriptedResponse::error(404) << false << QByteArray() << "HTTP 404";
    // One byte above the cap of 1000 that documents() sets; the two numbers belong together.
    QTest::newRow("announced over the cap")
        << ScriptedResponse::ok(pattern(1001)) << false << QByteArray() << "more than 1000 bytes";
    // No length can be judged beforehand here, so the cap has to stop the transfer while the body
    // is still coming.
    QTest::newRow("endless body") << endless << false << QByteArray() << "more than 1000 bytes";
    QTest::newRow("cut short every time") << cut << false << QByteArray() << "";
    QTest::newRow("head too large") << bulkyHead << false << QByteArray() << "header too large";
    QTest::newRow("header line of 150 KiB") << longLine << false << QByteArray() << "the answer's head broke a limit";
    QTest::newRow("unasked 101, connection kept")
        << switched << false << QByteArray() << "switched protocols (HTTP 101) unasked";
}

void TestTransferEngine::documents()
{
    QFETCH(ScriptedResponse, response);
    QFETCH(bool, ok);
    QFETCH(QByteArray, body);
    QFETCH(QString, error);
    ScriptedHttpServer server;
    QVERIFY(server.start());
    server.setRoute(QStringLiteral("/d"), response);
    TransferEngine engine;
    DocumentRequest request = document(server.url(QStringLiteral("/d")), 1000);
    request.limits.stallTimeoutMs = 10000; // a slow build of the scripted answer is no stall
    request.limits.totalTimeoutMs = 20000; // a hang shows as this, not as the awaited error
    const DocumentResult result = engine.fetchAndWait(request);
    QCOMPARE(result.ok(), ok);
    QCOMPARE(result.body, body);
    QVERIFY2(result.errorText.contains(error), qPrintable(result.errorText));
    // Checked for each row, since the size cap and the raw body rest on the server being asked not
    // to compress.
    QCOMPARE(server.requests().first().header("accept-encoding"), QByteArray("identity"));
}

void TestTransferEngine::ranges_data()
{
    QTest::addColumn<qint64>("from");
    QTest::addColumn<qint64>("to");
    QTest::addColumn<QByteArray>("ifRange"); // "etag", "last-modified", "stale" or empty
    QTest::addColumn<DocumentResult::Status>("status");
    QTest::addColumn<int>("httpStatus");
    QTest::addColumn<qint64>("last"); // of the range served
    // Must equal the size of the content made in initTestCase; the rows near the end of the file
    // are derived from it.
    const qint64 size = 1024 * 1024 + 7;
    using S = DocumentResult::Status;
    // Both bounds are inclusive, as in HTTP: 65536 to 131071 is 131071 - 65536 + 1 = 65536 bytes.
    QTest::newRow("block, ETag") << qint64(65536) << qint64(131071) << QByteArray("etag") << S::Ok << 206
                                 << qint64(131071);
    QTest::newRow("block, Last-Modified")
        << qint64(0) << qint64(99) << QByteArray("last-modified") << S::Ok << 206 << qint64(99);
    QTest::newRow("no If-Range") << qint64(10) << qint64(19) << QByteArray() << S::Ok << 206 << qint64(19);
    // A rangeTo of -1 means up to the end. From 1048576 the last byte is 1048582, so seven bytes
    // come back.
    QTest::newRow("to the end") << size - 7 << qint64(-1) << QByteArray("etag") << S::Ok << 206 << size - 1;
    // A range reaching past the end is cut to the last byte by the server and still counts as
    // served, so callers must read contentRange to learn what they got.
    QTest::newRow("past the end, shortened")
        << size - 7 << size + 100 << QByteArray("etag") << S::Ok << 206 << size - 1;
    // When If-Range does not match, the server answers 200 with the whole file. That is a status
    // of its own, not a failure, so a caller can tell a changed file from a broken transfer.
    QTest::newRow("file changed: whole file offered")
        << qint64(0) << qint64(99) << QByteArray("stale") << S::RangeNotServed << 200 << qint64(-1);
    QTest::newRow("beyond the file") << size + 10 << size + 20 << QByteArray("etag") << S::RangeNotServed << 416
                                     << qint64(-1);
}

void TestTransferEngine::ranges()
{
    QFETCH(qint64, from);
    QFETCH(qint64, to);
    QFETCH(QByteArray, ifRange);
    QFETCH(DocumentResult::Status, status);
    QFETCH(int, httpStatus);
    QFETCH(qint64, last);
    NginxServer nginx(m_www->path());
    VENDRAMORIA_START_NGINX(nginx);
    TransferEngine engine;
    const QUrl url = nginx.url(QStringLiteral("/doc.bin"));
    // Fetched whole first, because the range request needs the ETag and Last-Modified exactly as
    // this server writes them.
    const DocumentResult whole = engine.fetchAndWait(document(url, 2 * 1024 * 1024));
    QVERIFY2(whole.ok(), qPrintable(whole.errorText));
    QCOMPARE(whole.body, m_content);

    // This cap is 7 bytes less than the whole file. In the stale row the 200 must therefore be
    // recognised as a range not served before its size counts as an error.
    DocumentRequest request = document(url, 1024 * 1024);
    request.rangeFrom = from;
    request.rangeTo = to;
    if (ifRange == "etag")
        request.ifRange = whole.etag;
    else if (ifRange == "last-modified")
        request.ifRange = whole.lastModified;
    else if (ifRange == "stale")
        request.ifRange = "\"not-the-etag\"";
    const DocumentResult result = engine.fetchAndWait(request);
    QCOMPARE(result.status, status);
    QCOMPARE(result.httpStatus, httpStatus);
    if (status == DocumentResult::Status::Ok) {
        QCOMPARE(result.contentRange.first, from);
        QCOMPARE(result.contentRange.last, last);
        QCOMPARE(result.contentRange.total, qint64(m_content.size()));
        // Inclusive bounds need the + 1: for 10 to 19 it is 19 - 10 + 1 = 10 bytes.
        QCOMPARE(result.body, m_content.mid(int(from), int(last - from + 1)));
    } else {
        // The server does send a body with its 200, but it must not reach the caller, who could
        // take it for the block asked for.
        QVERIFY(result.body.isEmpty());
    }
}

void TestTransferEngine::rangeFromAnotherServer_data()
{
    QTest::addColumn<ScriptedResponse>("response");
    QTest::addColumn<DocumentResult::Status>("status");
    const QByteArray body = pattern(100);
    // Ten bytes, as many as the range 20-29 that the test asks for, so the length cannot give the
    // mix-up away; Content-Range has to.
    ScriptedResponse otherRange(ScriptedResponse::ok(body.mid(0, 10)));
    otherRange.status = 206;
    otherRange.honourRange = false;
    otherRange.header("Content-Range", "bytes 0-9/100");
    // Copied after the status was set, so it stays a 206 and merely loses the header that says
    // which bytes it carries.
    ScriptedResponse noRange = otherRange;
    noRange.headers.clear();
    ScriptedResponse ignored = ScriptedResponse::ok(body);
    ignored.honourRange = false;
    QTest::newRow("honoured") << ScriptedResponse::ok(body) << DocumentResult::Status::Ok;
    // A 206 alone proves nothing: its Content-Range must match the request, or the bytes would be
    // put in the wrong place.
    QTest::newRow("another range") << otherRange << DocumentResult::Status::RangeNotServed;
    QTest::newRow("206 without Content-Range") << noRange << DocumentResult::Status::RangeNotServed;
    QTest::newRow("range ignored") << ignored << DocumentResult::Status::RangeNotServed;
    // An error status is Failed, unlike the rows above, where the server has the file but did not
    // give the range.
    QTest::newRow("server error") << ScriptedResponse::error(404) << DocumentResult::Status::Failed;
}

void TestTransferEngine::rangeFromAnotherServer()
{
    QFETCH(ScriptedResponse, response);
    QFETCH(DocumentResult::Status, status);
    ScriptedHttpServer server;
    QVERIFY(server.start());
    server.setRoute(QStringLiteral("/b"), response);
    TransferEngine engine;
    DocumentRequest request = document(server.url(QStringLiteral("/b")));
    request.rangeFrom = 20;
    request.rangeTo = 29;
    request.ifRange = "\"v1\"";
    const DocumentResult result = engine.fetchAndWait(request);
    QCOMPARE(result.status, status);
    if (status == DocumentResult::Status::Ok)
        QCOMPARE(result.body, pattern(100).mid(20, 10));
    // Looked at in each row: whatever the server answers, the request must carry the range and the
    // validator unchanged, quotes included.
    const RecordedRequest sent = server.requests().first();
    QCOMPARE(sent.header("range"), QByteArray("bytes=20-29"));
    QCOMPARE(sent.header("if-range"), QByteArray("\"v1\""));
}

void TestTransferEngine::redirects_data()
{
    QTest::addColumn<int>("hops"); // redirects before the document
    QTest::addColumn<bool>("toHttp"); // the last one leads to plain HTTP
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("error");
    // Five redirects are the most that is followed. With 5 hops, /hop0 to /hop4 redirect and /hop5
    // holds the document; the next row adds one more and fails.
    QTest::newRow("five") << 5 << false << true << "";
    QTest::newRow("six") << 6 << false << false << "too many redirects";
    QTest::newRow("HTTPS to HTTP") << 1 << true << false << "refused";
}

void TestTransferEngine::redirects()
{
    QFETCH(int, hops);
    QFETCH(bool, toHttp);
    QFETCH(bool, ok);
    QFETCH(QString, error);
    ScriptedHttpServer tls;
    ScriptedHttpServer::Options options;
    options.tls = true;
    QVERIFY(tls.start(options));
    ScriptedHttpServer plain;
    QVERIFY(plain.start());
    // The plain server has a good answer ready, so a downgrade that was followed would show as a
    // request there instead of a connection error.
    plain.setRoute(QStringLiteral("/hop%1").arg(hops), ScriptedResponse::ok("plain"));
    for (int i = 0; i < hops; ++i) {
        const QString next = QStringLiteral("/hop%1").arg(i + 1);
        // Just the last hop can lead to plain HTTP. With one hop, /hop0 on the TLS server points
        // straight at /hop1 on the plain one.
        const QUrl target = toHttp && i == hops - 1 ? plain.url(next) : tls.url(next);
        tls.setRoute(QStringLiteral("/hop%1").arg(i), ScriptedResponse::redirect(target.toEncoded()));
    }
    tls.setRoute(QStringLiteral("/hop%1").arg(hops), ScriptedResponse::ok("document"));
    TransferEngine engine;
    DocumentRequest request = document(tls.url(QStringLiteral("/hop0")));
    request.followRedirects = true;
    const DocumentResult result = engine.fetchAndWait(request);
    QCOMPARE(result.ok(), ok);
    QVERIFY2(result.errorText.contains(error), qPrintable(result.errorText));
    if (ok)
        QCOMPARE(result.body, QByteArray("document"));
    // Holds for each row. In the HTTPS to HTTP row it shows that the redirect is refused before
    // any request goes out unencrypted.
    QCOMPARE(plain.totalRequestCount(), 0);
}

void TestTransferEngine::trust_data()
{
    QTest::addColumn<QByteArray>("listenAddress");
    QTest::addColumn<QByteArray>("tlsProtocols");
    QTest::addColumn<bool>("trustTestCa");
    QTest::addColumn<bool>("ok");
    QTest::newRow("name in the certificate")
        << QByteArray("127.0.0.1") << QByteArray("TLSv1.2 TLSv1.3") << true << true;
    QTest::newRow("TLS 1.2 only") << QByteArray("127.0.0.1") << QByteArray("TLSv1.2") << true << true;
    // The authority is trusted and the server reachable, so the address missing from the
    // certificate is what has to stop the transfer.
    QTest::newRow("address not in the certificate")
        << QByteArray("127.0.0.2") << QByteArray("TLSv1.2 TLSv1.3") << true << false;
    // Same server as in the first row; the trust setting alone makes the difference.
    QTest::newRow("authority not trusted")
        << QByteArray("127.0.0.1") << QByteArray("TLSv1.2 TLSv1.3") << false << false;
    // The server offers nothing from TLS 1.2 up, and the transfer must fail rather than settle for
    // an older protocol.
    QTest::newRow("TLS 1.1 and older only") << QByteArray("127.0.0.1") << QByteArray("TLSv1 TLSv1.1") << true << false;
}

void TestTransferEngine::trust()
{
    QFETCH(QByteArray, listenAddress);
    QFETCH(QByteArray, tlsProtocols);
    QFETCH(bool, trustTestCa);
    QFETCH(bool, ok);
    NginxServer::Options options;
    options.listenAddress = listenAddress;
    options.tlsProtocols = tlsProtocols;
    NginxServer nginx(m_www->path(), options);
    VENDRAMORIA_START_NGINX(nginx);
    TransferEngine::Settings settings; // no CA file: the system's trust, which knows nothing of the test CA
    // The one thing that makes the test certificate acceptable here; without it the fetch has to
    // fail.
    if (trustTestCa)
        settings.caFile = TestCa::caPemPath();
    TransferEngine engine(settings);
    const DocumentResult result = engine.fetchAndWait(document(nginx.url(QStringLiteral("/doc.bin")), 2 << 20));
    QVERIFY2(result.ok() == ok, qPrintable(result.errorText));
    if (ok)
        QCOMPARE(result.body, m_content);
}

// Five files at once from a server that offers HTTP/2: all on one
// connection, as streams side by side.
void TestTransferEngine::http2FiveAtOnceOnOneConnection()
{
    NginxServer::Options options;
    options.http2 = true;
    options.limitRateBytesPerSecond = 2 * 1024 * 1024; // half a second each, so they overlap
    NginxServer nginx(m_www->path(), options);
    VENDRAMORIA_START_NGINX(nginx);
    QTemporaryDir target;
    TransferEngine engine;
    QObject context;
    QVector<DownloadResult> results;
    for (int i = 0; i < 5; ++i) {
        DownloadRequest request;
        // The query makes five different URLs, while nginx serves the same static file for each.
        request.url = nginx.url(QStringLiteral("/doc.bin?copy=%1").arg(i));
        request.targetPath = target.filePath(QStringLiteral("copy%1.bin").arg(i));
        request.expectedSize = m_content.size();
        // Started without waiting, so the five run side by side. Their results are appended while
        // the check below spins the event loop, in the order the transfers end, so the files are
        // compared by name later.
        engine.download(request, &context, [&results](const DownloadResult& result) { results.append(result); });
    }
    QTRY_COMPARE_WITH_TIMEOUT(results.size(), 5, 60000);
    for (const DownloadResult& result : qAsConst(results)) {
        QVERIFY2(result.ok(), qPrintable(result.errorText));
        QCOMPARE(result.httpVersion, 20);
    }
    for (int i = 0; i < 5; ++i)
        QCOMPARE(readFileOrMissing(target.filePath(QStringLiteral("copy%1.bin").arg(i))), m_content);
    // nginx logs a request once it is finished, which can be after the client has its last byte,
    // so the log is polled.
    QTRY_COMPARE(nginx.accessLog().size(), 5);
    QSet<qint64> connections;
    for (const NginxLogEntry& entry : nginx.accessLog()) {
        QCOMPARE(entry.protocol, QByteArray("HTTP/2.0"));
        connections.insert(entry.connection);
    }
    // The log gives a connection number for each request; five entries with one distinct number
    // mean one shared connection.
    QCOMPARE(connections.size(), 1);
}

void TestTransferEngine::proxyFromEnvironment()
{
    NginxServer nginx(m_www->path());
    VENDRAMORIA_START_NGINX(nginx);
    ConnectProxy proxy;
    QVERIFY(proxy.start());
    // Set before the engine is built and kept until the function ends, so it is still in force for
    // the second engine.
    const ScopedVariable httpsProxy("https_proxy", proxy.url().toLatin1());
    const QUrl url = nginx.url(QStringLiteral("/doc.bin"));
    {
        // The inner scope ends this engine before no_proxy is set, so the next one cannot reuse a
        // connection that already runs through the proxy.
        TransferEngine engine;
        const DocumentResult result = engine.fetchAndWait(document(url, 2 << 20));
        QVERIFY2(result.ok(), qPrintable(result.errorText));
        QCOMPARE(result.body, m_content);
        QCOMPARE(proxy.tunnels(), QStringList { QStringLiteral("localhost:%1").arg(nginx.port()) });
    }
    const ScopedVariable noProxy("no_proxy", "localhost");
    TransferEngine engine;
    const DocumentResult direct = engine.fetchAndWait(document(url, 2 << 20));
    QVERIFY2(direct.ok(), qPrintable(direct.errorText));
    // Still the one tunnel of the first engine: no_proxy wins for localhost although https_proxy
    // remains set.
    QCOMPARE(proxy.tunnels().size(), 1);
}

void TestTransferEngine::cancelledTransferIsNeverReported()
{
    ScriptedHttpServer server;
    QVERIFY(server.start());
    ScriptedResponse slow = ScriptedResponse::ok("late");
    // The delay leaves time to cancel between the request's arrival and its answer.
    slow.delayMs = 300;
    server.setRoute(QStringLiteral("/slow"), slow);
    QTemporaryDir target;
    TransferEngine engine;
    QObject context;
    int reports = 0;
    DownloadRequest request;
    request.url = server.url(QStringLiteral("/slow"));
    request.targetPath = target.filePath(QStringLiteral("slow.bin"));
    const quint64 id = engine.download(request, &context, [&reports](const DownloadResult&) { ++reports; });
    // Waits until the request has reached the server, so the cancel hits a running transfer and
    // not one that is still queued.
    QTRY_COMPARE(server.requestCount(QStringLiteral("/slow")), 1);
    engine.cancel(id);
    // Well past the 300 ms at which the answer would come, so a report that slipped through would
    // be counted by now.
    QTest::qWait(800);
    QCOMPARE(reports, 0);
    // Polled, because the temporary file may go a little after cancel has returned.
    QTRY_VERIFY(QDir(target.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());
}

void TestTransferEngine::totalTimeout_data()
{
    QTest::addColumn<ScriptedResponse>("response");
    QTest::addColumn<bool>("tls"); // HTTPS to a server that speaks plain HTTP: the handshake never ends
    QTest::addColumn<bool>("file");
    QTest::addColumn<QString>("error");
    ScriptedResponse silent = ScriptedResponse::ok("x");
    silent.noResponse = true;
    ScriptedResponse late = ScriptedResponse::ok("x");
    late.delayMs = 20000;
    ScriptedResponse trickle = ScriptedResponse::ok(pattern(5000));
    trickle.trickleMs = 20;
    ScriptedResponse endless = ScriptedResponse::ok("abc");
    endless.endlessBody = true;
    const ScriptedResponse busy = ScriptedResponse::error(503, "1");
    // Each way of holding a transfer up runs once as a document and once as a file, since both
    // have to keep the deadline.
    for (const bool file : { false, true }) {
        const char* kind = file ? "file" : "document";
        QTest::addRow("%s: never answers", kind) << silent << false << file << "no complete answer within 1.5 s";
        QTest::addRow("%s: handshake never ends", kind) << silent << true << file << "no complete answer within 1.5 s";
        QTest::addRow("%s: head late", kind) << late << false << file << "no complete answer within 1.5 s";
        QTest::addRow("%s: body trickled", kind) << trickle << false << file << "no complete answer within 1.5 s";
        // The text must also name the last answer, so that a deadline reached during retries still
        // tells what went wrong.
        QTest::addRow("%s: busy, retried", kind)
            << busy << false << file << "no complete answer within 1.5 s (last: HTTP 503";
    }
    // For files alone, as a document without end is stopped by its size cap; see documents_data.
    QTest::newRow("file: endless body") << endless << false << true << "no complete answer within 1.5 s";
}

// However the server holds a fetch up, it ends by its deadline, retries and
// pauses included; a file leaves nothing behind.
void TestTransferEngine::totalTimeout()
{
    QFETCH(ScriptedResponse, response);
    QFETCH(bool, tls);
    QFETCH(bool, file);
    QFETCH(QString, error);
    ScriptedHttpServer server;
    QVERIFY(server.start());
    server.setRoute(QStringLiteral("/t"), response);
    QUrl url = server.url(QStringLiteral("/t"));
    // Changes the scheme but keeps the port, so the client opens a TLS handshake with a server
    // that speaks plain HTTP.
    if (tls)
        url.setScheme(QStringLiteral("https"));
    TransferLimits limits;
    limits.totalTimeoutMs = 1500;
    // Stall and speed limits are moved out of the way, so the total of 1.5 s is the one that can
    // end the transfer.
    limits.stallTimeoutMs = 60000;
    limits.minBytesPerSecond = 0;
    QTemporaryDir target;
    TransferEngine engine;
    QElapsedTimer clock;
    clock.start();
    QString errorText;
    if (file) {
        DownloadRequest request;
        request.url = url;
        request.targetPath = target.filePath(QStringLiteral("f.bin"));
        request.limits = limits;
        // The target exists beforehand: a failed download must leave the old file untouched and
        // put nothing beside it.
        QVERIFY(writeFile(request.targetPath, "old"));
        const DownloadResult result = engine.downloadAndWait(request);
        QVERIFY(!result.ok());
        errorText = result.errorText;
        QCOMPARE(readFileOrMissing(request.targetPath), QByteArray("old"));
        QCOMPARE(entries(target.path()), QStringList { QStringLiteral("f.bin") });
    } else {
        // A cap of 1 GiB, so that size does not end the fetch ahead of the deadline.
        DocumentRequest request = document(url, 1 << 30);
        request.limits = limits;
        const DocumentResult result = engine.fetchAndWait(request);
        QVERIFY(!result.ok());
        errorText = result.errorText;
    }
    const qint64 elapsed = clock.elapsed();
    QVERIFY2(errorText.contains(error), qPrintable(errorText));
    // The deadline is 1.5 s; the wider bound leaves room for a busy machine, yet would catch a
    // wait for the 20 s answer.
    QVERIFY2(elapsed < 4000, qPrintable(QStringLiteral("ended after %1 ms").arg(elapsed)));
}

// A server that trickles just above the low-speed rule still ends within the
// time the file's size allows at the floor pace; what came stays for the next run.
void TestTransferEngine::trickleBoundedBySize()
{
    const QByteArray body = pattern(4000, 8);
    ScriptedResponse trickle = ScriptedResponse::ok(body).header("ETag", "\"t\"");
    trickle.trickleMs = 100;
    trickle.trickleBytes = 20; // 200 bytes/s: 20 s for the whole file
    ScriptedHttpServer server;
    QVERIFY(server.start());
    server.setRoute(QStringLiteral("/t"), trickle);
    QTemporaryDir target;
    DownloadRequest request;
    request.url = server.url(QStringLiteral("/t"));
    request.targetPath = target.filePath(QStringLiteral("t.bin"));
    request.expectedSize = body.size();
    // Resuming is what makes the part file stay after the failure; in totalTimeout, without it,
    // the folder must hold nothing new.
    request.resume = true;
    // The trickle gives 200 bytes in each window of 1 s, twice this minimum, and its gaps of 100
    // ms are far below the stall limit. Neither rule can end the transfer, which leaves the limit
    // derived from the size.
    request.limits.minBytesPerSecond = 100;
    request.limits.lowSpeedWindowMs = 1000;
    request.limits.stallTimeoutMs = 1500;
    request.limits.floorBytesPerSecond = 4000; // 1 s for the file
    // Added to the time for the size: 4000 bytes at 4000 bytes/s is 1 s, plus 1 s here, gives the
    // 2 s named in the error.
    request.limits.sizeSlackMs = 1000;
    TransferEngine engine;
    QElapsedTimer clock;
    clock.start();
    const DownloadResult result = engine.downloadAndWait(request);
    const qint64 elapsed = clock.elapsed();
    QVERIFY(!result.ok());
    QCOMPARE(
        result.errorText, QStringLiteral("no complete answer within 2 s, the time its size allows at 4000 bytes/s"));
    QVERIFY2(elapsed < 8000, qPrintable(QStringLiteral("ended after %1 ms").arg(elapsed)));
    // Running out of the allowed time is final; a retry would show as a second request.
    QCOMPARE(server.requestCount(QStringLiteral("/t")), 1);
    QVERIFY(result.bytes > 0 && result.bytes < body.size());
    // The part file holds exactly the bytes the result reports, so a later run can go on from that
    // offset.
    QCOMPARE(QFileInfo(target.filePath(QStringLiteral(".t.bin.part"))).size(), result.bytes);
    QVERIFY(!QFile::exists(request.targetPath));
}

void TestTransferEngine::digestCheckedBeforeTheFileAppears_data()
{
    QTest::addColumn<QByteArray>("expectedSha1");
    QTest::addColumn<QString>("verdict"); // what the check says; empty: accepted
    QTest::addColumn<bool>("asked");
    QTest::addColumn<QString>("error");
    // Must use the same pattern arguments as the body in the test, or the accepted row fails on
    // its digest.
    const QByteArray sha1 = sha1Hex(pattern(70000, 3));
    QTest::newRow("accepted") << sha1 << "" << true << "";
    QTest::newRow("refused") << sha1 << "bad signature" << true << "bad signature";
    // The verdict would refuse too, but the error has to be the SHA-1 one: the expected digest is
    // compared first, and the callback is not called for wrong content.
    QTest::newRow("other content: never asked") << sha1Hex("other") << "bad signature" << false << "SHA-1 mismatch";
}

void TestTransferEngine::digestCheckedBeforeTheFileAppears()
{
    QFETCH(QByteArray, expectedSha1);
    QFETCH(QString, verdict);
    QFETCH(bool, asked);
    QFETCH(QString, error);
    const QByteArray body = pattern(70000, 3);
    ScriptedHttpServer server;
    QVERIFY(server.start());
    server.setRoute(QStringLiteral("/f.exe"), ScriptedResponse::ok(body));
    QTemporaryDir target;
    DownloadRequest request;
    request.url = server.url(QStringLiteral("/f.exe"));
    request.targetPath = target.filePath(QStringLiteral("f.exe"));
    request.expectedDigest = ExpectedDigest::sha1(expectedSha1);
    request.blake2b512 = true;
    QByteArray seen;
    QString targetWhenAsked;
    // Stands in for a signature check. It records the digest and what the target holds at that
    // moment; a text returned from here refuses the file. The path and verdict are copied, while
    // the two records are written through references.
    request.checkDigest = [&seen, &targetWhenAsked, path = request.targetPath, verdict](const QByteArray& digest) {
        seen = digest;
        targetWhenAsked = QString::fromLatin1(readFileOrMissing(path));
        return verdict;
    };
    // Gives the callback something to find: reading "old" there proves that the new file had not
    // yet replaced it.
    QVERIFY(writeFile(request.targetPath, "old"));
    TransferEngine engine;
    const DownloadResult result = engine.downloadAndWait(request);
    QCOMPARE(result.ok(), error.isEmpty());
    QVERIFY2(result.errorText.contains(error), qPrintable(result.errorText));
    // A refused or mismatching file is not fetched again.
    QCOMPARE(server.requestCount(QStringLiteral("/f.exe")), 1);
    // BLAKE2b-512 gives 512 bits, which is 64 raw bytes; nothing recorded means the callback did
    // not run.
    QCOMPARE(seen.size(), asked ? 64 : 0);
    if (asked)
        QCOMPARE(targetWhenAsked, QStringLiteral("old"));
    if (result.ok())
        QCOMPARE(result.blake2b512, seen);
    QCOMPARE(readFileOrMissing(request.targetPath), result.ok() ? body : QByteArray("old"));
    QCOMPARE(entries(target.path()), QStringList { QStringLiteral("f.exe") });
}

void TestTransferEngine::lowSpeed_data()
{
    QTest::addColumn<QVector<ScriptedResponse>>("responses");
    QTest::addColumn<bool>("file");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("requests");
    QTest::addColumn<QString>("error");
    const QByteArray body = pattern(8000, 6);
    // 875 bytes/s in bursts: every burst alone beats 1024 bytes/s, no whole window does.
    ScriptedResponse bursts = ScriptedResponse::ok(body);
    bursts.trickleMs = 800;
    bursts.trickleBytes = 700;
    ScriptedResponse fastBursts = ScriptedResponse::ok(body);
    // 2000 bytes every 300 ms is more than 6000 bytes/s, so the pauses between bursts must not
    // count as too slow.
    fastBursts.trickleMs = 300;
    fastBursts.trickleBytes = 2000;
    ScriptedResponse trickle = ScriptedResponse::ok(body);
    trickle.trickleMs = 20;
    ScriptedResponse stall = ScriptedResponse::ok(body);
    // Silence after 10 bytes must be reported as a stall, with its own text, even though the speed
    // window of 1 s is shorter than the stall limit of 1.5 s.
    stall.stallAfterBytes = 10;
    const ScriptedResponse good = ScriptedResponse::ok(body);
    using V = QVector<ScriptedResponse>;
    for (const bool file : { false, true }) {
        const char* kind = file ? "file" : "document";
        // The single answer serves both attempts, so the second is too slow as well and the
        // transfer fails after two requests.
        QTest::addRow("%s: bursts below the rate", kind) << V { bursts } << file << false << 2 << "slower than 1024";
        // Answers are handed out in order, one per request: the slow one is given up and the
        // second attempt succeeds.
        QTest::addRow("%s: bursts below the rate, then good", kind) << V { bursts, good } << file << true << 2 << "";
        QTest::addRow("%s: bursts above the rate", kind) << V { fastBursts } << file << true << 1 << "";
        QTest::addRow("%s: steady trickle", kind) << V { trickle } << file << false << 2 << "slower than 1024";
        QTest::addRow("%s: stall", kind) << V { stall } << file << false << 2 << "no data for";
    }
}

// The average over any whole window counts: bursts now and then do not
// reset it. Too slow is transient, like a stall.
void TestTransferEngine::lowSpeed()
{
    QFETCH(QVector<ScriptedResponse>, responses);
    QFETCH(bool, file);
    QFETCH(bool, ok);
    QFETCH(int, requests);
    QFETCH(QString, error);
    ScriptedHttpServer server;
    QVERIFY(server.start());
    server.setRoute(QStringLiteral("/s"), responses);
    TransferLimits limits;
    // Ties in with the request counts in the rows: a transient failure gets one more attempt, and
    // success on the first stays at one request.
    limits.maxAttempts = 2;
    limits.minBytesPerSecond = 1024;
    limits.lowSpeedWindowMs = 1000;
    limits.stallTimeoutMs = 1500;
    TransferEngine engine;
    QTemporaryDir target;
    QString errorText;
    bool done = false;
    if (file) {
        DownloadRequest request;
        request.url = server.url(QStringLiteral("/s"));
        request.targetPath = target.filePath(QStringLiteral("s.bin"));
        request.limits = limits;
        const DownloadResult result = engine.downloadAndWait(request);
        done = result.ok();
        errorText = result.errorText;
        // "<missing>" is what the helper gives for an absent file: a failed download must not
        // create the target.
        QCOMPARE(readFileOrMissing(request.targetPath), ok ? pattern(8000, 6) : QByteArray("<missing>"));
        QCOMPARE(entries(target.path()), ok ? QStringList { QStringLiteral("s.bin") } : QStringList());
    } else {
        DocumentRequest request = document(server.url(QStringLiteral("/s")));
        request.limits = limits;
        const DocumentResult result = engine.fetchAndWait(request);
        done = result.ok();
        errorText = result.errorText;
        // Bytes received before the failure are not passed on; the body is either complete or
        // empty.
        QCOMPARE(result.body, ok ? pattern(8000, 6) : QByteArray());
    }
    QCOMPARE(done, ok);
    QVERIFY2(errorText.contains(error), qPrintable(errorText));
    QCOMPARE(server.requestCount(QStringLiteral("/s")), requests);
}

void TestTransferEngine::keptConnectionWithStrayBytes_data()
{
    // The first row is the control: with no leftovers, the kept connection has to work without a
    // single repeat.
    QTest::addColumn<QByteArray>("stray"); // after each body, ahead of the next answer
    QTest::addColumn<bool>("file");
    for (const bool file : { false, true }) {
        const char* kind = file ? "file" : "document";
        QTest::addRow("%s: none", kind) << QByteArray() << file;
        QTest::addRow("%s: CRLF", kind) << QByteArray("\r\n") << file;
        QTest::addRow("%s: LF", kind) << QByteArray("\n") << file;
        QTest::addRow("%s: text", kind) << QByteArray("junk\r\n") << file;
    }
}

// Leftovers of one answer on a kept connection spoil the next answer there;
// that transfer runs again on a new connection, without using up an attempt.
void TestTransferEngine::keptConnectionWithStrayBytes()
{
    QFETCH(QByteArray, stray);
    QFETCH(bool, file);
    const QByteArray body = pattern(3000, 9);
    ScriptedHttpServer server;
    QVERIFY(server.start());
    ScriptedResponse kept = ScriptedResponse::ok(body);
    kept.keepAlive = true;
    kept.trailingBytes = stray;
    server.setRoute(QStringLiteral("/k"), kept);
    TransferLimits limits;
    // With one attempt allowed, a repeat that counted as an attempt would turn the spoiled
    // transfer into a failure.
    limits.maxAttempts = 1;
    TransferEngine engine;
    QTemporaryDir target;
    // Sequential transfers through one engine, since a leftover can do harm only when a later
    // transfer reuses the connection.
    const int count = 6;
    for (int i = 0; i < count; ++i) {
        const QUrl url = server.url(QStringLiteral("/k"));
        if (file) {
            DownloadRequest request;
            request.url = url;
            request.targetPath = target.filePath(QStringLiteral("k%1.bin").arg(i));
            request.expectedSize = body.size();
            request.limits = limits;
            const DownloadResult result = engine.downloadAndWait(request);
            QVERIFY2(result.ok(), qPrintable(QStringLiteral("%1: %2").arg(i).arg(result.errorText)));
            QCOMPARE(readFileOrMissing(request.targetPath), body);
        } else {
            DocumentRequest request = document(url);
            request.limits = limits;
            const DocumentResult result = engine.fetchAndWait(request);
            QVERIFY2(result.ok(), qPrintable(QStringLiteral("%1: %2").arg(i).arg(result.errorText)));
            QCOMPARE(result.body, body);
        }
    }
    // The results alone cannot show a repeat, as each transfer succeeds either way; the server's
    // count does.
    const int requests = server.requestCount(QStringLiteral("/k"));
    if (stray.isEmpty())
        QCOMPARE(requests, count);
    else
        QVERIFY2(requests > count && requests < 2 * count, QByteArray::number(requests).constData());
}

QTEST_MAIN(TestTransferEngine)
#include "tst_transferengine.moc"
