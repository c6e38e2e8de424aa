/*
 * Runs fetchModelCache on the thread pool against a local server and checks what it leaves behind:
 * the cache folder, the game folder, the temporary folder, the reported progress and texts, and
 * the requests the server saw. Most tests fill a server folder with makeServerFolder, damage one
 * thing in it, start nginx or a scripted server and call runJob. The job's reports pass through a
 * ReportLink to the one m_recorder, which needs the test thread's event loop to run. init() gives
 * each test a fresh run folder, and cleanup() waits for the pool before deleting it. The archive
 * source and the transfer engine are shared by all tests.
 */
#include "gamefiles/jobreports.h"
#include "gamefiles/modelcache.h"
#include "net/transferengine.h"
#include "tests/support/devkey.h"
#include "tests/support/nginxserver.h"
#include "tests/support/scriptedhttpserver.h"
#include "tests/support/testca.h"
#include "tests/support/testfiles.h"
#include "trust/fileclaim.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtConcurrent>
#include <QtTest>

#include <algorithm>
#include <functional>
#include <memory>

namespace {

// Stands in for the loading dialog: records what the job reports, by name.
class Recorder final : public QObject {
    Q_OBJECT
public:
    QList<int> progress;
    QStringList estados;
public slots:
    void setEstado(const QString& text) { estados << text; }
    void setProgress(int value) { progress << value; }
};

// Files below dir, relative, sorted.
QStringList filesBelow(const QString& dir)
{
    QStringList files;
    // Hidden files are listed too, so partial downloads and other dot files show up in the
    // comparisons.
    QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << QDir(dir).relativeFilePath(it.next());
    // QDirIterator promises no order, and the tests compare whole lists.
    files.sort();
    return files;
}

// Port 0 lets the system pick a free port. The probe stops listening when it is destroyed on
// return, so a connection to that number is then refused.
quint16 closedPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// The job's side of a run: reports travel through the relay until the link goes.
struct ReportLink {
    // relay is declared before reports because reports is built with its address. Members are
    // destroyed in reverse, so relay also outlives this reference to reports.
    explicit ReportLink(QObject* target)
        : reports(std::make_shared<JobReports>(&relay, target))
    {
    }
    // The job holds its own shared reference to reports and may still be running here, for example
    // after runJob timed out. Detaching first cuts it off from relay and the target before relay
    // is destroyed.
    ~ReportLink() { reports->detach(); }
    QObject relay;
    std::shared_ptr<JobReports> reports;
};

// What a row does to a signed file on the server (path) before the run;
// scratch is a folder of its own.
using Spoil = std::function<bool(const QString& path, const QString& scratch)>;

// Leaves the file's bytes alone and replaces its signature with one that is valid, but made with a
// key the settings do not trust.
bool signedByAnotherKey(const QString& path, const QString& scratch)
{
    TestKeyPair other;
    return makeKeyPair(scratch, &other) && signWithKey(other.secretKeyPath, path);
}

// For rows whose served file stays good: the control row, and the one where the trusted keys are
// what changes.
bool leftAlone(const QString&, const QString&)
{
    return true;
}

// These must match the job's texts letter for letter. Their order in estados shows how far a run
// got: Preparing appears only in runs where the archive was accepted.
const QString Downloading = QStringLiteral("Descargando caché de modelos (grandes archivos)...");
const QString Preparing = QStringLiteral("Preparando extractor...");
const QString Extracting = QStringLiteral("Extrayendo caché, por favor espere...");

} // namespace

// Lets a function be a table column. The rows wrap each lambda in Spoil(...) because QTest checks
// the streamed value's type against the column's, and a bare lambda has a type of its own.
Q_DECLARE_METATYPE(Spoil)

class TestModelCache : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void progressInRange_data();
    void progressInRange();
    void extractsThenAsksOnlyForChanges();
    void extractorAlreadyThere();
    void takesUpPartialArchive();
    void archiveWithoutLength();
    void unreachableServer();
    void extractorNotTrusted_data();
    void extractorNotTrusted();
    void archiveSignature_data();
    void archiveSignature();
    void hostileAnswers_data();
    void hostileAnswers();
    void stopEndsStalledDownload();
    void stopEndsExtraction();

private:
    // Runs the job on the pool and lets its reports arrive.
    bool runJob(const ModelCacheSettings& settings);
    // Also creates the folder that will hold the archive. baseUrl has to include the "/models"
    // part.
    ModelCacheSettings settingsFor(const QString& baseUrl) const;
    // A server folder with the signed archive and a signed extractor under "models/".
    bool makeServerFolder(const QString& root, const QString& archiveSource);

    // Lives as long as the test object, unlike m_run, which is replaced for each test.
    QTemporaryDir m_fixtures;
    // Shared by all tests, so a test that changes it has to put the first contents back.
    QString m_source; // what the archive holds
    std::unique_ptr<QTemporaryDir> m_run;
    QString m_gameDir, m_cacheDir;
    // Belongs to the test thread, so reports from the pool reach it while that thread processes
    // events.
    Recorder m_recorder;
    // One engine for every run, as a play shares its engine with the job.
    std::shared_ptr<TransferEngine> m_engine;
};

// The certificate authority must exist before the process can trust it, and both must be in place
// before a test connects over TLS.
void TestModelCache::initTestCase()
{
    QVERIFY2(TestCa::ensure(), qPrintable(TestCa::errorText()));
    QVERIFY(TestCa::trustInProcess());
    m_engine = std::make_shared<TransferEngine>();
    QVERIFY(m_fixtures.isValid());
    m_source = m_fixtures.filePath(QStringLiteral("source"));
    QVERIFY(writeFile(m_source + QStringLiteral("/veh/car.dff"), QByteArray(40000, 'd')));
    QVERIFY(writeFile(m_source + QStringLiteral("/veh/car.txd"), "texture v1"));
    QVERIFY(writeFile(m_source + QStringLiteral("/skins.txt"), "skins v1"));
}

void TestModelCache::init()
{
    m_run = std::make_unique<QTemporaryDir>();
    QVERIFY(m_run->isValid());
    m_gameDir = m_run->filePath(QStringLiteral("game"));
    // Just a path: the folder is not created here, so a run has to make it. unreachableServer
    // checks that it does, even with nothing to extract. The spaces in it also have to survive
    // being handed to the extractor.
    m_cacheDir = m_run->filePath(QStringLiteral("docs/GTA San Andreas User Files/SAMP/cache/203.0.113.10.7777"));
    QVERIFY(QDir().mkpath(m_gameDir));
    m_recorder.progress.clear();
    m_recorder.estados.clear();
}

void TestModelCache::cleanup()
{
    // A job still running would go on using files in m_run, so the folder is deleted after the
    // pool is idle. A job that has not ended within 30 seconds fails the test.
    QVERIFY(QThreadPool::globalInstance()->waitForDone(30000));
    m_run.reset();
}

ModelCacheSettings TestModelCache::settingsFor(const QString& baseUrl) const
{
    ModelCacheSettings settings;
    settings.cacheDir = m_cacheDir;
    settings.archivePath = m_run->filePath(QStringLiteral("tmp/models.7z"));
    QDir().mkpath(QFileInfo(settings.archivePath).absolutePath());
    settings.baseUrl = baseUrl;
    settings.trustedKeys = QStringList { devPublicKey() };
    return settings;
}

// The chain stops at the first step that fails. Each file is signed after it is written, under its
// name with the "models/" prefix, since the signature speaks for the file's place as well as its
// bytes. The extractor is the system's 7zz under the name the job asks for; the library is plain
// text that only has to be present and signed.
bool TestModelCache::makeServerFolder(const QString& root, const QString& archiveSource)
{
    const QString models = root + QStringLiteral("/models");
    return QDir().mkpath(models) && make7zArchive(archiveSource, models + QStringLiteral("/models.7z"))
        && signServedFile(models + QStringLiteral("/models.7z"), QStringLiteral("models/models.7z"))
        && QFile::copy(QStringLiteral("/usr/bin/7zz"), models + QStringLiteral("/7z.exe"))
        && writeFile(models + QStringLiteral("/7z.dll"), "the extractor's library")
        && signServedFile(models + QStringLiteral("/7z.exe"), QStringLiteral("models/7z.exe"))
        && signServedFile(models + QStringLiteral("/7z.dll"), QStringLiteral("models/7z.dll"));
}

// True means that the job ended within 60 seconds, not that it succeeded. Tests read the outcome
// from the folders, the recorder and the server's log.
bool TestModelCache::runJob(const ModelCacheSettings& settings)
{
    m_recorder.progress.clear();
    m_recorder.estados.clear();
    ReportLink link(&m_recorder);
    // Assigning to QFuture<void> drops the job's result; stopEndsExtraction keeps the typed future
    // because it needs the outcome.
    QFuture<void> job = QtConcurrent::run(&fetchModelCache, m_engine, settings, m_gameDir, link.reports);
    // qWaitFor keeps the event loop turning, so reports arrive while the job runs. On a timeout
    // the link is detached on return and cleanup() waits for the job itself.
    if (!QTest::qWaitFor([&] { return job.isFinished(); }, 60000))
        return false;
    // Reports posted just before the job ended may still be queued. They have to be delivered
    // before link goes out of scope.
    QCoreApplication::processEvents();
    return true;
}

void TestModelCache::progressInRange_data()
{
    QTest::addColumn<qint64>("received");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("to");
    QTest::addColumn<int>("value");
    // 50 of 200 is 25 percent; 25 percent of the 35 steps between 35 and 70 is 8.75, cut to 8,
    // which gives 43.
    QTest::newRow("quarter of the archive") << qint64(50) << qint64(200) << 35 << 70 << 43;
    QTest::newRow("start") << qint64(0) << qint64(200) << 35 << 70 << 35;
    QTest::newRow("end") << qint64(200) << qint64(200) << 35 << 70 << 70;
    QTest::newRow("percent truncated first") << qint64(1) << qint64(3) << 35 << 70 << 46;
    // 70 percent of a range of 2 is 1.4, cut to 1, so the bar shows 31.
    QTest::newRow("narrow range") << qint64(7) << qint64(10) << 30 << 32 << 31;
    // Both sizes are beyond a signed 32-bit integer, so narrower arithmetic would show here: 75
    // percent of 35 is 26.25, which gives 61.
    QTest::newRow("large file") << qint64(3000000000) << qint64(4000000000) << 35 << 70 << 61;
    // Without a positive total there is no share to compute, and -1 stands for no value; the zero
    // row also guards against a division by zero.
    QTest::newRow("unknown total") << qint64(50) << qint64(-1) << 35 << 70 << -1;
    QTest::newRow("zero total") << qint64(0) << qint64(0) << 35 << 70 << -1;
}

void TestModelCache::progressInRange()
{
    QFETCH(qint64, received);
    QFETCH(qint64, total);
    QFETCH(int, from);
    QFETCH(int, to);
    QFETCH(int, value);
    // The leading :: is needed because this slot has the same name and hides the free function
    // under test.
    QCOMPARE(::progressInRange(received, total, from, to), value);
}

// First run: archive and extractor downloaded, checked, extracted, all removed.
// Second run: the server answers "not modified", nothing is fetched or touched.
// Third run: a new archive on the server is extracted again.
void TestModelCache::extractsThenAsksOnlyForChanges()
{
    const QString root = m_run->filePath(QStringLiteral("www"));
    QVERIFY(makeServerFolder(root, m_source));
    NginxServer server(root);
    QVERIFY2(server.start(), qPrintable(server.errorText()));
    const ModelCacheSettings settings = settingsFor(server.baseUrl() + QStringLiteral("/models"));

    // A file of an earlier cache is overwritten, other files are kept.
    QVERIFY(writeFile(m_cacheDir + QStringLiteral("/skins.txt"), "old"));
    // Not in the archive, so its survival shows that extraction adds to the folder instead of
    // replacing it.
    QVERIFY(writeFile(m_cacheDir + QStringLiteral("/player.dff"), "kept"));

    QVERIFY(runJob(settings));
    // The expected names are in sorted order, as filesBelow returns them. The marker is the one
    // file that comes from neither the archive nor this test.
    QCOMPARE(filesBelow(m_cacheDir),
        (QStringList { modelCacheMarkerName(), QStringLiteral("player.dff"), QStringLiteral("skins.txt"),
            QStringLiteral("veh/car.dff"), QStringLiteral("veh/car.txd") }));
    QCOMPARE(readFile(m_cacheDir + QStringLiteral("/skins.txt")), QByteArray("skins v1"));
    QCOMPARE(readFile(m_cacheDir + QStringLiteral("/player.dff")), QByteArray("kept"));
    QCOMPARE(readFile(m_cacheDir + QStringLiteral("/veh/car.dff")), QByteArray(40000, 'd'));
    // The extractor was downloaded into the game folder and must be gone again after the run.
    QCOMPARE(filesBelow(m_gameDir), QStringList());
    QVERIFY(!QFile::exists(settings.archivePath));

    QCOMPARE(m_recorder.estados, (QStringList { Downloading, Preparing, Extracting }));
    const QList<int> first = m_recorder.progress;
    // 35 to 70 is the archive's download. The steps between depend on how the data arrives, so
    // only the ends, the 70 and the rising order are checked.
    QCOMPARE(first.value(0), 35);
    QCOMPARE(first.mid(first.size() - 2), (QList<int> { 95, 100 }));
    QVERIFY(first.contains(70));
    QVERIFY(std::is_sorted(first.begin(), first.end()));
    // nginx writes its log on its own time, and a line can appear after the client already has the
    // answer. The check is therefore repeated until the line is there.
    QTRY_COMPARE(server.accessLog(QByteArrayLiteral("/models/7z.exe.minisig")).size(), 1);
    QCOMPARE(server.accessLog(QByteArrayLiteral("/models/7z.dll.minisig")).size(), 1);

    // Nothing changed on the server: the signature (which gives the size
    // the archive must have) and one conditional request, no extractor.
    QVERIFY(writeFile(m_cacheDir + QStringLiteral("/skins.txt"), "edited by the player"));
    // From here on the log holds the second run's requests alone, so the count of 2 below is
    // exact.
    server.clearAccessLog();
    QVERIFY(runJob(settings));
    // The 70 that ends a download is absent, because a "not modified" answer brings no archive.
    QCOMPARE(m_recorder.progress, (QList<int> { 35, 95, 100 }));
    QCOMPARE(m_recorder.estados, QStringList { Downloading });
    QTRY_COMPARE(server.accessLog().size(), 2);
    QCOMPARE(server.accessLog().first().uri, QByteArrayLiteral("/models/models.7z.minisig"));
    const NginxLogEntry ask = server.accessLog().last();
    QCOMPARE(ask.uri, QByteArrayLiteral("/models/models.7z"));
    QCOMPARE(ask.status, 304);
    QVERIFY(!ask.ifNoneMatch.isEmpty());
    // The edit would have been overwritten by an extraction, so it proves that none took place.
    QCOMPARE(readFile(m_cacheDir + QStringLiteral("/skins.txt")), QByteArray("edited by the player"));
    QCOMPARE(filesBelow(m_gameDir), QStringList());

    // A new archive is fetched and extracted.
    QVERIFY(writeFile(m_source + QStringLiteral("/skins.txt"), "skins v2"));
    QVERIFY(make7zArchive(m_source, root + QStringLiteral("/models/models.7z")));
    QVERIFY(signServedFile(root + QStringLiteral("/models/models.7z"), QStringLiteral("models/models.7z")));
    // nginx's validators are the file's size and mtime in whole seconds: an
    // archive of the same size rebuilt within the second would look unchanged.
    QFile rebuilt(root + QStringLiteral("/models/models.7z"));
    QVERIFY(rebuilt.open(QIODevice::ReadWrite));
    // Changing the time after signing is fine, since the signature covers the contents and not the
    // file's date.
    QVERIFY(rebuilt.setFileTime(QDateTime::currentDateTime().addSecs(60), QFileDevice::FileModificationTime));
    rebuilt.close();
    // Puts the shared source back, as other tests expect "skins v1" from it. The archive on the
    // server is already built and keeps v2.
    QVERIFY(writeFile(m_source + QStringLiteral("/skins.txt"), "skins v1"));
    server.clearAccessLog();
    QVERIFY(runJob(settings));
    QCOMPARE(readFile(m_cacheDir + QStringLiteral("/skins.txt")), QByteArray("skins v2"));
    // value(0) yields an empty entry while the log has no line yet, so the check can retry instead
    // of reading past the end. A 200 shows that the whole archive was sent, not a 304.
    QTRY_COMPARE(server.accessLog(QByteArrayLiteral("/models/models.7z")).value(0).status, 200);
    QCOMPARE(m_recorder.estados, (QStringList { Downloading, Preparing, Extracting }));
}

// With 7z.exe and 7z.dll already in the game folder only their signatures are
// fetched, and both are removed at the end all the same.
void TestModelCache::extractorAlreadyThere()
{
    const QString root = m_run->filePath(QStringLiteral("www"));
    QVERIFY(makeServerFolder(root, m_source));
    // The copies are the same bytes as the signed files on the server, so the signatures fetched
    // for them fit.
    QVERIFY(QFile::copy(root + QStringLiteral("/models/7z.exe"), m_gameDir + QStringLiteral("/7z.exe")));
    QVERIFY(QFile::copy(root + QStringLiteral("/models/7z.dll"), m_gameDir + QStringLiteral("/7z.dll")));
    NginxServer server(root);
    QVERIFY2(server.start(), qPrintable(server.errorText()));

    QVERIFY(runJob(settingsFor(server.baseUrl() + QStringLiteral("/models"))));
    QCOMPARE(readFile(m_cacheDir + QStringLiteral("/skins.txt")), QByteArray("skins v1"));
    QCOMPARE(filesBelow(m_gameDir), QStringList());
    // Waiting for a request that must come makes the zero counts below mean more: an empty log
    // could also be one not written yet.
    QTRY_COMPARE(server.accessLog(QByteArrayLiteral("/models/7z.dll.minisig")).size(), 1);
    QCOMPARE(server.accessLog(QByteArrayLiteral("/models/7z.exe")).size(), 0);
    QCOMPARE(server.accessLog(QByteArrayLiteral("/models/7z.dll")).size(), 0);
}

// A run killed half way through the archive left its partial file: the next
// one asks nginx for the rest only; older leftovers go.
void TestModelCache::takesUpPartialArchive()
{
    const QString root = m_run->filePath(QStringLiteral("www"));
    QVERIFY(makeServerFolder(root, m_source));
    NginxServer server(root);
    QVERIFY2(server.start(), qPrintable(server.errorText()));
    const ModelCacheSettings settings = settingsFor(server.baseUrl() + QStringLiteral("/models"));
    const QFileInfo served(root + QStringLiteral("/models/models.7z"));
    const QByteArray archive = readFile(served.filePath());
    // nginx's ETag: modification time and size in hexadecimal.
    const QByteArray etag = '"' + QByteArray::number(served.lastModified().toSecsSinceEpoch(), 16) + '-'
        + QByteArray::number(served.size(), 16) + '"';
    const int half = archive.size() / 2;
    const QString temp = QFileInfo(settings.archivePath).absolutePath();
    // The name and the .info file beside it are the ones a stopped run leaves, as
    // stopEndsStalledDownload shows.
    QVERIFY(writeFile(temp + QStringLiteral("/.models.7z.part"), archive.left(half)));
    // First line the URL the part came from, second line the ETag it had. Both must fit what is
    // asked for now, or the part could belong to another archive.
    QVERIFY(writeFile(temp + QStringLiteral("/.models.7z.part.info"),
        QUrl(settings.baseUrl + QStringLiteral("/models.7z")).toEncoded() + '\n' + etag + '\n'));
    // A leftover with a random middle part in its name, which the run has to delete rather than
    // continue.
    QVERIFY(writeFile(temp + QStringLiteral("/.models.7z.Ab12Cd.part"), "stale"));

    QVERIFY(runJob(settings));
    QCOMPARE(readFile(m_cacheDir + QStringLiteral("/skins.txt")), QByteArray("skins v1"));
    QTRY_COMPARE(server.accessLog(QByteArrayLiteral("/models/models.7z")).size(), 1);
    const NginxLogEntry fetched = server.accessLog(QByteArrayLiteral("/models/models.7z")).first();
    // 206 means that nginx found the ETag in If-Range still valid and sent just the range; with a
    // changed file it would answer 200 with the whole archive.
    QCOMPARE(fetched.status, 206);
    // For an archive of 301 bytes half is 150: the request says "bytes=150-" and the answer's body
    // is the remaining 151 bytes.
    QCOMPARE(fetched.range, "bytes=" + QByteArray::number(half) + '-');
    QCOMPARE(QByteArray(fetched.ifRange).replace("\\x22", "\""), etag); // nginx's log escapes quotes
    QCOMPARE(fetched.bodyBytes, qint64(archive.size() - half));
    // Nothing may stay behind: not the archive, the part, its .info file or the stale leftover.
    QCOMPARE(filesBelow(temp).join(QLatin1Char(' ')), QString());
}

// Without a length the archive's download reports nothing between 35 and 70.
void TestModelCache::archiveWithoutLength()
{
    const QString root = m_run->filePath(QStringLiteral("www"));
    QVERIFY(makeServerFolder(root, m_source));
    // nginx gives a length for a plain file, so this case needs the scripted server, with a route
    // for every file the job asks for.
    ScriptedHttpServer server;
    QVERIFY(server.start());
    for (const QString& name : { QStringLiteral("7z.exe"), QStringLiteral("7z.dll") }) {
        const QString path = root + QStringLiteral("/models/") + name;
        server.setRoute(QStringLiteral("/models/") + name, ScriptedResponse::ok(readFile(path)));
        server.setRoute(QStringLiteral("/models/") + name + QStringLiteral(".minisig"),
            ScriptedResponse::ok(readFile(path + QStringLiteral(".minisig"))));
    }
    ScriptedResponse archive = ScriptedResponse::ok(readFile(root + QStringLiteral("/models/models.7z")));
    archive.omitContentLength = true;
    server.setRoute(QStringLiteral("/models/models.7z"), archive);
    server.setRoute(QStringLiteral("/models/models.7z.minisig"),
        ScriptedResponse::ok(readFile(root + QStringLiteral("/models/models.7z.minisig"))));

    QVERIFY(runJob(settingsFor(server.baseUrl() + QStringLiteral("/models"))));
    // With the total unknown there is no share to show, so the bar goes from 35 straight to 70
    // when the download ends.
    QCOMPARE(m_recorder.progress, (QList<int> { 35, 70, 95, 100 }));
    QCOMPARE(readFile(m_cacheDir + QStringLiteral("/veh/car.txd")), QByteArray("texture v1"));
}

// Nothing to fetch: the bar runs 35, 70, 95, 100 and the texts move on with
// it, nothing is extracted and the job returns.
void TestModelCache::unreachableServer()
{
    QVERIFY(runJob(settingsFor(QStringLiteral("https://127.0.0.1:%1/models").arg(closedPort()))));
    QCOMPARE(m_recorder.progress, (QList<int> { 35, 70, 95, 100 }));
    // Preparing is left out, since without an archive no extractor is fetched.
    QCOMPARE(m_recorder.estados, (QStringList { Downloading, Extracting }));
    QVERIFY(QDir(m_cacheDir).exists());
    QCOMPARE(filesBelow(m_cacheDir), QStringList());
    QCOMPARE(filesBelow(m_gameDir), QStringList());
}

// An extractor without a good signature is never run: a stand-in that would
// leave a trace when run stays unrun, the archive is removed unextracted.
void TestModelCache::extractorNotTrusted_data()
{
    QTest::addColumn<Spoil>("spoil"); // done to the served 7z.exe
    QTest::addColumn<bool>("keyTrusted");
    QTest::newRow("other key") << Spoil(signedByAnotherKey) << true;
    // The added line is a shell comment, so the changed script would still run and leave its trace
    // if the job started it.
    QTest::newRow("changed after signing")
        << Spoil([](const QString& path, const QString&) { return writeFile(path, readFile(path) + "# changed\n"); })
        << true;
    // 7z.exe itself stays well signed here; the unsigned library alone must keep it from running.
    QTest::newRow("library unsigned") << Spoil([](const QString& path, const QString&) {
        return QFile::remove(QFileInfo(path).absolutePath() + QStringLiteral("/7z.dll.minisig"));
    }) << true;
    // Files and signatures are all good, but with an empty list of keys no signature can count.
    QTest::newRow("no trusted key") << Spoil(leftAlone) << false;
    // Well signed, but not as this file: a launcher release, the root's extractor.
    QTest::newRow("signed program served as 7z.exe") << Spoil([](const QString& path, const QString&) {
        return signWithDevKey(path, QStringLiteral("Vendramoria 10.25.7"));
    }) << true;
    // The name in the signature lacks the "models/" prefix, so a good signature for one place is
    // refused in another.
    QTest::newRow("the root's 7z.exe served under models/")
        << Spoil([](const QString& path, const QString&) { return signServedFile(path, QStringLiteral("7z.exe")); })
        << true;
}

void TestModelCache::extractorNotTrusted()
{
    QFETCH(Spoil, spoil);
    QFETCH(bool, keyTrusted);
    const QString root = m_run->filePath(QStringLiteral("www"));
    QVERIFY(makeServerFolder(root, m_source));
    const QString exe = root + QStringLiteral("/models/7z.exe");
    const QString trace = m_run->filePath(QStringLiteral("extractor-ran"));
    QVERIFY(QFile::remove(exe));
    // A script that creates the trace file when it runs. That the job does run such a script when
    // it is well signed is shown by stopEndsExtraction, so a missing trace here means a refusal.
    QVERIFY(writeFile(exe, "#!/bin/sh\ntouch '" + trace.toUtf8() + "'\n"));
    // Signed properly before the row spoils it, so that each row differs from a good extractor in
    // one respect.
    QVERIFY(signServedFile(exe, QStringLiteral("models/7z.exe")));
    QVERIFY(spoil(exe, m_run->filePath(QStringLiteral("keys"))));
    NginxServer server(root);
    QVERIFY2(server.start(), qPrintable(server.errorText()));
    ModelCacheSettings settings = settingsFor(server.baseUrl() + QStringLiteral("/models"));
    if (!keyTrusted)
        settings.trustedKeys.clear();

    QVERIFY(runJob(settings));
    QVERIFY(!QFile::exists(trace));
    QCOMPARE(filesBelow(m_cacheDir), QStringList());
    QCOMPARE(filesBelow(m_gameDir), QStringList());
    QVERIFY(!QFile::exists(settings.archivePath));
    QCOMPARE(m_recorder.progress.mid(m_recorder.progress.size() - 2), (QList<int> { 95, 100 }));
}

// The archive is extracted only with a good signature from a trusted key;
// otherwise it goes unextracted, the extractor is not even fetched, and the
// job ends as after a failed download.
void TestModelCache::archiveSignature_data()
{
    QTest::addColumn<Spoil>("spoil"); // done to the served archive
    QTest::addColumn<bool>("extracted");
    // The control row: the same setup extracts when nothing is spoiled, so the other rows fail for
    // their own reason.
    QTest::newRow("good") << Spoil(leftAlone) << true;
    QTest::newRow("missing") << Spoil([](const QString& path, const QString&) {
        return QFile::remove(path + QStringLiteral(".minisig"));
    }) << false;
    QTest::newRow("other key") << Spoil(signedByAnotherKey) << false;
    // The signature file is left as it was and no longer fits the archive's new bytes.
    QTest::newRow("archive changed after signing") << Spoil([](const QString& path, const QString& scratch) {
        return writeFile(scratch + QStringLiteral("/skins.txt"), "not what was signed") && make7zArchive(scratch, path);
    }) << false;
    // The base package with its own good signature, where the models are asked for.
    QTest::newRow("base.7z and its signature as models.7z") << Spoil([](const QString& path, const QString& scratch) {
        return writeFile(scratch + QStringLiteral("/gta_sa.exe"), "the whole game") && QFile::remove(path)
            && make7zArchive(scratch, path) && signServedFile(path, QStringLiteral("base.7z"));
    }) << false;
    // The signature is by the trusted key and covers these very bytes; just the size in its
    // comment is one byte too large, which is enough for a refusal.
    QTest::newRow("signature claims another size") << Spoil([](const QString& path, const QString&) {
        return signWithDevKey(path, FileClaim::comment(QStringLiteral("models/models.7z"), QFileInfo(path).size() + 1));
    }) << false;
}

void TestModelCache::archiveSignature()
{
    QFETCH(Spoil, spoil);
    QFETCH(bool, extracted);
    const QString root = m_run->filePath(QStringLiteral("www"));
    QVERIFY(makeServerFolder(root, m_source));
    const QString archive = root + QStringLiteral("/models/models.7z");
    QVERIFY(spoil(archive, m_run->filePath(QStringLiteral("other"))));
    NginxServer server(root);
    QVERIFY2(server.start(), qPrintable(server.errorText()));
    const ModelCacheSettings settings = settingsFor(server.baseUrl() + QStringLiteral("/models"));

    QVERIFY(runJob(settings));
    QTRY_COMPARE(server.accessLog(QByteArrayLiteral("/models/models.7z.minisig")).size(), 1);
    QVERIFY(!QFile::exists(settings.archivePath));
    QCOMPARE(filesBelow(m_gameDir), QStringList());
    // The same last steps whether or not the archive was accepted: a refusal still moves the bar
    // to its end.
    QCOMPARE(m_recorder.progress.mid(m_recorder.progress.size() - 3), (QList<int> { 70, 95, 100 }));
    if (extracted) {
        QCOMPARE(readFile(m_cacheDir + QStringLiteral("/skins.txt")), QByteArray("skins v1"));
        QCOMPARE(m_recorder.estados, (QStringList { Downloading, Preparing, Extracting }));
    } else {
        QCOMPARE(filesBelow(m_cacheDir), QStringList());
        QCOMPARE(m_recorder.estados, (QStringList { Downloading, Extracting }));
        // Shows that the archive's signature is judged before the extractor is asked for.
        QCOMPARE(server.accessLog(QByteArrayLiteral("/models/7z.exe")).size(), 0);
    }
}

// A broken or hostile server can neither fill the disk nor make the job
// inflate a compressed answer: every file has a cap, signatures are fetched
// as sent. In each case nothing is extracted and the job ends as after a
// failed download.
void TestModelCache::hostileAnswers_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("fault");
    QTest::newRow("endless archive signature") << "models.7z.minisig"
                                               << "endless";
    QTest::newRow("compressed archive signature") << "models.7z.minisig"
                                                  << "gzip";
    // The archive and its signature stay good in this row and the next, so the job gets as far as
    // fetching the extractor.
    QTest::newRow("endless extractor") << "7z.exe"
                                       << "endless";
    QTest::newRow("endless extractor signature") << "7z.exe.minisig"
                                                 << "endless";
    QTest::newRow("archive over its limit") << "models.7z"
                                            << "limit";
}

void TestModelCache::hostileAnswers()
{
    QFETCH(QString, path);
    QFETCH(QString, fault);
    const QString root = m_run->filePath(QStringLiteral("www"));
    QVERIFY(makeServerFolder(root, m_source));
    ScriptedHttpServer server;
    QVERIFY(server.start());
    // Every file is first served properly; the one route under test is then replaced below, so the
    // fault is the only difference.
    for (const QString& name : { QStringLiteral("models.7z"), QStringLiteral("7z.exe"), QStringLiteral("7z.dll") }) {
        for (const QString& file : QStringList { name, name + QStringLiteral(".minisig") })
            server.setRoute(QStringLiteral("/models/") + file,
                ScriptedResponse::ok(readFile(root + QStringLiteral("/models/") + file)));
    }
    ScriptedResponse hostile = ScriptedResponse::ok(QByteArray(64 * 1024, 'x'));
    if (fault == QLatin1String("endless")) {
        // The body goes on without end, so the job finishes within runJob's 60 seconds only if it
        // stops reading at a cap.
        hostile.endlessBody = true;
    } else if (fault == QLatin1String("gzip")) {
        // A good signature, sent compressed although nobody asked for it.
        QProcess gzip;
        // With -c gzip writes to its output and leaves the served file in place.
        gzip.start(QStringLiteral("gzip"), { QStringLiteral("-c"), root + QStringLiteral("/models/") + path });
        QVERIFY(gzip.waitForFinished());
        hostile = ScriptedResponse::ok(gzip.readAllStandardOutput()).header("Content-Encoding", "gzip");
    }
    // In the limit row the server behaves well; the cap in the settings is lowered below the
    // archive's size instead.
    if (fault != QLatin1String("limit"))
        server.setRoute(QStringLiteral("/models/") + path, hostile);
    ModelCacheSettings settings = settingsFor(server.baseUrl() + QStringLiteral("/models"));
    if (fault == QLatin1String("limit"))
        settings.maxArchiveBytes = 32; // the test archive compresses to a few hundred bytes

    QVERIFY(runJob(settings));
    QCOMPARE(filesBelow(m_cacheDir), QStringList());
    QCOMPARE(filesBelow(m_gameDir), QStringList());
    QVERIFY(!QFile::exists(settings.archivePath));
    QCOMPARE(m_recorder.progress.mid(m_recorder.progress.size() - 2), (QList<int> { 95, 100 }));
    // The rule is checked for every signature requested, not just the spoiled one: each request
    // must ask for an uncompressed answer.
    for (const RecordedRequest& request : server.requests()) {
        if (request.path.endsWith(QLatin1String(".minisig")))
            QCOMPARE(request.header("Accept-Encoding"), QByteArray("identity"));
    }
}

// A stop request (the launcher closing) ends a download that has stalled,
// long before the stall timeout; what came stays for the next start.
void TestModelCache::stopEndsStalledDownload()
{
    ScriptedHttpServer server;
    QVERIFY(server.start());
    const QString archive = m_run->filePath(QStringLiteral("models.7z"));
    // Not a real archive, which does not matter as the download is cut off before anything is
    // extracted.
    QVERIFY(writeFile(archive, QByteArray(100000, 'm')));
    QVERIFY(signServedFile(archive, QStringLiteral("models/models.7z")));
    ScriptedResponse stall = ScriptedResponse::ok(readFile(archive));
    // Half of the content arrives and then the connection stays open and silent.
    stall.stallAfterBytes = 50000;
    server.setRoute(QStringLiteral("/models/models.7z"), stall);
    server.setRoute(QStringLiteral("/models/models.7z.minisig"),
        ScriptedResponse::ok(readFile(archive + QStringLiteral(".minisig"))));
    ModelCacheSettings settings = settingsFor(server.baseUrl() + QStringLiteral("/models"));
    // Two minutes, against the 10 seconds allowed below, so a job that ends in time was ended by
    // the stop and not by the stall timeout.
    settings.stallTimeoutMs = 120000;

    ReportLink link(&m_recorder);
    // Started by hand instead of with runJob, which would block until the job ends and leave no
    // moment to send the stop.
    QFuture<void> job = QtConcurrent::run(&fetchModelCache, m_engine, settings, m_gameDir, link.reports);
    // The stop has to meet a running download, so wait until the server has seen the archive's
    // request.
    QTRY_COMPARE_WITH_TIMEOUT(server.requestCount(QStringLiteral("/models/models.7z")), 1, 20000);
    QVERIFY(!job.isFinished());
    link.reports->requestStop();
    QTRY_VERIFY_WITH_TIMEOUT(job.isFinished(), 10000);
    // The transfer itself must be dropped too, not just the job waiting for it.
    QTRY_COMPARE(server.openConnections(), 0);
    QCOMPARE(server.requestCount(QStringLiteral("/models/7z.exe")), 0);
    QVERIFY(!QFile::exists(settings.archivePath));
    // The part and its .info file together are what takesUpPartialArchive continues from.
    QCOMPARE(filesBelow(QFileInfo(settings.archivePath).absolutePath()),
        (QStringList { QStringLiteral(".models.7z.part"), QStringLiteral(".models.7z.part.info") }));
}

// Closing the launcher while 7-Zip runs ends it; nothing is remembered as extracted.
void TestModelCache::stopEndsExtraction()
{
    const QString root = m_run->filePath(QStringLiteral("www"));
    QVERIFY(makeServerFolder(root, m_source));
    const QString exe = root + QStringLiteral("/models/7z.exe");
    const QString started = m_run->filePath(QStringLiteral("extractor-started"));
    QVERIFY(QFile::remove(exe));
    // The script first leaves a sign that it runs and then sleeps for 60 seconds. exec puts sleep
    // in the shell's own process, so ending the process the job started leaves no sleeping child
    // behind.
    QVERIFY(writeFile(exe, "#!/bin/sh\n: > '" + started.toUtf8() + "'\nexec sleep 60\n"));
    QVERIFY(signServedFile(exe, QStringLiteral("models/7z.exe")));
    NginxServer server(root);
    QVERIFY2(server.start(), qPrintable(server.errorText()));
    const ModelCacheSettings settings = settingsFor(server.baseUrl() + QStringLiteral("/models"));

    ReportLink link(&m_recorder);
    const QFuture<ModelCacheResult> job
        = QtConcurrent::run(&fetchModelCache, m_engine, settings, m_gameDir, link.reports);
    // By now the archive has been accepted and the extractor is running, so the stop falls into
    // the extraction and not into a download.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(started), 20000);
    link.reports->requestStop();
    // 10 seconds are far less than the script's sleep, so the job cannot have ended by waiting it
    // out.
    QTRY_VERIFY_WITH_TIMEOUT(job.isFinished(), 10000);
    QCOMPARE(job.result().outcome, ModelCacheResult::Outcome::Stopped);
    // An empty folder also means no marker, so the next run does not take the cache for an
    // extracted one.
    QCOMPARE(filesBelow(m_cacheDir), QStringList());
    QCOMPARE(filesBelow(m_gameDir), QStringList());
    QVERIFY(!QFile::exists(settings.archivePath));
}

QTEST_MAIN(TestModelCache)
#include "tst_modelcache.moc"
