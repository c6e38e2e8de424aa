/*
 * Drives file downloads through TransferEngine and checks both the result and what is left in the
 * target folder, temporary files included. Most tests go through download(), which runs one
 * request on the event loop and gathers its result and progress in a Run. initTestCase() fills the
 * web root once for the whole run, while init() makes a new target folder for each row, so that
 * folder listings can be compared exactly. nginx stands for an ordinary server; ScriptedHttpServer
 * plays the faults and records the requests that the resume tests inspect.
 */
#include "net/transferengine.h"
#include "tests/support/nginxserver.h"
#include "tests/support/scriptedhttpserver.h"
#include "tests/support/testca.h"
#include "tests/support/testdata.h"
#include "tests/support/testfiles.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QtConcurrent>

#include <sodium.h>

Q_DECLARE_METATYPE(ScriptedResponse)
Q_DECLARE_METATYPE(QVector<ScriptedResponse>)

namespace {

// A reference digest made by libsodium in one call and without a key, to hold against the one the
// engine builds up while the bytes arrive.
QByteArray blake2b512(const QByteArray& data)
{
    // crypto_generichash_BYTES_MAX is 64 bytes, which is 512 bits. The call fills the whole
    // buffer, so it needs no initial value.
    QByteArray digest(crypto_generichash_BYTES_MAX, Qt::Uninitialized);
    crypto_generichash(reinterpret_cast<unsigned char*>(digest.data()), size_t(digest.size()),
        reinterpret_cast<const unsigned char*>(data.constData()), static_cast<unsigned long long>(data.size()), nullptr,
        0);
    return digest;
}

// Everything in the folder, hidden entries too: a temporary file left
// behind shows up here.
QStringList entries(const QString& dir)
{
    // Names starting with a dot are left out unless QDir::Hidden is given, and the partial files
    // have such names. Sorting by name lets callers compare against a fixed list.
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

struct Run {
    DownloadResult result;
    // Pairs of received and total bytes, in the order in which they were reported.
    QVector<QPair<qint64, qint64>> progress;
};

// Runs one transfer to its end on this thread's event loop. A timeout or a second call of the done
// callback is noted in errorText, where the caller's messages show it.
Run download(const DownloadRequest& request)
{
    TransferEngine engine;
    Run run;
    // The callbacks write to locals of this function, so they must not run after it returns. The
    // context is declared after the engine and is therefore destroyed first.
    QObject context;
    int finishedCount = 0;
    engine.download(
        request, &context,
        [&](const DownloadResult& result) {
            run.result = result;
            ++finishedCount;
        },
        [&run](qint64 received, qint64 total) {
            run.progress.append({ received, total });
        });
    if (!QTest::qWaitFor([&] { return finishedCount > 0; }, 60000))
        run.result.errorText = QStringLiteral("no result within a minute");
    // Leaves time for a wrong second call of the done callback to show up in the count.
    QTest::qWait(50);
    if (finishedCount != 1)
        run.result.errorText = QStringLiteral("done called %1 times").arg(finishedCount);
    return run;
}

} // namespace

class TestFileDownload final : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void deliversFileWithValidators();
    void validatorFailureKeepsOldFile_data();
    void validatorFailureKeepsOldFile();
    void conditionalRequest_data();
    void conditionalRequest();
    void replacesSymlinkInsteadOfFollowing();
    void runsOnWorkerThread();

    void faults_data();
    void faults();
    void stopsAtTheLimit_data();
    void stopsAtTheLimit();
    void resumesWithRangeAndIfRange();
    void rangeAnsweredWithWholeFileStartsOver();
    void noResumeStartsOver();
    void wrongRangeOnResumeStartsOverWhole();
    void failedReplaceLeavesNoTemporaryFile();
    void takesUpPartialOfEarlierRun_data();
    void takesUpPartialOfEarlierRun();
    void partialWithStaleValidatorFetchedWhole();
    void partialKeptForNextRun_data();
    void partialKeptForNextRun();
    void sameTargetTwiceAtOnce();

private:
    // /big.bin of the server into the target folder, taking up what an earlier attempt left.
    DownloadRequest resumable(const ScriptedHttpServer& server, const QByteArray& body) const;

    // Filled once and then just read, so the tests can share it; a test that changes a served file
    // makes a web root of its own.
    std::unique_ptr<QTemporaryDir> m_www;
    std::unique_ptr<QTemporaryDir> m_target;
    QByteArray m_content;
};

void TestFileDownload::initTestCase()
{
    QVERIFY2(TestCa::trustInProcess(), qPrintable(TestCa::errorText()));
    m_www.reset(new QTemporaryDir);
    QVERIFY(m_www->isValid());
    // 3145745 bytes: several blocks and an odd tail, so the end of the file does not fall on a
    // round boundary.
    m_content = pattern(3 * 1024 * 1024 + 17);
    QVERIFY(writeFile(m_www->filePath(QStringLiteral("game.bin")), m_content));
}

// Runs before each data row, which is why a listing of the target folder shows the leftovers of
// that row alone.
void TestFileDownload::init()
{
    m_target.reset(new QTemporaryDir);
    QVERIFY(m_target->isValid());
}

// Size and SHA-1 are both set, so a joined file is checked as a whole at the end. Tests that need
// weaker checks clear or replace the digest afterwards.
DownloadRequest TestFileDownload::resumable(const ScriptedHttpServer& server, const QByteArray& body) const
{
    DownloadRequest request;
    request.url = server.url(QStringLiteral("/big.bin"));
    request.targetPath = m_target->filePath(QStringLiteral("big.bin"));
    request.expectedSize = body.size();
    request.expectedDigest = ExpectedDigest::sha1(sha1Hex(body));
    request.resume = true;
    return request;
}

void TestFileDownload::deliversFileWithValidators()
{
    NginxServer nginx(m_www->path());
    VENDRAMORIA_START_NGINX(nginx);
    DownloadRequest request;
    request.url = nginx.url(QStringLiteral("/game.bin"));
    // The folder "sub" does not exist yet, so the download has to create it.
    request.targetPath = m_target->filePath(QStringLiteral("sub/game.bin"));
    request.expectedSize = m_content.size();
    request.expectedDigest = ExpectedDigest::sha1(sha1Hex(m_content).toUpper()); // any letter case

    const Run run = download(request);
    QVERIFY2(run.result.ok(), qPrintable(run.result.errorText));
    QCOMPARE(run.result.httpStatus, 200);
    QCOMPARE(run.result.bytes, qint64(m_content.size()));
    QVERIFY(!run.result.etag.isEmpty());
    QVERIFY(!run.result.lastModified.isEmpty());
    QCOMPARE(readFileOrMissing(request.targetPath), m_content);
    QCOMPARE(entries(m_target->filePath(QStringLiteral("sub"))), QStringList { QStringLiteral("game.bin") });
    // Temporary files are commonly created readable by their owner alone; the delivered file must
    // not keep such narrow permissions.
    QVERIFY(QFileInfo(request.targetPath).permission(QFileDevice::ReadOther));

    QVERIFY(!run.progress.isEmpty());
    QCOMPARE(run.progress.last(), qMakePair(qint64(m_content.size()), qint64(m_content.size())));
    // Reported progress may stand still but must not go back.
    for (int i = 1; i < run.progress.size(); ++i)
        QVERIFY(run.progress.at(i).first >= run.progress.at(i - 1).first);
}

void TestFileDownload::validatorFailureKeepsOldFile_data()
{
    QTest::addColumn<qint64>("expectedSize");
    QTest::addColumn<QByteArray>("expectedSha1");
    QTest::addColumn<QByteArray>("expectedSha256"); // checked instead when given
    QTest::addColumn<QString>("error");
    // Size and pattern have to stay the same as those of m_content in initTestCase(), or the rows
    // would fail for another reason than the one they name.
    const qint64 size = 3 * 1024 * 1024 + 17;
    const QByteArray good = sha1Hex(pattern(int(size)));
    QTest::newRow("larger") << size + 1 << good << QByteArray() << "size mismatch";
    QTest::newRow("smaller") << size - 1 << good << QByteArray() << "size mismatch";
    QTest::newRow("digest") << size << sha1Hex("other") << QByteArray() << "SHA-1 mismatch";
    // A size of -1 means unknown, so the digest is the one check left to refuse the file.
    QTest::newRow("digest, size unknown") << qint64(-1) << sha1Hex("other") << QByteArray() << "SHA-1 mismatch";
    QTest::newRow("SHA-256") << size << QByteArray() << sha256Hex("other") << "SHA-256 mismatch";
    QTest::newRow("SHA-256, size unknown") << qint64(-1) << QByteArray() << sha256Hex("other") << "SHA-256 mismatch";
    // This passes a SHA-1 of 40 hex digits where SHA-256 has 64. A malformed digest must refuse
    // the file and not count as no digest at all.
    QTest::newRow("SHA-256 not well formed") << size << QByteArray() << good << "SHA-256 mismatch";
}

void TestFileDownload::validatorFailureKeepsOldFile()
{
    QFETCH(qint64, expectedSize);
    QFETCH(QByteArray, expectedSha1);
    QFETCH(QByteArray, expectedSha256);
    QFETCH(QString, error);
    NginxServer nginx(m_www->path());
    VENDRAMORIA_START_NGINX(nginx);
    DownloadRequest request;
    request.url = nginx.url(QStringLiteral("/game.bin"));
    request.targetPath = m_target->filePath(QStringLiteral("game.bin"));
    request.expectedSize = expectedSize;
    request.expectedDigest
        = expectedSha256.isEmpty() ? ExpectedDigest::sha1(expectedSha1) : ExpectedDigest::sha256(expectedSha256);
    // An earlier file at the target has to survive a refused download, so the new bytes may
    // replace it after the checks and not before.
    QVERIFY(writeFile(request.targetPath, "old"));

    const Run run = download(request);
    QCOMPARE(run.result.status, DownloadResult::Status::Failed);
    QVERIFY2(run.result.errorText.contains(error), qPrintable(run.result.errorText));
    QCOMPARE(readFileOrMissing(request.targetPath), QByteArray("old"));
    // The listing shows that the refused bytes were not left under a temporary name either.
    QCOMPARE(entries(m_target->path()), QStringList { QStringLiteral("game.bin") });
}

void TestFileDownload::conditionalRequest_data()
{
    QTest::addColumn<bool>("byEtag");
    QTest::addColumn<bool>("changed");
    QTest::newRow("If-None-Match, same") << true << false;
    QTest::newRow("If-Modified-Since, same") << false << false;
    QTest::newRow("If-None-Match, changed") << true << true;
}

void TestFileDownload::conditionalRequest()
{
    QFETCH(bool, byEtag);
    QFETCH(bool, changed);
    // A web root of its own, because one row replaces the served file and m_www is shared by the
    // other tests.
    QTemporaryDir www;
    const QByteArray first = pattern(100000, 2);
    QVERIFY(writeFile(www.filePath(QStringLiteral("m.7z")), first));
    NginxServer nginx(www.path());
    VENDRAMORIA_START_NGINX(nginx);

    DownloadRequest request;
    request.url = nginx.url(QStringLiteral("/m.7z"));
    request.targetPath = m_target->filePath(QStringLiteral("m.7z"));
    const Run initial = download(request);
    QVERIFY2(initial.result.ok(), qPrintable(initial.result.errorText));

    // One byte longer than the first version: 100001 against 100000.
    const QByteArray second = pattern(100001, 3);
    if (changed) {
        QVERIFY(writeFile(www.filePath(QStringLiteral("m.7z")), second));
        // A different size gives another ETag whatever the clock does.
    }
    // A row sends one of the two conditions, so the log entry checked at the end shows that the
    // right header carried the right value.
    if (byEtag)
        request.ifNoneMatch = initial.result.etag;
    else
        request.ifModifiedSince = initial.result.lastModified;
    const Run again = download(request);
    if (changed) {
        QVERIFY2(again.result.ok(), qPrintable(again.result.errorText));
        QCOMPARE(readFileOrMissing(request.targetPath), second);
        QVERIFY(again.result.etag != initial.result.etag);
    } else {
        // A 304 has no body; the status has to be told apart from success, and the file of the
        // first download must stay as it was.
        QCOMPARE(again.result.status, DownloadResult::Status::NotModified);
        QCOMPARE(again.result.httpStatus, 304);
        QCOMPARE(readFileOrMissing(request.targetPath), first);
    }
    QCOMPARE(entries(m_target->path()), QStringList { QStringLiteral("m.7z") });
    // nginx writes its log entry once a request is finished, which can be after the client has its
    // answer, so the count is polled. The two entries are the first download and the conditional
    // one.
    QTRY_COMPARE(nginx.accessLog(QByteArrayLiteral("/m.7z")).size(), 2);
    const auto log = nginx.accessLog(QByteArrayLiteral("/m.7z"));
    // nginx writes a quote in its log as \x22.
    QCOMPARE(QByteArray(byEtag ? log.last().ifNoneMatch : log.last().ifModifiedSince).replace("\\x22", "\""),
        byEtag ? initial.result.etag : initial.result.lastModified);
}

void TestFileDownload::replacesSymlinkInsteadOfFollowing()
{
    QTemporaryDir outside;
    const QString victim = outside.filePath(QStringLiteral("victim"));
    QVERIFY(writeFile(victim, "keep me"));
    const QString target = m_target->filePath(QStringLiteral("game.bin"));
    // The target name is a link to a file outside the folder. Writing through it would overwrite
    // that file; replacing the name leaves it alone.
    QVERIFY(QFile::link(victim, target));

    NginxServer nginx(m_www->path());
    VENDRAMORIA_START_NGINX(nginx);
    DownloadRequest request;
    request.url = nginx.url(QStringLiteral("/game.bin"));
    request.targetPath = target;
    request.expectedDigest = ExpectedDigest::sha1(sha1Hex(m_content));
    const Run run = download(request);
    QVERIFY2(run.result.ok(), qPrintable(run.result.errorText));
    // The link itself must be gone and a plain file must stand in its place, with the victim
    // unchanged.
    QVERIFY(!QFileInfo(target).isSymLink());
    QCOMPARE(readFileOrMissing(target), m_content);
    QCOMPARE(readFileOrMissing(victim), QByteArray("keep me"));
}

void TestFileDownload::runsOnWorkerThread()
{
    NginxServer nginx(m_www->path());
    VENDRAMORIA_START_NGINX(nginx);
    DownloadRequest request;
    request.url = nginx.url(QStringLiteral("/game.bin"));
    request.targetPath = m_target->filePath(QStringLiteral("game.bin"));
    request.expectedSize = m_content.size();
    request.expectedDigest = ExpectedDigest::sha1(sha1Hex(m_content));
    // The engine is made, used and destroyed on the worker thread, and the request is captured by
    // value. The waiting call therefore has to work on a thread whose event loop nobody else runs.
    QFuture<DownloadResult> future = QtConcurrent::run([request] { return TransferEngine().downloadAndWait(request); });
    QTRY_VERIFY_WITH_TIMEOUT(future.isFinished(), 30000);
    QVERIFY2(future.result().ok(), qPrintable(future.result().errorText));
    QCOMPARE(readFileOrMissing(request.targetPath), m_content);
}

void TestFileDownload::faults_data()
{
    QTest::addColumn<QVector<ScriptedResponse>>("responses");
    QTest::addColumn<qint64>("expectedSize");
    QTest::addColumn<bool>("followRedirects");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("minRequests");
    QTest::addColumn<int>("maxRequests");
    QTest::addColumn<QString>("error");

    // faults() builds the same pattern again for its digest and its comparison, so a change here
    // has to be made there too.
    const QByteArray body = pattern(200000, 4);
    const qint64 size = body.size();
    ScriptedResponse noLength = ScriptedResponse::ok(body);
    noLength.omitContentLength = true;
    ScriptedResponse stall = ScriptedResponse::ok(body);
    stall.stallAfterBytes = 1000;
    ScriptedResponse reset = ScriptedResponse::ok(body);
    // Breaks off after 70000 of 200000 bytes, so the first attempt ends with a part of the file.
    reset.resetAfterBytes = 70000;
    // Copied after the cut was set, so it breaks off at the same place, but without a length to
    // show how much is missing.
    ScriptedResponse resetNoLength = reset;
    resetNoLength.omitContentLength = true;
    ScriptedResponse endless = ScriptedResponse::ok("abc");
    endless.endlessBody = true;
    ScriptedResponse longer = ScriptedResponse::ok(body + "tail");
    ScriptedResponse continues = ScriptedResponse::ok(body);
    continues.interimAnswers = 2;
    ScriptedResponse endlessContinues = ScriptedResponse::ok(body);
    endlessContinues.interimAnswers = -1;
    ScriptedResponse trickle = ScriptedResponse::ok(body);
    trickle.trickleMs = 50; // 20 bytes/s, each byte in time for the stall timer
    const ScriptedResponse good = ScriptedResponse::ok(body);
    const ScriptedResponse hop = ScriptedResponse::redirect("/moved");

    // A client may send a request again on a new connection when a server
    // closes one, so the counts are ranges. A final failure is followed by a
    // good answer: only a retry would reach it.
    using V = QVector<ScriptedResponse>;
    // The answers of a list are served in order and the last one repeats, so a list with one entry
    // describes a server that behaves the same way every time.
    QTest::newRow("no length") << V { noLength } << size << false << true << 1 << 2 << "";
    QTest::newRow("no length, size unknown") << V { noLength } << qint64(-1) << false << true << 1 << 2 << "";
    QTest::newRow("stall, retried") << V { stall, good } << size << false << true << 2 << 3 << "";
    // Three requests are the three attempts a download makes when its request sets no other
    // number.
    QTest::newRow("stall every time") << V { stall } << size << false << false << 3 << 3 << "no data";
    QTest::newRow("reset mid-body, retried") << V { reset, good } << size << false << true << 2 << 4 << "";
    QTest::newRow("reset without length, retried")
        << V { resetNoLength, good } << size << false << true << 2 << 4 << "";
    QTest::newRow("503, retried") << V { ScriptedResponse::error(503), good } << size << false << true << 2 << 4 << "";
    QTest::newRow("429 with Retry-After")
        << V { ScriptedResponse::error(429, "1"), good } << size << false << true << 2 << 4 << "";
    QTest::newRow("408, retried") << V { ScriptedResponse::error(408), good } << size << false << true << 2 << 4 << "";
    // Three attempts, each of which may be sent again on a new connection, give the range of 3 to
    // 6.
    QTest::newRow("500 every time") << V { ScriptedResponse::error(500) } << size << false << false << 3 << 6 << "500";
    QTest::newRow("404 is final") << V { ScriptedResponse::error(404), good } << size << false << false << 1 << 2
                                  << "404";
    QTest::newRow("403 is final") << V { ScriptedResponse::error(403), good } << size << false << false << 1 << 2
                                  << "403";
    // The server sends without end, so the transfer has to stop once it passes the expected 200000
    // bytes instead of waiting for the end of the body.
    QTest::newRow("endless body cut") << V { endless, good } << size << false << false << 1 << 2 << "longer";
    // Here the body does end, at 200004 bytes, and the error speaks of the size. Another attempt
    // would bring the same file, so none is made.
    QTest::newRow("longer body") << V { longer, good } << size << false << false << 1 << 2 << "size mismatch";
    // Right size and wrong bytes: the digest decides, and the good second answer must stay unused.
    QTest::newRow("other content is final")
        << V { ScriptedResponse::ok(pattern(200000, 5)), good } << size << false << false << 1 << 2 << "SHA-1 mismatch";
    // Interim answers come before the real one and are skipped, so a single request is enough.
    QTest::newRow("two 100 Continue first") << V { continues } << size << false << true << 1 << 1 << "";
    QTest::newRow("endless 100 Continue")
        << V { endlessContinues, good } << size << false << false << 1 << 1 << "interim";
    // A byte every 50 ms keeps resetting the stall limit of 700 ms, so the low-speed check has to
    // end the first attempt.
    QTest::newRow("trickle, retried") << V { trickle, good } << size << false << true << 2 << 2 << "";
    QTest::newRow("trickle every time") << V { trickle } << size << false << false << 3 << 3 << "slower than";
    QTest::newRow("redirect followed") << V { hop } << size << true << true << 1 << 2 << "";
    // Without permission to follow, the redirect itself is the failure and its status appears in
    // the error.
    QTest::newRow("redirect not followed") << V { hop } << size << false << false << 1 << 2 << "302";
}

void TestFileDownload::faults()
{
    QFETCH(QVector<ScriptedResponse>, responses);
    QFETCH(qint64, expectedSize);
    QFETCH(bool, followRedirects);
    QFETCH(bool, ok);
    QFETCH(int, minRequests);
    QFETCH(int, maxRequests);
    QFETCH(QString, error);

    ScriptedHttpServer server;
    QVERIFY(server.start());
    server.setRoute(QStringLiteral("/f.bin"), responses);
    // The place the redirect leads to. It has a route of its own, so requests there do not enter
    // the count for /f.bin.
    server.setRoute(QStringLiteral("/moved"), ScriptedResponse::ok(pattern(200000, 4)));

    DownloadRequest request;
    request.url = server.url(QStringLiteral("/f.bin"));
    request.targetPath = m_target->filePath(QStringLiteral("f.bin"));
    request.expectedSize = expectedSize;
    request.expectedDigest = ExpectedDigest::sha1(sha1Hex(pattern(200000, 4)));
    request.followRedirects = followRedirects;
    // Shortened so that rows with three failing attempts take seconds. The minimum speed is left
    // at its default.
    request.limits.stallTimeoutMs = 700;
    request.limits.lowSpeedWindowMs = 500;
    QVERIFY(writeFile(request.targetPath, "old"));

    const Run run = download(request);
    QCOMPARE(run.result.ok(), ok);
    QVERIFY2(run.result.errorText.contains(error), qPrintable(run.result.errorText));
    const int requests = server.requestCount(QStringLiteral("/f.bin"));
    QVERIFY2(requests >= minRequests && requests <= maxRequests, QByteArray::number(requests).constData());
    // The target holds either the whole new file or the whole old one; a mixture or an empty file
    // fails here.
    QCOMPARE(readFileOrMissing(request.targetPath), ok ? pattern(200000, 4) : QByteArray("old"));
    QCOMPARE(entries(m_target->path()), QStringList { QStringLiteral("f.bin") });
}

void TestFileDownload::stopsAtTheLimit_data()
{
    QTest::addColumn<ScriptedResponse>("response");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("error");
    const QByteArray body = pattern(100000, 8);
    ScriptedResponse endless = ScriptedResponse::ok("abc");
    endless.endlessBody = true;
    // 100001 bytes without a Content-Length: the excess cannot be known from the headers and shows
    // up when the bytes are counted.
    ScriptedResponse unannounced = ScriptedResponse::ok(body + "x");
    unannounced.omitContentLength = true;
    // The limit is inclusive: exactly 100000 bytes are accepted.
    QTest::newRow("at the limit") << ScriptedResponse::ok(body) << true << "";
    QTest::newRow("endless body") << endless << false << "more than the allowed 100000 bytes";
    QTest::newRow("one byte more, no length") << unannounced << false << "more than the allowed 100000 bytes";
    // With a length announced, the transfer is refused on the strength of the header, and the
    // error gives both numbers.
    QTest::newRow("more announced") << ScriptedResponse::ok(body + "x") << false
                                    << "announces 100001 bytes, more than the allowed 100000 bytes";
}

// A file of unknown size still never grows past its limit, whatever a
// server sends; nothing of it stays.
void TestFileDownload::stopsAtTheLimit()
{
    QFETCH(ScriptedResponse, response);
    QFETCH(bool, ok);
    QFETCH(QString, error);
    ScriptedHttpServer server;
    QVERIFY(server.start());
    server.setRoute(QStringLiteral("/f.bin"), response);
    DownloadRequest request;
    request.url = server.url(QStringLiteral("/f.bin"));
    request.targetPath = m_target->filePath(QStringLiteral("f.bin"));
    // Neither size nor digest is set, so this is the one bound on what the server may send.
    request.maxBytes = 100000;
    QVERIFY(writeFile(request.targetPath, "old"));

    const Run run = download(request);
    QCOMPARE(run.result.ok(), ok);
    QVERIFY2(run.result.errorText.contains(error), qPrintable(run.result.errorText));
    // Running into the limit is final; a retry would fetch the same excess again.
    QCOMPARE(server.requestCount(QStringLiteral("/f.bin")), 1);
    QCOMPARE(readFileOrMissing(request.targetPath), ok ? pattern(100000, 8) : QByteArray("old"));
    QCOMPARE(entries(m_target->path()), QStringList { QStringLiteral("f.bin") });
}

void TestFileDownload::resumesWithRangeAndIfRange()
{
    const QByteArray body = pattern(300000, 5);
    ScriptedResponse cut = ScriptedResponse::ok(body).header("ETag", "\"v1\"");
    // The first answer ends after 120000 of 300000 bytes; the second offers the same version,
    // which makes the kept part usable.
    cut.resetAfterBytes = 120000;
    ScriptedHttpServer server;
    QVERIFY(server.start());
    server.setRoute(QStringLiteral("/big.bin"),
        QVector<ScriptedResponse> { cut, ScriptedResponse::ok(body).header("ETag", "\"v1\"") });

    DownloadRequest request = resumable(server, body);
    request.blake2b512 = true;
    const Run run = download(request);
    QVERIFY2(run.result.ok(), qPrintable(run.result.errorText));
    QCOMPARE(readFileOrMissing(request.targetPath), body);
    // Compares the digest over the joined file, so bytes of the first attempt that were hashed
    // twice or left out would show.
    QCOMPARE(run.result.blake2b512, blake2b512(body)); // both parts, once each

    // The last request is the retry (the first may have been repeated on a new connection).
    const auto sent = server.requests(QStringLiteral("/big.bin"));
    QVERIFY(sent.size() >= 2);
    QVERIFY(sent.first().header("range").isEmpty());
    const QByteArray range = sent.last().header("range");
    QVERIFY2(range.startsWith("bytes=") && range.endsWith('-'), range.constData());
    // For "bytes=120000-", 13 characters long, this takes the 6 after the equals sign and gives
    // 120000. The start may be lower, since a reset can lose bytes on the way.
    const qint64 from = range.mid(6, range.size() - 7).toLongLong();
    QVERIFY(from > 0 && from <= 120000);
    // The ETag of the first answer goes back as the condition, so the server sends the rest only
    // if the file is still the same version.
    QCOMPARE(sent.last().header("if-range"), QByteArray("\"v1\""));

    // Whole-file figures throughout: never back to the start of the range.
    for (int i = 1; i < run.progress.size(); ++i)
        QVERIFY(run.progress.at(i).first >= run.progress.at(i - 1).first);
    QCOMPARE(run.progress.last(), qMakePair(qint64(body.size()), qint64(body.size())));
}

void TestFileDownload::rangeAnsweredWithWholeFileStartsOver()
{
    // Cut after more than one hashing block, so the streamed digest must start over too.
    const QByteArray body = pattern(3 * 1024 * 1024, 6);
    ScriptedResponse cut = ScriptedResponse::ok(body).header("ETag", "\"v1\"");
    // 2097157 bytes, five more than 2 MiB.
    cut.resetAfterBytes = 2 * 1024 * 1024 + 5;
    ScriptedResponse whole = ScriptedResponse::ok(body).header("ETag", "\"v2\"");
    // The server ignores the Range and sends the file from its first byte. Appending that to the
    // kept part would ruin the file, so the part has to be dropped.
    whole.honourRange = false;
    ScriptedHttpServer server;
    QVERIFY(server.start());
    server.setRoute(QStringLiteral("/big.bin"), QVector<ScriptedResponse> { cut, whole });

    DownloadRequest request;
    request.url = server.url(QStringLiteral("/big.bin"));
    request.targetPath = m_target->filePath(QStringLiteral("big.bin"));
    request.expectedDigest = ExpectedDigest::sha1(sha1Hex(body));
    request.resume = true;
    request.blake2b512 = true;
    const Run run = download(request);
    QVERIFY2(run.result.ok(), qPrintable(run.result.errorText));
    QCOMPARE(readFileOrMissing(request.targetPath), body);
    QCOMPARE(run.result.blake2b512, blake2b512(body));
    // The validator must come from the answer that delivered the file and not from the attempt
    // that was cut.
    QCOMPARE(run.result.etag, QByteArray("\"v2\""));
    // Proves that the retry did ask for a range, so the whole file was the server's decision.
    QVERIFY(!server.requests(QStringLiteral("/big.bin")).last().header("range").isEmpty());
}

void TestFileDownload::noResumeStartsOver()
{
    const QByteArray body = pattern(300000, 7);
    ScriptedResponse cut = ScriptedResponse::ok(body).header("ETag", "\"v1\"");
    cut.resetAfterBytes = 120000;
    ScriptedHttpServer server;
    QVERIFY(server.start());
    server.setRoute(QStringLiteral("/big.bin"),
        QVector<ScriptedResponse> { cut, ScriptedResponse::ok(body).header("ETag", "\"v1\"") });
    DownloadRequest request;
    request.url = server.url(QStringLiteral("/big.bin"));
    request.targetPath = m_target->filePath(QStringLiteral("big.bin"));
    request.expectedDigest = ExpectedDigest::sha1(sha1Hex(body));
    // The request leaves resume unset, so the retry may not use the part it has, although the ETag
    // would allow it.
    const Run run = download(request);
    QVERIFY2(run.result.ok(), qPrintable(run.result.errorText));
    QCOMPARE(readFileOrMissing(request.targetPath), body);
    for (const RecordedRequest& sent : server.requests(QStringLiteral("/big.bin")))
        QVERIFY(sent.header("range").isEmpty());
}

// A resumed transfer answered with another part of the file never mixes
// the two: the file is fetched again whole.
void TestFileDownload::wrongRangeOnResumeStartsOverWhole()
{
    const QByteArray body = pattern(300000, 9);
    ScriptedResponse cut = ScriptedResponse::ok(body).header("ETag", "\"v1\"");
    cut.resetAfterBytes = 120000;
    // The first 180000 bytes, as many as are missing after 120000 of 300000. The length therefore
    // fits, and it is the start given in Content-Range that shows the part to be the wrong one.
    ScriptedResponse otherPart = ScriptedResponse::ok(body.mid(0, 180000))
                                     .header("ETag", "\"v1\"")
                                     .header("Content-Range", "bytes 0-179999/300000");
    otherPart.status = 206;
    // Keeps the server from cutting the prepared 206 answer down once more to the range that was
    // asked for.
    otherPart.honourRange = false;
    ScriptedHttpServer server;
    QVERIFY(server.start());
    server.setRoute(
        QStringLiteral("/big.bin"), QVector<ScriptedResponse> { cut, otherPart, ScriptedResponse::ok(body) });
    DownloadRequest request = resumable(server, body);
    const Run run = download(request);
    QVERIFY2(run.result.ok(), qPrintable(run.result.errorText));
    QCOMPARE(readFileOrMissing(request.targetPath), body);
    const auto sent = server.requests(QStringLiteral("/big.bin"));
    // The cut answer, the wrong part and the whole file. The scripted list has exactly these
    // three, and the last must be asked for without a Range.
    QCOMPARE(sent.size(), 3);
    QVERIFY(!sent.at(1).header("range").isEmpty());
    QVERIFY(sent.at(2).header("range").isEmpty());
    QCOMPARE(entries(m_target->path()), QStringList { QStringLiteral("big.bin") });
}

// The body arrived whole, but a folder holds the target's name.
void TestFileDownload::failedReplaceLeavesNoTemporaryFile()
{
    ScriptedHttpServer server;
    QVERIFY(server.start());
    server.setRoute(QStringLiteral("/f.bin"), ScriptedResponse::ok(pattern(200000, 4)));
    DownloadRequest request;
    request.url = server.url(QStringLiteral("/f.bin"));
    request.targetPath = m_target->filePath(QStringLiteral("f.bin"));
    QVERIFY(QDir(m_target->path()).mkpath(QStringLiteral("f.bin")));
    // With a file inside, the folder cannot be replaced by a rename, so the last step of the
    // download fails after the body has arrived.
    QVERIFY(writeFile(m_target->filePath(QStringLiteral("f.bin/inside")), "kept"));

    const Run run = download(request);
    QCOMPARE(run.result.status, DownloadResult::Status::Failed);
    QVERIFY2(run.result.errorText.contains(QLatin1String("cannot replace")), qPrintable(run.result.errorText));
    // The folder is still there and no temporary file lies beside it.
    QCOMPARE(entries(m_target->path()), QStringList { QStringLiteral("f.bin") });
    QCOMPARE(readFileOrMissing(m_target->filePath(QStringLiteral("f.bin/inside"))), QByteArray("kept"));
}

void TestFileDownload::takesUpPartialOfEarlierRun_data()
{
    const QByteArray body = pattern(600000, 11);
    // The port is not known until the test has started its server, so the address is filled in
    // there.
    const QByteArray url = "URL"; // stands for the address of the file
    QTest::addColumn<QByteArray>("partial"); // what a killed run left at the fixed name
    // The first line is the address the bytes came from and the second the validator, empty if the
    // server gave none.
    QTest::addColumn<QByteArray>("info"); // beside it; null: none
    QTest::addColumn<QString>("digest"); // what checks the whole file at the end; empty: nothing
    QTest::addColumn<QByteArray>("range");
    QTest::addColumn<QByteArray>("ifRange");
    // Bytes that come over the network in this run, not the size of the file: 300000 when half of
    // the 600000 is taken up.
    QTest::addColumn<qint64>("fetched");
    const qint64 size = body.size();
    const QString sha1 = QStringLiteral("SHA-1");
    const QString sha256 = QStringLiteral("SHA-256");
    QTest::newRow("validator kept: Range with If-Range")
        << body.left(300000) << url + "\n\"v1\"\n"
        << QString() << QByteArray("bytes=300000-") << QByteArray("\"v1\"") << size - 300000;
    // Without a validator the server cannot be asked to make sure of the version. The range is
    // still worth asking for, because the digest would expose a wrong joint at the end.
    QTest::newRow("no validator, SHA-1 checks the end: plain Range")
        << body.left(300000) << url + "\n\n"
        << sha1 << QByteArray("bytes=300000-") << QByteArray() << size - 300000;
    QTest::newRow("no validator, SHA-256 checks the end: plain Range")
        << body.left(300000) << url + "\n\n"
        << sha256 << QByteArray("bytes=300000-") << QByteArray() << size - 300000;
    QTest::newRow("no validator, nothing checks the end: whole file")
        << body.left(300000) << url + "\n\n"
        << QString() << QByteArray() << QByteArray() << size;
    // The partial file has the right name but came from another address, so its validator says
    // nothing about this server's file.
    QTest::newRow("left by a download from elsewhere: whole file")
        << body.left(300000) << QByteArray("http://127.0.0.1:1/big.bin\n\"v1\"\n") << sha1 << QByteArray()
        << QByteArray() << size;
    QTest::newRow("nothing beside it: whole file")
        << body.left(300000) << QByteArray() << sha1 << QByteArray() << QByteArray() << size;
    // The last request is the whole file, after a Range that brought the wrong end: both counted.
    QTest::newRow("bytes of another version, no validator: SHA-1 fails, whole file again") << pattern(
        300000, 12) << url + "\n\n" << sha1 << QByteArray() << QByteArray() << size + size - 300000;
    QTest::newRow("bytes of another version, no validator: SHA-256 fails, whole file again") << pattern(
        300000, 12) << url + "\n\n" << sha256 << QByteArray() << QByteArray() << size + size - 300000;
    // Planted or left by a broken run: never read, never sent.
    QTest::newRow("larger than the file: whole file") << body + "more" << url + "\n\"v1\"\n"
                                                      << QString() << QByteArray() << QByteArray() << size;
    // The validator is sent in a request header, where a line break would begin another header
    // line, so such a note is not used at all.
    QTest::newRow("validator with a line break: whole file") << body.left(300000) << url + "\n\"v1\"\nX-Injected: 1\n"
                                                             << QString() << QByteArray() << QByteArray() << size;
    QTest::newRow("validator with a carriage return: whole file")
        << body.left(300000) << url + "\n\"v1\"\rX-Injected: 1\n"
        << QString() << QByteArray() << QByteArray() << size;
}

// A process killed half way leaves its partial file; the next transfer of
// that target goes on from there when it can tell the bytes are still good.
void TestFileDownload::takesUpPartialOfEarlierRun()
{
    QFETCH(QByteArray, partial);
    QFETCH(QByteArray, info);
    QFETCH(QString, digest);
    QFETCH(QByteArray, range);
    QFETCH(QByteArray, ifRange);
    QFETCH(qint64, fetched);
    const QByteArray body = pattern(600000, 11);
    ScriptedHttpServer server;
    QVERIFY(server.start());
    server.setRoute(QStringLiteral("/big.bin"), ScriptedResponse::ok(body).header("ETag", "\"v1\""));

    DownloadRequest request = resumable(server, body);
    // resumable() has set a SHA-1, so the rows with another check replace it and the rows without
    // one clear it. The expected size stays in force.
    if (digest.isEmpty())
        request.expectedDigest = ExpectedDigest();
    else if (digest == QLatin1String("SHA-256"))
        request.expectedDigest = ExpectedDigest::sha256(sha256Hex(body));
    request.blake2b512 = true;
    // The names are fixed by the target, a dot before it and ".part" after, which is how a later
    // run finds what an earlier one left.
    QVERIFY(writeFile(m_target->filePath(QStringLiteral(".big.bin.part")), partial));
    // Null means that no note is written, which is a case of its own and not the same as an empty
    // note.
    if (!info.isNull()) {
        info.replace("URL", request.url.toEncoded());
        QVERIFY(writeFile(m_target->filePath(QStringLiteral(".big.bin.part.info")), info));
    }

    const Run run = download(request);
    QVERIFY2(run.result.ok(), qPrintable(run.result.errorText));
    QCOMPARE(readFileOrMissing(request.targetPath), body);
    QCOMPARE(run.result.blake2b512, blake2b512(body)); // the bytes taken up count too
    QCOMPARE(run.result.bytes, fetched);
    const auto sent = server.requests(QStringLiteral("/big.bin"));
    // In these rows the range column describes the last request, which fetches the whole file; the
    // first one still asks for the bytes from 300000 on.
    const bool refetched = QByteArray(QTest::currentDataTag()).startsWith("bytes of another version");
    QCOMPARE(sent.size(), refetched ? 2 : 1);
    QCOMPARE(sent.first().header("range"), refetched ? QByteArray("bytes=300000-") : range);
    QCOMPARE(sent.last().header("range"), range);
    QCOMPARE(sent.last().header("if-range"), ifRange);
    // Progress counts the bytes taken up as received, so it ends at the full size even when half
    // of it came over the network.
    QCOMPARE(run.progress.last(), qMakePair(qint64(body.size()), qint64(body.size())));
    // Both the partial file and its note must be gone once the file is in place.
    QCOMPARE(entries(m_target->path()), QStringList { QStringLiteral("big.bin") });
}

// nginx answers a Range whose If-Range no longer matches with the whole new file.
void TestFileDownload::partialWithStaleValidatorFetchedWhole()
{
    NginxServer nginx(m_www->path());
    VENDRAMORIA_START_NGINX(nginx);
    DownloadRequest request;
    request.url = nginx.url(QStringLiteral("/game.bin"));
    request.targetPath = m_target->filePath(QStringLiteral("game.bin"));
    request.expectedSize = m_content.size();
    // No digest is set, so the validator alone decides whether the kept bytes may be used.
    request.resume = true;
    QVERIFY(writeFile(m_target->filePath(QStringLiteral(".game.bin.part")), pattern(1024 * 1024, 13)));
    // An ETag that nginx does not give for this file, so the condition in If-Range fails.
    QVERIFY(
        writeFile(m_target->filePath(QStringLiteral(".game.bin.part.info")), request.url.toEncoded() + "\n\"1-2\"\n"));

    const Run run = download(request);
    QVERIFY2(run.result.ok(), qPrintable(run.result.errorText));
    // 200 and not 206: the answer was the whole file, and the count of bytes below confirms that
    // the kept 1 MiB was not used.
    QCOMPARE(run.result.httpStatus, 200);
    QCOMPARE(run.result.bytes, qint64(m_content.size()));
    QCOMPARE(readFileOrMissing(request.targetPath), m_content);
    QCOMPARE(entries(m_target->path()), QStringList { QStringLiteral("game.bin") });
}

void TestFileDownload::partialKeptForNextRun_data()
{
    const QByteArray body = pattern(1000000, 15);
    QTest::addColumn<ScriptedResponse>("first");
    QTest::addColumn<QString>("end"); // "result", "cancel", "quit" (the engine goes while the body arrives)
    QTest::addColumn<bool>("kept");
    ScriptedResponse cut = ScriptedResponse::ok(body).header("ETag", "\"v1\"");
    cut.resetAfterBytes = 600000;
    ScriptedResponse stall = ScriptedResponse::ok(body).header("ETag", "\"v1\"");
    // Sends as much as the cut answer but leaves the connection open, so the transfer is still
    // under way when it is cancelled or the engine goes.
    stall.stallAfterBytes = 600000;
    QByteArray wrong = body;
    // One changed bit keeps the size at 1000000, so the file fails by its digest after arriving
    // whole. Keeping those bytes would make the next run fail as well.
    wrong[10] = char(wrong.at(10) ^ 1);
    QTest::newRow("attempts used up: kept") << cut << "result" << true;
    QTest::newRow("cancelled: kept") << stall << "cancel" << true;
    QTest::newRow("launcher quits: kept") << stall << "quit" << true;
    QTest::newRow("whole file fails its digest: dropped")
        << ScriptedResponse::ok(wrong).header("ETag", "\"v1\"") << "result" << false;
    QTest::newRow("longer than the file: dropped")
        << ScriptedResponse::ok(body + "x").header("ETag", "\"v1\"") << "result" << false;
}

// A download that ends without its file leaves what it fetched for the next
// run, unless the bytes are known to be of no use.
void TestFileDownload::partialKeptForNextRun()
{
    QFETCH(ScriptedResponse, first);
    QFETCH(QString, end);
    QFETCH(bool, kept);
    const QByteArray body = pattern(1000000, 15);
    ScriptedHttpServer server;
    QVERIFY(server.start());
    server.setRoute(QStringLiteral("/big.bin"), first);
    DownloadRequest request = resumable(server, body);
    // With a second attempt, the run itself would go on from the partial file before the test
    // could look at it.
    request.limits.maxAttempts = 1;
    // Long enough that the stalled rows end by the cancel or the engine's destruction and not by
    // the stall limit.
    request.limits.stallTimeoutMs = 60000;
    const QStringList partial { QStringLiteral(".big.bin.part"), QStringLiteral(".big.bin.part.info") };
    {
        // The inner scope ends the engine's life before the folder is inspected. In the "quit" row
        // that is the event under test.
        TransferEngine engine;
        QObject context;
        bool finished = false;
        qint64 received = 0;
        const quint64 id = engine.download(
            request, &context, [&finished](const DownloadResult&) { finished = true; },
            [&received](qint64 now, qint64) { received = now; });
        if (end == QLatin1String("result")) {
            QTRY_VERIFY_WITH_TIMEOUT(finished, 30000);
        } else {
            // Waits until part of the body has arrived, or there would be nothing to keep.
            QTRY_VERIFY_WITH_TIMEOUT(received > 0, 30000);
            if (end == QLatin1String("cancel")) {
                engine.cancel(id);
                // The cancel may take effect later on the event loop, so the listing is polled
                // until just the partial file and its note are there.
                QTRY_COMPARE(entries(m_target->path()), partial);
            }
        }
    }
    QCOMPARE(entries(m_target->path()), kept ? partial : QStringList());
    // Read before the next run uses the file up. A file that does not exist has size 0, which is
    // why the check below looks at kept first.
    const qint64 held = QFileInfo(m_target->filePath(partial.first())).size();
    QVERIFY(!kept || (held > 0 && held <= 600000));

    // The next run asks only for the rest.
    server.setRoute(QStringLiteral("/big.bin"), ScriptedResponse::ok(body).header("ETag", "\"v1\""));
    // Forgets the first run's requests, so that the first record read below belongs to the second
    // run.
    server.clearRecords();
    const Run run = download(request);
    QVERIFY2(run.result.ok(), qPrintable(run.result.errorText));
    QCOMPARE(readFileOrMissing(request.targetPath), body);
    // With 600000 bytes held, the second run fetches 400000 of 1000000 and asks for
    // "bytes=600000-".
    QCOMPARE(run.result.bytes, body.size() - (kept ? held : 0));
    const RecordedRequest asked = server.requests(QStringLiteral("/big.bin")).first();
    QCOMPARE(asked.header("range"), kept ? "bytes=" + QByteArray::number(held) + '-' : QByteArray());
    // The ETag was learned by the earlier engine, so the new one can know it just from the note
    // beside the partial file.
    QCOMPARE(asked.header("if-range"), kept ? QByteArray("\"v1\"") : QByteArray());
    QCOMPARE(entries(m_target->path()), QStringList { QStringLiteral("big.bin") });
}

// Two transfers of one target in one process never write to the same temporary file.
void TestFileDownload::sameTargetTwiceAtOnce()
{
    const QByteArray body = pattern(900000, 14);
    ScriptedResponse slow = ScriptedResponse::ok(body).header("ETag", "\"v1\"");
    // Holds both answers back for 300 ms, so the second transfer starts while the first is still
    // open.
    slow.delayMs = 300;
    ScriptedHttpServer server;
    QVERIFY(server.start());
    server.setRoute(QStringLiteral("/big.bin"), slow);
    DownloadRequest request;
    request.url = server.url(QStringLiteral("/big.bin"));
    request.targetPath = m_target->filePath(QStringLiteral("big.bin"));
    request.expectedDigest = ExpectedDigest::sha1(sha1Hex(body));
    // Resuming uses the fixed partial name, and it is over this name that the two transfers could
    // collide.
    request.resume = true;

    TransferEngine engine;
    QObject context;
    QVector<DownloadResult> results;
    for (int i = 0; i < 2; ++i)
        engine.download(request, &context, [&results](const DownloadResult& result) { results.append(result); });
    QTRY_COMPARE_WITH_TIMEOUT(results.size(), 2, 30000);
    for (const DownloadResult& result : qAsConst(results)) {
        QVERIFY2(result.ok(), qPrintable(result.errorText));
        // Both fetch the whole 900000 bytes; neither counts what the other has fetched as its own
        // part.
        QCOMPARE(result.bytes, qint64(body.size()));
    }
    QCOMPARE(readFileOrMissing(request.targetPath), body);
    // Whichever finishes last, one file remains under the target's name, and the temporary files
    // of both are gone.
    QCOMPARE(entries(m_target->path()), QStringList { QStringLiteral("big.bin") });
}

QTEST_GUILESS_MAIN(TestFileDownload)
#include "tst_filedownload.moc"
