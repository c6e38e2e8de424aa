/*
 * Checks the helpers that tests share: the nginx and scripted servers must answer, fail and log as
 * told, and the development key must sign. The test CA is trusted for the process first, and the
 * TLS requests rely on it. Qt requests go through fetch, which runs an event loop of its own, so a
 * scripted server on the test's thread can answer meanwhile. Two cases go further: curl tells a
 * reset from a clean end, and a worker fetches while the test thread blocks.
 */
#include "tests/support/devkey.h"
#include "tests/support/nginxserver.h"
#include "tests/support/scriptedhttpserver.h"
#include "tests/support/testca.h"

#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTest>
#include <QtConcurrent>

#include <memory>

// Lets a ScriptedResponse travel in a QVariant, which the data table's column and QFETCH need.
Q_DECLARE_METATYPE(ScriptedResponse)

namespace {

struct Fetched {
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    int status = 0;
    QByteArray body;
    QByteArray etag;
};

// Runs one GET to its end and returns what came, even after an error. The manager and the loop are
// made in the calling thread, so a worker without an event loop can call this too.
Fetched fetch(QNetworkRequest request)
{
    QNetworkAccessManager manager;
    if (request.transferTimeout() == 0)
        request.setTransferTimeout(20000);
    // Declared after the manager, so the reply is deleted first and the manager, its parent, does
    // not delete it again.
    std::unique_ptr<QNetworkReply> reply(manager.get(request));
    Fetched result;
    // Collects the body as it arrives, so the bytes received before a reset or a timeout still
    // count.
    QObject::connect(reply.get(), &QNetworkReply::readyRead, [&] { result.body += reply->readAll(); });
    QEventLoop loop;
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    result.error = reply->error();
    result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    result.body += reply->readAll();
    result.etag = reply->rawHeader("ETag");
    return result;
}

} // namespace

class TestSupport final : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY2(TestCa::trustInProcess(), qPrintable(TestCa::errorText()));
        QVERIFY(QFile::exists(TestCa::caPemPath()));
    }

    void nginxServesOverVerifiedTls()
    {
        QTemporaryDir root;
        QVERIFY(root.isValid());
        QByteArray content(300000, Qt::Uninitialized);
        // The values repeat every 256 bytes. Offset 1000 holds 7000 mod 256 = 88 and offset 0
        // holds 0, so a range answered from the start of the file would not match.
        for (int i = 0; i < content.size(); ++i)
            content[i] = char(i * 7);
        QFile file(root.filePath(QStringLiteral("a.bin")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
        file.close();

        NginxServer nginx(root.path());
        VENDRAMORIA_START_NGINX(nginx);

        const Fetched whole = fetch(QNetworkRequest(nginx.url(QStringLiteral("/a.bin"))));
        QCOMPARE(whole.error, QNetworkReply::NoError);
        QCOMPARE(whole.body, content);
        QVERIFY(!whole.etag.isEmpty());

        QNetworkRequest ranged(nginx.url(QStringLiteral("/a.bin")));
        ranged.setRawHeader("Range", "bytes=1000-");
        const Fetched tail = fetch(ranged);
        QCOMPARE(tail.status, 206);
        QCOMPARE(tail.body, content.mid(1000));

        // The certificate check is really made: without the test CA it fails.
        QNetworkRequest untrusted(nginx.url(QStringLiteral("/a.bin")));
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        // Replaces the whole CA list in this copy of the default configuration, so the test CA is
        // missing for this one request.
        config.setCaCertificates(QSslConfiguration::systemCaCertificates());
        untrusted.setSslConfiguration(config);
        QCOMPARE(fetch(untrusted).error, QNetworkReply::SslHandshakeFailedError);

        // nginx may log a request after the client has its answer, so the log is polled. Two
        // entries are right for three fetches: the refused handshake never carried an HTTP
        // request.
        QTRY_COMPARE_WITH_TIMEOUT(nginx.accessLog("/a.bin").size(), 2, 10000);
        const auto log = nginx.accessLog("/a.bin");
        QCOMPARE(log.at(0).status, 200);
        QCOMPARE(log.at(1).status, 206);
        QCOMPARE(log.at(1).range, QByteArray("bytes=1000-"));
    }

    void scriptedFaults_data()
    {
        QTest::addColumn<ScriptedResponse>("response");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("bodyBytes");

        const QByteArray body(100000, 'b');
        ScriptedResponse noLength = ScriptedResponse::ok(body);
        noLength.omitContentLength = true;
        QTest::newRow("no length") << noLength << 200 << body.size();

        // Qt 5.15 sometimes reports such a cut-off body as a success, so only
        // the received size is checked here.
        ScriptedResponse reset = ScriptedResponse::ok(body);
        reset.resetAfterBytes = 1000;
        QTest::newRow("reset with length") << reset << 200 << 1000;

        ScriptedResponse stall = ScriptedResponse::ok(body);
        stall.stallAfterBytes = 2000;
        QTest::newRow("stall") << stall << 200 << 2000;

        ScriptedResponse ranged = ScriptedResponse::ok(body);
        ranged.header("ETag", "\"e\"");
        QTest::newRow("range") << ranged << 206 << body.size() - 500;

        // A body size of -1 means that the size isn't checked.
        QTest::newRow("503") << ScriptedResponse::error(503, "1") << 503 << -1;
    }

    void scriptedFaults()
    {
        QFETCH(ScriptedResponse, response);
        QFETCH(int, status);
        QFETCH(int, bodyBytes);

        ScriptedHttpServer server;
        QVERIFY(server.start());
        server.setRoute(QStringLiteral("/f"), response);
        QNetworkRequest request(server.url(QStringLiteral("/f?x=1")));
        // The status expected by the row decides whether a range is asked for: 100000 bytes from
        // offset 500 leave 99500.
        if (status == 206)
            request.setRawHeader("Range", "bytes=500-");
        // A stalled answer never ends by itself. This timeout makes Qt cancel it after a second,
        // and fetch keeps a timeout that is already set.
        if (response.stallAfterBytes >= 0)
            request.setTransferTimeout(1000);
        const Fetched got = fetch(request);
        QCOMPARE(got.status, status);
        if (bodyBytes >= 0)
            QCOMPARE(got.body.size(), bodyBytes);
        // A body that came whole must not be reported as an error: 100000 bytes without a length,
        // 99500 for the range. The cut rows, with 1000 and 2000 bytes, don't get here.
        if (status < 400 && got.body.size() == response.body.size() - (status == 206 ? 500 : 0))
            QCOMPARE(got.error, QNetworkReply::NoError);
        if (response.stallAfterBytes >= 0)
            QCOMPARE(got.error, QNetworkReply::OperationCanceledError);
        QCOMPARE(server.requestCount(QStringLiteral("/f")), 1);
        // The route and the count go by the path alone, while the logged target keeps the query.
        QCOMPARE(server.requests().value(0).target, QByteArray("/f?x=1"));
    }

    // Only a real reset (RST) tells a cut close-delimited body from a complete
    // one. Qt takes either as the end of such a body, so ask curl.
    void resetIsRealReset()
    {
#ifdef Q_OS_WIN
        QSKIP("asks Debian's curl, which runs only on the Linux build machines");
#endif
        ScriptedHttpServer server;
        QVERIFY(server.start());
        ScriptedResponse response = ScriptedResponse::ok(QByteArray(100000, 'r'));
        response.omitContentLength = true;
        response.resetAfterBytes = 1000;
        server.setRoute(QStringLiteral("/r"), response);

        QProcess curl;
        curl.start(QStringLiteral("curl"),
            { QStringLiteral("-s"), QStringLiteral("-o"), QStringLiteral("/dev/null"),
                server.url(QStringLiteral("/r")).toString() });
        QVERIFY(curl.waitForStarted());
        // Waits with events running, because this server answers on the test's own thread; a
        // blocking wait would starve it.
        QVERIFY(QTest::qWaitFor([&] { return curl.state() == QProcess::NotRunning; }, 20000));
        QCOMPARE(curl.exitCode(), 56); // "Failure in receiving network data"
    }

    // A worker's blocking download while this thread blocks too: only a server
    // on its own thread can answer. Also covers TLS and response sequences.
    void ownThreadServer()
    {
        ScriptedHttpServer server;
        ScriptedHttpServer::Options options;
        options.tls = true;
        options.ownThread = true;
        QVERIFY(server.start(options));
        server.setRoute(QStringLiteral("/s"), { ScriptedResponse::error(503), ScriptedResponse::ok("second") });

        QFuture<QVector<int>> future = QtConcurrent::run([&server] {
            QVector<int> statuses;
            for (int i = 0; i < 2; ++i)
                statuses.append(fetch(QNetworkRequest(server.url(QStringLiteral("/s")))).status);
            return statuses;
        });
        // Blocks this thread without running its events, and keeps server alive until the worker,
        // which holds a reference to it, is done.
        future.waitForFinished();
        // The responses of a route are used in the order given, one for each request.
        QCOMPARE(future.result(), (QVector<int> { 503, 200 }));
        QCOMPARE(server.requestCount(QStringLiteral("/s")), 2);
    }

    void devKeySigns()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("f.txt"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("data");
        file.close();
        QVERIFY(signWithDevKey(path, QStringLiteral("comment")));
        QVERIFY(QFile::exists(path + QStringLiteral(".minisig")));
        // A minisign public key begins with the bytes "Ed", 0x45 0x64, whose first twelve bits are
        // "RW" in base64.
        QVERIFY(devPublicKey().startsWith(QLatin1String("RW")));
    }
};

QTEST_GUILESS_MAIN(TestSupport)
#include "tst_testsupport.moc"
