/*
 * Runs TransferEngine against loopback servers that fail in chosen ways and checks who served the
 * result in the end. A ServerChoice holds the base address and the mirrors and remembers which
 * servers failed; the engine and the test share it, so the test can read that memory back with
 * hasFailed. init() gives each data row new folders and a new nginx mirror, and the tests then
 * judge by the result's server, the mirror's access log and the scripted servers' request counts.
 */
#include "net/serverchoice.h"
#include "net/transferengine.h"
#include "tests/support/nginxserver.h"
#include "tests/support/scriptedhttpserver.h"
#include "tests/support/testca.h"
#include "tests/support/testdata.h"
#include "tests/support/testfiles.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

Q_DECLARE_METATYPE(ScriptedResponse)

// A transfer under the update server that fails there goes on with the same
// path on a mirror: which failures move on, which do not, what a half-fetched
// file keeps, and that a mirror serving a wrong file is not believed. The
// update server is the scripted fault server; the mirrors are nginx or
// scripted servers, all on loopback.
namespace {

// Used both as the path of the address and, appended to the web root, as the path on disk, so it
// has to begin with a slash.
const QString path = QStringLiteral("/files/data/big.bin");

// A loopback port nothing listens on.
quint16 closedPort()
{
    // Listening without naming a port lets the system pick a free one. The number is read before
    // the server goes out of scope and closes, so a later connection to that port is refused.
    QTcpServer server;
    server.listen(QHostAddress::LocalHost);
    return server.serverPort();
}

// Default settings but for the server choice. The pointer is shared, so a failure the engine notes
// is visible to the test that made the ServerChoice.
TransferEngine::Settings settingsWith(const std::shared_ptr<ServerChoice>& servers)
{
    TransferEngine::Settings settings = TransferEngine::Settings::defaults();
    settings.servers = servers;
    return settings;
}

// A request for exactly this content. With digest false the size is still expected, but nothing
// can tell whether bytes from two servers belong together, which halfFetchedFileGoesOn() relies
// on.
DownloadRequest fileRequest(const QUrl& url, const QString& target, const QByteArray& content, bool digest = true)
{
    DownloadRequest request;
    request.url = url;
    request.targetPath = target;
    request.expectedSize = content.size();
    if (digest)
        request.expectedDigest = ExpectedDigest::sha1(sha1Hex(content));
    request.resume = true;
    request.followRedirects = true;
    // Tight limits keep the fault rows short: a stalled body is given up after 1 s, and one below
    // 20000 bytes/s is judged over a window of 1.5 s.
    request.limits.stallTimeoutMs = 1000;
    request.limits.minBytesPerSecond = 20000;
    request.limits.lowSpeedWindowMs = 1500;
    return request;
}

} // namespace

class TestFailover final : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void faults_data();
    void faults();
    void wrongFileTriesNextMirror();
    void halfFetchedFileGoesOn_data();
    void halfFetchedFileGoesOn();
    void addressesElsewhereAndUnsignedDocumentsStayPut();
    void silentServerPassedOverSoon_data();
    void silentServerPassedOverSoon();

private:
    std::unique_ptr<QTemporaryDir> m_www;
    std::unique_ptr<QTemporaryDir> m_out;
    // Serves the files under m_www, so it has to stop before that folder is removed.
    std::unique_ptr<NginxServer> m_mirror;
    QByteArray m_content;
};

void TestFailover::initTestCase()
{
    QVERIFY2(TestCa::trustInProcess(), qPrintable(TestCa::errorText()));
    // 307200 bytes, well beyond the points where the scripted answers break off (1000 and 122880
    // bytes).
    m_content = pattern(300 * 1024, 5);
}

// Runs before each data row. The new mirror matters as much as the new folders: several tests
// conclude from an empty access log that the mirror was not asked.
void TestFailover::init()
{
    m_www.reset(new QTemporaryDir);
    m_out.reset(new QTemporaryDir);
    QVERIFY(m_www->isValid() && m_out->isValid());
    QVERIFY(writeFile(m_www->path() + path, m_content));
    m_mirror.reset(new NginxServer(m_www->path()));
    VENDRAMORIA_START_NGINX(*m_mirror);
}

void TestFailover::cleanup()
{
    // Runs after a failed row too, and stops nginx while its web root still exists; the next
    // init() replaces the folder.
    m_mirror.reset();
}

void TestFailover::faults_data()
{
    QTest::addColumn<QString>("main"); // "scripted", "closed" (refused), "plain" (no TLS where TLS is asked)
    QTest::addColumn<ScriptedResponse>("answer");
    QTest::addColumn<bool>("document");
    QTest::addColumn<bool>("movesOn");

    // A filler for the rows where no HTTP exchange with the main server comes about.
    const ScriptedResponse none;
    ScriptedResponse reset = ScriptedResponse::ok(m_content);
    reset.resetAfterBytes = 1000;
    ScriptedResponse stall = ScriptedResponse::ok(m_content);
    stall.stallAfterBytes = 1000;
    ScriptedResponse crawl = ScriptedResponse::ok(m_content);
    crawl.trickleMs = 50;
    crawl.trickleBytes = 200; // 4 KB/s: under the 20 KB/s asked for
    ScriptedResponse silent;
    silent.noResponse = true;

    // The same faults run for files and for documents, since the two go through different calls of
    // the engine but should move on alike.
    for (const bool document : { false, true }) {
        const char* kind = document ? "document" : "file";
        QTest::addRow("%s: refused", kind) << "closed" << none << document << true;
        QTest::addRow("%s: TLS fails", kind) << "plain" << none << document << true;
        QTest::addRow("%s: 500", kind) << "scripted" << ScriptedResponse::error(500) << document << true;
        QTest::addRow("%s: 503", kind) << "scripted" << ScriptedResponse::error(503) << document << true;
        QTest::addRow("%s: 404", kind) << "scripted" << ScriptedResponse::error(404) << document << true;
        // The answer asks for a pause of 30 s; with a mirror at hand the transfer is expected to
        // go there.
        QTest::addRow("%s: 429", kind) << "scripted" << ScriptedResponse::error(429, "30") << document << true;
        QTest::addRow("%s: reset", kind) << "scripted" << reset << document << true;
        QTest::addRow("%s: stall", kind) << "scripted" << stall << document << true;
        QTest::addRow("%s: no answer", kind) << "scripted" << silent << document << true;
        QTest::addRow("%s: crawl", kind) << "scripted" << crawl << document << true;
        // An address that is not HTTP must not be followed even though fileRequest() allows
        // redirects; it counts as a failure of the server.
        QTest::addRow("%s: redirect to a file: address", kind)
            << "scripted" << ScriptedResponse::redirect("file:///etc/passwd") << document << true;
        // Unlike 404, which a mirror may well answer better, 403 and 410 are taken as final, so
        // the mirror must see no request.
        QTest::addRow("%s: 403", kind) << "scripted" << ScriptedResponse::error(403) << document << false;
        QTest::addRow("%s: 410", kind) << "scripted" << ScriptedResponse::error(410) << document << false;
    }
}

void TestFailover::faults()
{
    QFETCH(QString, main);
    QFETCH(ScriptedResponse, answer);
    QFETCH(bool, document);
    QFETCH(bool, movesOn);

    ScriptedHttpServer server;
    ScriptedHttpServer::Options options;
    // The "plain" row leaves TLS off while base below still says https, which makes the handshake
    // fail.
    options.tls = main == QLatin1String("scripted");
    QVERIFY(server.start(options));
    server.setRoute(path, answer);
    QString base = QStringLiteral("https://localhost:%1").arg(server.port());
    if (main == QLatin1String("closed"))
        base = QStringLiteral("https://localhost:%1").arg(closedPort());
    auto servers = std::make_shared<ServerChoice>(base, QStringList { m_mirror->baseUrl() });
    TransferEngine engine(settingsWith(servers));
    const QUrl url(base + path);

    QString servedBy;
    bool ok = false;
    QString error;
    if (document) {
        DocumentRequest request;
        request.url = url;
        request.maxBytes = m_content.size();
        // Borrowed from the file request so that stalls and slow bodies end as soon for documents
        // as for files.
        request.limits = fileRequest(url, QString(), m_content).limits;
        const DocumentResult result = engine.fetchAndWait(request);
        ok = result.ok() && result.body == m_content;
        servedBy = result.server;
        error = result.errorText;
    } else {
        const QString target = m_out->filePath(QStringLiteral("big.bin"));
        const DownloadResult result = engine.downloadAndWait(fileRequest(url, target, m_content));
        ok = result.ok() && readFile(target) == m_content;
        servedBy = result.server;
        error = result.errorText;
    }
    QCOMPARE(ok, movesOn);
    QCOMPARE(m_mirror->accessLog().isEmpty(), !movesOn);
    // A final answer such as 403 must not mark the server as failed, or later transfers would pass
    // it over without need.
    QCOMPARE(servers->hasFailed(base), movesOn);
    if (movesOn)
        QCOMPARE(servedBy, m_mirror->baseUrl());
    else
        QVERIFY2(error.contains(QStringLiteral("HTTP 4")), qPrintable(error));

    if (!movesOn)
        return;
    // The next transfer does not ask the failed server again.
    const int asked = server.requestCount(path);
    const DownloadResult again
        = engine.downloadAndWait(fileRequest(url, m_out->filePath(QStringLiteral("again.bin")), m_content));
    QVERIFY2(again.ok(), qPrintable(again.errorText));
    QCOMPARE(again.server, m_mirror->baseUrl());
    QCOMPARE(server.requestCount(path), asked);
}

void TestFailover::wrongFileTriesNextMirror()
{
    ScriptedHttpServer stale;
    ScriptedHttpServer::Options tls;
    tls.tls = true;
    QVERIFY(stale.start(tls));
    QByteArray wrong = m_content;
    // Flipping one bit of byte 1000 keeps the size right, so the digest alone can tell that the
    // file is wrong.
    wrong[1000] = char(wrong.at(1000) ^ 1);
    stale.setRoute(path, ScriptedResponse::ok(wrong));
    // The nginx mirror does not have this file, so the later download can succeed from the stale
    // mirror alone.
    stale.setRoute(QStringLiteral("/files/other.bin"), ScriptedResponse::ok("other"));

    const QString base = QStringLiteral("https://localhost:%1").arg(closedPort());
    auto servers = std::make_shared<ServerChoice>(base, QStringList { stale.baseUrl(), m_mirror->baseUrl() });
    TransferEngine engine(settingsWith(servers));
    const QString target = m_out->filePath(QStringLiteral("big.bin"));
    const DownloadResult result = engine.downloadAndWait(fileRequest(QUrl(base + path), target, m_content));
    QVERIFY2(result.ok(), qPrintable(result.errorText));
    QCOMPARE(result.server, m_mirror->baseUrl());
    QCOMPARE(readFile(target), m_content);
    // A wrong file is not asked for again at the same server; the next mirror is tried at once.
    QCOMPARE(stale.requestCount(path), 1);
    // The stale mirror's other files are still asked for.
    QVERIFY(!servers->hasFailed(stale.baseUrl()));
    const DownloadResult other = engine.downloadAndWait(fileRequest(
        QUrl(base + QStringLiteral("/files/other.bin")), m_out->filePath(QStringLiteral("other.bin")), "other"));
    QVERIFY2(other.ok(), qPrintable(other.errorText));
    QCOMPARE(other.server, stale.baseUrl());

    // With no other mirror to ask, the wrong file is refused and nothing is kept.
    TransferEngine alone(settingsWith(std::make_shared<ServerChoice>(base, QStringList { stale.baseUrl() })));
    // The good file from the first part has to go, or the check at the end could not show that the
    // refused one was not kept.
    QVERIFY(QFile::remove(target));
    const DownloadResult refused = alone.downloadAndWait(fileRequest(QUrl(base + path), target, m_content));
    QVERIFY(!refused.ok());
    QVERIFY2(refused.errorText.contains(QStringLiteral("SHA-1 mismatch")), qPrintable(refused.errorText));
    QVERIFY(!QFile::exists(target));
}

void TestFailover::halfFetchedFileGoesOn_data()
{
    QTest::addColumn<bool>("digest");
    QTest::newRow("checked by its digest: goes on") << true;
    QTest::newRow("nothing checks the whole: starts over") << false;
}

void TestFailover::halfFetchedFileGoesOn()
{
    QFETCH(bool, digest);
    constexpr int sent = 120 * 1024;
    ScriptedHttpServer main;
    ScriptedHttpServer::Options tls;
    tls.tls = true;
    QVERIFY(main.start(tls));
    ScriptedResponse cut = ScriptedResponse::ok(m_content).header("ETag", "\"main-etag\"");
    // The main server breaks off after 122880 of 307200 bytes, which leaves a part that the mirror
    // may or may not be asked to complete.
    cut.resetAfterBytes = sent;
    main.setRoute(path, cut);
    ScriptedHttpServer mirror;
    QVERIFY(mirror.start(tls));
    mirror.setRoute(path, ScriptedResponse::ok(m_content).header("ETag", "\"mirror-etag\""));

    auto servers = std::make_shared<ServerChoice>(main.baseUrl(), QStringList { mirror.baseUrl() });
    TransferEngine engine(settingsWith(servers));
    const QString target = m_out->filePath(QStringLiteral("big.bin"));
    const DownloadResult result
        = engine.downloadAndWait(fileRequest(QUrl(main.baseUrl() + path), target, m_content, digest));
    QVERIFY2(result.ok(), qPrintable(result.errorText));
    QCOMPARE(readFile(target), m_content);
    QCOMPARE(mirror.requestCount(path), 1);
    const RecordedRequest asked = mirror.requests(path).first();
    // The update server's validator means nothing to the mirror.
    QVERIFY(asked.header("if-range").isEmpty());
    if (digest) {
        QVERIFY2(asked.header("range").startsWith("bytes="), asked.header("range").constData());
        // For "bytes=122880-", mid(6) leaves "122880-" and the split leaves 122880. A lower number
        // is fine, because a reset can lose bytes that were already sent.
        const qint64 from = asked.header("range").mid(6).split('-').first().toLongLong();
        QVERIFY(from > 0 && from <= sent);
        // The parts from both servers add up to one file: 122880 bytes from the first and 184320
        // from the mirror make 307200.
        QCOMPARE(result.bytes, qint64(m_content.size()));
    } else {
        QVERIFY(asked.header("range").isEmpty());
    }
}

void TestFailover::addressesElsewhereAndUnsignedDocumentsStayPut()
{
    ScriptedHttpServer elsewhere;
    ScriptedHttpServer::Options tls;
    tls.tls = true;
    QVERIFY(elsewhere.start(tls));
    // A 503 under the base address would move on to the mirror, so it shows here that an address
    // outside the base does not.
    elsewhere.setRoute(path, ScriptedResponse::error(503));
    const QString base = QStringLiteral("https://localhost:%1").arg(closedPort());
    auto servers = std::make_shared<ServerChoice>(base, QStringList { m_mirror->baseUrl() });
    TransferEngine engine(settingsWith(servers));
    DownloadRequest request
        = fileRequest(QUrl(elsewhere.baseUrl() + path), m_out->filePath(QStringLiteral("big.bin")), m_content);
    // A single attempt, because retries at the same address would just make the row slower.
    request.limits.maxAttempts = 1;
    const DownloadResult result = engine.downloadAndWait(request);
    QVERIFY(!result.ok());
    // The field names a server of the choice, and this address belongs to none of them.
    QVERIFY(result.server.isEmpty());

    // A document nothing signs is taken from the update server alone.
    DocumentRequest notesRequest;
    notesRequest.url = QUrl(base + path);
    notesRequest.maxBytes = m_content.size();
    // The address lies under base and the mirror has the file, so this flag is what keeps the
    // transfer from moving on and succeeding.
    notesRequest.mirrors = false;
    notesRequest.limits.maxAttempts = 1;
    const DocumentResult notes = engine.fetchAndWait(notesRequest);
    QVERIFY(!notes.ok());
    QVERIFY(m_mirror->accessLog().isEmpty());
}

void TestFailover::silentServerPassedOverSoon_data()
{
    QTest::addColumn<ScriptedResponse>("main");
    QTest::addColumn<ScriptedResponse>("mirror");
    QTest::addColumn<bool>("mainFailed");
    ScriptedResponse silent;
    silent.noResponse = true;
    ScriptedResponse late = ScriptedResponse::ok(m_content);
    // Three times the 500 ms first-byte limit set in the test, so the row passes when that limit
    // is not applied to the last server.
    late.delayMs = 1500;
    QTest::newRow("accepts and never answers: the mirror within the first-byte limit")
        << silent << ScriptedResponse::ok(m_content) << true;
    QTest::newRow("the last server left is waited for") << ScriptedResponse::error(503) << late << true;
}

// A server that accepts and never answers costs the first-byte limit, not a
// stall limit, while another could answer; the last one gets the stall limit.
void TestFailover::silentServerPassedOverSoon()
{
    QFETCH(ScriptedResponse, main);
    QFETCH(ScriptedResponse, mirror);
    QFETCH(bool, mainFailed);
    ScriptedHttpServer::Options tls;
    tls.tls = true;
    ScriptedHttpServer first;
    QVERIFY(first.start(tls));
    first.setRoute(path, main);
    ScriptedHttpServer second;
    QVERIFY(second.start(tls));
    second.setRoute(path, mirror);
    auto servers = std::make_shared<ServerChoice>(first.baseUrl(), QStringList { second.baseUrl() });
    TransferEngine engine(settingsWith(servers));
    DownloadRequest request
        = fileRequest(QUrl(first.baseUrl() + path), m_out->filePath(QStringLiteral("big.bin")), m_content);
    // Far above the 30 s checked at the end: had the silent server been held to this limit, the
    // test would fail on time.
    request.limits.stallTimeoutMs = 60000;
    request.limits.minBytesPerSecond = 0;
    request.limits.firstByteTimeoutMs = 500;
    QElapsedTimer clock;
    clock.start();
    const DownloadResult result = engine.downloadAndWait(request);
    const qint64 elapsed = clock.elapsed();
    QVERIFY2(result.ok(), qPrintable(result.errorText));
    QCOMPARE(result.server, second.baseUrl());
    QCOMPARE(servers->hasFailed(first.baseUrl()), mainFailed);
    // One request means the late answer was waited for, not cut off and asked for again.
    QCOMPARE(second.requestCount(path), 1);
    QVERIFY2(elapsed < 30000, qPrintable(QStringLiteral("ended after %1 ms").arg(elapsed)));
}

QTEST_GUILESS_MAIN(TestFailover)
#include "tst_failover.moc"
