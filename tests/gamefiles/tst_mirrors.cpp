#include "gamefiles/jobreports.h"
#include "gamefiles/modelcache.h"
#include "gamefiles/rememberedmanifest.h"
#include "gamefiles/updater.h"
#include "gamefiles/verificationrun.h"
#include "net/serverchoice.h"
#include "net/transferengine.h"
#include "tests/support/capturedlog.h"
#include "tests/support/devkey.h"
#include "tests/support/nginxserver.h"
#include "tests/support/scriptedhttpserver.h"
#include "tests/support/testca.h"
#include "tests/support/testdata.h"
#include "tests/support/testfiles.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>
#include <QtConcurrent>

#include <memory>

// Repairs when the update server is down, from the start or half way: the
// same files from its mirrors, which are checked as strictly as the server.
// Two (or three) real nginx servers over TLS on loopback.
namespace {

bool logged(const QStringList& log, const QString& text)
{
    for (const QString& line : log) {
        if (line.contains(text))
            return true;
    }
    return false;
}

// Copies every file under from to the same place under to, as an operator fills a mirror.
bool copyTree(const QString& from, const QString& to)
{
    QDirIterator it(from, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString target = to + path.mid(from.size());
        if (!QDir().mkpath(QFileInfo(target).absolutePath()) || !QFile::copy(path, target))
            return false;
    }
    return true;
}

qint64 bodyBytes(const NginxServer& server)
{
    qint64 bytes = 0;
    for (const NginxLogEntry& entry : server.accessLog())
        bytes += entry.bodyBytes;
    return bytes;
}

struct Run {
    bool finished = false;
    bool ok = false;
    VerificationResult result;
    QStringList log;
};

} // namespace

class TestMirrors final : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void mainDownFromTheStart();
    void mainStopsDuringRepair_data();
    void mainStopsDuringRepair();
    void wrongFileOnMirrorTriesNext();
    void unsignedManifestListIgnored_data();
    void unsignedManifestListIgnored();
    void rememberedListUsedAtNextStart();
    void archiveOfAnotherSizeRefusedAtHead();
    void staleManifestOnMirrorRefused_data();
    void staleManifestOnMirrorRefused();
    void expiredManifestFromUpdateServerUsed();
    void failureLastsOneRun();
    void outageChecksAgainstRememberedManifest();

private:
    UpdaterSettings settings() const;
    // files under www/files, the manifest (listing mirrors) at www/manifest.json, signed;
    // with a "version" when >= 0, and an "expires" that many days from now unless 0.
    bool publish(const QMap<QString, QByteArray>& files, const QStringList& mirrors = {}, bool sign = true,
        qint64 version = -1, int expiresInDays = 0);
    // A mirror filled with a copy of the update tree as it is now (or left empty).
    bool startMirror(
        NginxServer** server, QTemporaryDir** www, bool fill = true, const NginxServer::Options& options = {});
    void useServers(const QStringList& builtInMirrors);
    // Runs a verification; during() is called each 20 ms while it runs.
    Run verify(const std::function<void()>& during = {});
    QString manifestUrl() const { return m_main->baseUrl() + QStringLiteral("/manifest.json"); }

    std::unique_ptr<QTemporaryDir> m_www;
    std::unique_ptr<QTemporaryDir> m_game;
    std::unique_ptr<QTemporaryDir> m_data; // the launcher's data folder
    std::unique_ptr<NginxServer> m_main;
    std::vector<std::unique_ptr<QTemporaryDir>> m_mirrorTrees;
    std::vector<std::unique_ptr<NginxServer>> m_mirrors;
};

void TestMirrors::initTestCase()
{
    QVERIFY2(TestCa::trustInProcess(), qPrintable(TestCa::errorText()));
    QVERIFY(!devPublicKey().isEmpty());
    CapturedLog::start();
}

void TestMirrors::init()
{
    m_www.reset(new QTemporaryDir);
    m_game.reset(new QTemporaryDir);
    m_data.reset(new QTemporaryDir);
    QVERIFY(m_www->isValid() && m_game->isValid() && m_data->isValid());
    m_main.reset(new NginxServer(m_www->path()));
    VENDRAMORIA_START_NGINX(*m_main);
}

void TestMirrors::cleanup()
{
    ServerChoice::setForProcess(nullptr);
    m_mirrors.clear();
    m_mirrorTrees.clear();
    m_main.reset();
}

UpdaterSettings TestMirrors::settings() const
{
    UpdaterSettings settings;
    settings.trustedKeys = QStringList { devPublicKey() };
    settings.stallTimeoutMs = 1500;
    settings.rememberedManifestDir = m_data->path();
    return settings;
}

bool TestMirrors::publish(
    const QMap<QString, QByteArray>& files, const QStringList& mirrors, bool sign, qint64 version, int expiresInDays)
{
    QJsonArray entries;
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        if (!writeFile(m_www->filePath(QStringLiteral("files/") + it.key()), it.value()))
            return false;
        QJsonObject entry;
        entry.insert(QStringLiteral("path"), it.key());
        entry.insert(QStringLiteral("size"), double(it.value().size()));
        entry.insert(QStringLiteral("hash"), QString::fromLatin1(sha1Hex(it.value())));
        entries.append(entry);
    }
    QJsonObject top;
    top.insert(QStringLiteral("baseUrl"), QString(m_main->baseUrl() + QStringLiteral("/files/")));
    top.insert(QStringLiteral("files"), entries);
    if (!mirrors.isEmpty())
        top.insert(QStringLiteral("mirrors"), QJsonArray::fromStringList(mirrors));
    if (version >= 0)
        top.insert(QStringLiteral("version"), double(version));
    if (expiresInDays != 0)
        top.insert(QStringLiteral("expires"),
            FileManifest::expiryText(QDateTime::currentDateTimeUtc().addDays(expiresInDays)));
    const QString manifest = m_www->filePath(QStringLiteral("manifest.json"));
    QFile::remove(manifest + QStringLiteral(".minisig"));
    return writeFile(manifest, QJsonDocument(top).toJson()) && (!sign || signWithDevKey(manifest));
}

bool TestMirrors::startMirror(NginxServer** server, QTemporaryDir** www, bool fill, const NginxServer::Options& options)
{
    m_mirrorTrees.emplace_back(new QTemporaryDir);
    *www = m_mirrorTrees.back().get();
    if (!(*www)->isValid() || (fill && !copyTree(m_www->path(), (*www)->path())))
        return false;
    m_mirrors.emplace_back(new NginxServer((*www)->path(), options));
    *server = m_mirrors.back().get();
    return (*server)->start();
}

// As a start of the launcher: the remembered manifest's mirrors, then the built-in ones.
void TestMirrors::useServers(const QStringList& builtInMirrors)
{
    const RememberedManifest remembered(m_data->path(), settings().trustedKeys);
    ServerChoice::setForProcess(
        std::make_shared<ServerChoice>(m_main->baseUrl(), builtInMirrors, remembered.newest().manifest.mirrors));
}

Run TestMirrors::verify(const std::function<void()>& during)
{
    CapturedLog::take();
    Run run;
    {
        Updater updater(settings());
        connect(&updater, &Updater::verificationFinished, this, [&](bool ok) {
            run.finished = true;
            run.ok = ok;
        });
        updater.verifyFiles(m_game->path(), manifestUrl());
        QElapsedTimer clock;
        clock.start();
        while (!run.finished && clock.elapsed() < 90000) {
            QTest::qWait(20);
            if (during)
                during();
        }
        run.result = updater.lastVerification();
    }
    run.log = CapturedLog::take();
    return run;
}

void TestMirrors::mainDownFromTheStart()
{
    QMap<QString, QByteArray> files;
    for (int i = 0; i < 8; ++i)
        files.insert(QStringLiteral("data/file%1.bin").arg(i), pattern(30000 + i * 1000, i));
    QVERIFY(publish(files));
    NginxServer* mirror = nullptr;
    QTemporaryDir* mirrorWww = nullptr;
    QVERIFY(startMirror(&mirror, &mirrorWww));
    useServers({ mirror->baseUrl() });
    m_main->stop();

    const Run run = verify();
    QVERIFY2(run.ok, qPrintable(run.log.join(QLatin1Char('\n'))));
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        QCOMPARE(readFileOrMissing(m_game->filePath(it.key())), it.value());
    // The update server is left alone once it failed: the manifest's two
    // requests found it down, nothing after them in this run asked it again.
    // The next run asks it first again.
    QVERIFY(!ServerChoice::forProcess()->hasFailed(m_main->baseUrl()));
    QCOMPARE(mirror->accessLog().size(), 2 + files.size());
    // The log says where each file came from.
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        QVERIFY2(logged(run.log, mirror->baseUrl() + QStringLiteral("/files/") + it.key()), qPrintable(it.key()));
}

void TestMirrors::mainStopsDuringRepair_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("stopAfterFiles"); // -1: once the one file is half way
    QTest::newRow("many files, a third done") << 30 << 200 * 1024 << 10;
    QTest::newRow("one large file, half way") << 1 << 8 * 1024 * 1024 << -1;
}

void TestMirrors::mainStopsDuringRepair()
{
    QFETCH(int, count);
    QFETCH(int, size);
    QFETCH(int, stopAfterFiles);
    // The update server is slow enough to be caught in the middle.
    NginxServer::Options slow;
    slow.limitRateBytesPerSecond = 2 * 1024 * 1024;
    m_main.reset(new NginxServer(m_www->path(), slow));
    VENDRAMORIA_START_NGINX(*m_main);
    QMap<QString, QByteArray> files;
    for (int i = 0; i < count; ++i)
        files.insert(QStringLiteral("file%1.bin").arg(i, 2, 10, QLatin1Char('0')), pattern(size, 100 + i));
    QVERIFY(publish(files));
    NginxServer* mirror = nullptr;
    QTemporaryDir* mirrorWww = nullptr;
    QVERIFY(startMirror(&mirror, &mirrorWww));
    useServers({ mirror->baseUrl() });

    qint64 inFlight = -1; // bytes the stopped server had sent of files not yet done
    const Run run = verify([&] {
        if (inFlight >= 0)
            return;
        qint64 done = 0;
        int finished = 0;
        qint64 partial = 0;
        for (auto it = files.cbegin(); it != files.cend(); ++it) {
            if (QFile::exists(m_game->filePath(it.key()))) {
                ++finished;
                done += it.value().size();
            }
        }
        QDirIterator parts(m_game->path(), { QStringLiteral(".*.part") }, QDir::Files | QDir::Hidden);
        while (parts.hasNext())
            partial += QFileInfo(parts.next()).size();
        const bool due = stopAfterFiles >= 0 ? finished >= stopAfterFiles : partial >= size / 2;
        if (!due)
            return;
        m_main->stop();
        inFlight = qMax<qint64>(0, bodyBytes(*m_main) - done);
    });
    QVERIFY2(run.ok, qPrintable(run.log.join(QLatin1Char('\n'))));
    QVERIFY2(inFlight >= 0, "the update server was never stopped");
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        QCOMPARE(readFileOrMissing(m_game->filePath(it.key())), it.value());

    // Half-fetched files went on where they were on the mirror: nothing is
    // fetched twice beyond what was on its way when the server went.
    const qint64 missing = qint64(count) * size;
    QVERIFY2(run.result.bytesFetched <= missing + inFlight,
        qPrintable(QStringLiteral("fetched %1, missing %2, in flight %3")
                       .arg(run.result.bytesFetched)
                       .arg(missing)
                       .arg(inFlight)));
    bool resumed = false;
    for (const NginxLogEntry& entry : mirror->accessLog()) {
        if (entry.status == 206 && entry.range.startsWith("bytes=") && !entry.range.startsWith("bytes=0-"))
            resumed = true;
        QVERIFY2(entry.ifRange.isEmpty(), "the update server's validator is not the mirror's");
    }
    QVERIFY(resumed);
    QVERIFY(logged(run.log, QStringLiteral("[INFO] Servidor sin servicio: \"") + m_main->baseUrl()));
}

void TestMirrors::wrongFileOnMirrorTriesNext()
{
    const QByteArray good = pattern(50000, 7);
    QVERIFY(publish({ { QStringLiteral("models/gta3.img"), good }, { QStringLiteral("a.txt"), "a" } }));
    NginxServer* stale = nullptr;
    QTemporaryDir* staleWww = nullptr;
    QVERIFY(startMirror(&stale, &staleWww));
    QVERIFY(writeFile(staleWww->filePath(QStringLiteral("files/models/gta3.img")), pattern(50000, 8)));
    NginxServer* sound = nullptr;
    QTemporaryDir* soundWww = nullptr;
    QVERIFY(startMirror(&sound, &soundWww));
    useServers({ stale->baseUrl(), sound->baseUrl() });
    m_main->stop();

    const Run run = verify();
    QVERIFY2(run.ok, qPrintable(run.log.join(QLatin1Char('\n'))));
    QCOMPARE(readFileOrMissing(m_game->filePath(QStringLiteral("models/gta3.img"))), good);
    QCOMPARE(readFileOrMissing(m_game->filePath(QStringLiteral("a.txt"))), QByteArray("a"));
    QCOMPARE(sound->accessLog("/files/models/gta3.img").size(), 1);
    QVERIFY(logged(run.log, sound->baseUrl() + QStringLiteral("/files/models/gta3.img")));
    // One wrong file does not make the mirror's other files suspect.
    QVERIFY(!ServerChoice::forProcess()->hasFailed(stale->baseUrl()));
    QCOMPARE(stale->accessLog("/files/a.txt").size(), 1);

    // Without a sound mirror the file is not taken.
    sound->stop();
    QVERIFY(QFile::remove(m_game->filePath(QStringLiteral("models/gta3.img"))));
    const Run alone = verify();
    QVERIFY(alone.finished && !alone.ok);
    QVERIFY(!QFile::exists(m_game->filePath(QStringLiteral("models/gta3.img"))));
    QVERIFY(logged(alone.log, QStringLiteral("SHA-1 mismatch")));
}

void TestMirrors::unsignedManifestListIgnored_data()
{
    QTest::addColumn<bool>("signature"); // false: none at all; true: one of another key
    QTest::newRow("no signature") << false;
    QTest::newRow("signed with another key") << true;
}

void TestMirrors::unsignedManifestListIgnored()
{
    QFETCH(bool, signature);
    QVERIFY(publish({ { QStringLiteral("a.txt"), "a" } }, { QStringLiteral("https://attacker.example") }, false));
    if (signature) {
        TestKeyPair other;
        QVERIFY(makeKeyPair(m_data->filePath(QStringLiteral("keys")), &other));
        QVERIFY(signWithKey(other.secretKeyPath, m_www->filePath(QStringLiteral("manifest.json"))));
    }
    useServers({});
    const Run run = verify();
    QVERIFY(run.finished && !run.ok);
    QVERIFY(ServerChoice::forProcess()->mirrors().isEmpty());
    QVERIFY(QDir(m_data->path()).entryList(QDir::Files).isEmpty());
    QVERIFY(!QFile::exists(m_game->filePath(QStringLiteral("a.txt"))));
}

void TestMirrors::rememberedListUsedAtNextStart()
{
    const QByteArray content = pattern(40000, 3);
    // The mirror first, so that the manifest can name it; the copy of the tree after.
    NginxServer* mirror = nullptr;
    QTemporaryDir* mirrorWww = nullptr;
    QVERIFY(startMirror(&mirror, &mirrorWww, false));
    QVERIFY(publish({ { QStringLiteral("gta_sa.exe"), content } }, { mirror->baseUrl() }));
    QVERIFY(copyTree(m_www->path(), mirrorWww->path()));

    // A start with the update server up learns the list from the signed manifest.
    useServers({});
    const Run first = verify();
    QVERIFY2(first.ok, qPrintable(first.log.join(QLatin1Char('\n'))));
    QCOMPARE(RememberedManifest(m_data->path(), settings().trustedKeys).newest().manifest.mirrors,
        QStringList { mirror->baseUrl() });
    QVERIFY(mirror->accessLog().isEmpty());

    // The next start, with the update server down: only the remembered list knows the mirror.
    useServers({});
    m_main->stop();
    QVERIFY(QFile::remove(m_game->filePath(QStringLiteral("gta_sa.exe"))));
    const Run next = verify();
    QVERIFY2(next.ok, qPrintable(next.log.join(QLatin1Char('\n'))));
    QCOMPARE(readFileOrMissing(m_game->filePath(QStringLiteral("gta_sa.exe"))), content);
    QCOMPARE(mirror->accessLog("/files/gta_sa.exe").size(), 1);
}

// A mirror whose archive is not the one its signature claims (another size:
// a copy half synced) is refused at the answer's head, before its body is
// read, and the archive comes from the next mirror with its own signature.
void TestMirrors::archiveOfAnotherSizeRefusedAtHead()
{
    const QString models = m_www->filePath(QStringLiteral("models"));
    const QString source = m_data->filePath(QStringLiteral("source"));
    QVERIFY(writeFile(source + QStringLiteral("/skin.dff"), pattern(4 * 1024 * 1024, 5)));
    QVERIFY(make7zArchive(source, models + QStringLiteral("/models.7z"), { QStringLiteral("-mx0") }));
    QVERIFY(signServedFile(models + QStringLiteral("/models.7z"), QStringLiteral("models/models.7z")));
    QVERIFY(QFile::copy(QStringLiteral("/usr/bin/7zz"), models + QStringLiteral("/7z.exe")));
    QVERIFY(writeFile(models + QStringLiteral("/7z.dll"), "library"));
    QVERIFY(signServedFile(models + QStringLiteral("/7z.exe"), QStringLiteral("models/7z.exe")));
    QVERIFY(signServedFile(models + QStringLiteral("/7z.dll"), QStringLiteral("models/7z.dll")));

    // Slow enough that a body read to its end would show in the bytes sent.
    NginxServer::Options slow;
    slow.limitRateBytesPerSecond = 512 * 1024;
    NginxServer* stale = nullptr;
    QTemporaryDir* staleWww = nullptr;
    QVERIFY(startMirror(&stale, &staleWww, true, slow));
    QVERIFY(writeFile(source + QStringLiteral("/skin.dff"), pattern(5 * 1024 * 1024, 6)));
    QVERIFY(QFile::remove(staleWww->filePath(QStringLiteral("models/models.7z"))));
    QVERIFY(make7zArchive(source, staleWww->filePath(QStringLiteral("models/models.7z")), { QStringLiteral("-mx0") }));
    NginxServer* good = nullptr;
    QTemporaryDir* goodWww = nullptr;
    QVERIFY(startMirror(&good, &goodWww));
    useServers({ stale->baseUrl(), good->baseUrl() });
    m_main->stop();

    ModelCacheSettings settings;
    settings.cacheDir = m_data->filePath(QStringLiteral("cache"));
    settings.archivePath = m_data->filePath(QStringLiteral("tmp/models.7z"));
    QVERIFY(QDir().mkpath(m_data->filePath(QStringLiteral("tmp"))));
    QVERIFY(QDir().mkpath(m_data->filePath(QStringLiteral("extractor"))));
    settings.baseUrl = m_main->baseUrl() + QStringLiteral("/models");
    settings.trustedKeys = QStringList { devPublicKey() };
    QObject relay;
    QObject target;
    CapturedLog::take();
    QFuture<ModelCacheResult> job = QtConcurrent::run(&fetchModelCache, std::make_shared<TransferEngine>(), settings,
        m_data->filePath(QStringLiteral("extractor")), std::make_shared<JobReports>(&relay, &target));
    QVERIFY(QTest::qWaitFor([&] { return job.isFinished(); }, 60000));
    const QStringList log = CapturedLog::take();
    QVERIFY2(job.result().ok(), qPrintable(job.result().errorText + QLatin1Char('\n') + log.join(QLatin1Char('\n'))));
    QCOMPARE(readFile(settings.cacheDir + QStringLiteral("/skin.dff")), pattern(4 * 1024 * 1024, 5));

    QVERIFY(logged(log, QStringLiteral("[ERROR] Archivo rechazado:")));
    QVERIFY(logged(log, QStringLiteral("size mismatch: the server announces")));
    const QVector<NginxLogEntry> refused = stale->accessLog(QByteArrayLiteral("/models/models.7z"));
    QCOMPARE(refused.size(), 1);
    QVERIFY2(refused.first().bodyBytes < 256 * 1024, qPrintable(QString::number(refused.first().bodyBytes)));
    QCOMPARE(good->accessLog(QByteArrayLiteral("/models/models.7z.minisig")).size(), 1);
    QCOMPARE(good->accessLog(QByteArrayLiteral("/models/models.7z")).size(), 1);
}

void TestMirrors::staleManifestOnMirrorRefused_data()
{
    QTest::addColumn<qint64>("version"); // of the manifest on the first mirror; 5 is the current one
    QTest::addColumn<int>("expiresInDays");
    QTest::addColumn<bool>("soundMirror"); // a second mirror with the current manifest
    QTest::newRow("older version") << qint64(4) << 30 << true;
    QTest::newRow("same version, other files") << qint64(5) << 30 << true;
    QTest::newRow("newer version, expired") << qint64(6) << -1 << true;
    // Then the folder is checked against the manifest kept, and matches it.
    QTest::newRow("older version, no other mirror") << qint64(4) << 30 << false;
}

// A mirror that kept (or was given) another signed manifest never takes the
// players' files back: while the update server is down it is refused, the
// folder is left alone and the next mirror is asked.
void TestMirrors::staleManifestOnMirrorRefused()
{
    QFETCH(qint64, version);
    QFETCH(int, expiresInDays);
    QFETCH(bool, soundMirror);
    const QString name = QStringLiteral("data/file.bin");
    const QByteArray current = pattern(30000, 5);
    QVERIFY(publish({ { name, current } }, {}, true, 5, 30));
    NginxServer* stale = nullptr;
    QTemporaryDir* staleWww = nullptr;
    QVERIFY(startMirror(&stale, &staleWww, false));
    NginxServer* sound = nullptr;
    QTemporaryDir* soundWww = nullptr;
    QVERIFY(startMirror(&sound, &soundWww));
    if (!soundMirror)
        sound->stop();
    useServers({ stale->baseUrl(), sound->baseUrl() });
    const Run first = verify();
    QVERIFY2(first.ok, qPrintable(first.log.join(QLatin1Char('\n'))));

    QVERIFY(publish({ { name, pattern(30000, 4) } }, {}, true, version, expiresInDays));
    QVERIFY(copyTree(m_www->path(), staleWww->path()));
    m_main->stop();
    const Run next = verify();
    QVERIFY2(next.ok, qPrintable(next.log.join(QLatin1Char('\n'))));
    QCOMPARE(readFileOrMissing(m_game->filePath(name)), current);
    QCOMPARE(next.result.replaced, 0);
    QVERIFY(logged(next.log, QStringLiteral("[ERROR] Manifest rechazado: \"") + stale->baseUrl()));
    QCOMPARE(stale->accessLog("/files/" + name.toUtf8()).size(), 0);
    QCOMPARE(next.result.offline, !soundMirror);
    if (soundMirror)
        QCOMPARE(sound->accessLog("/manifest.json").size(), 1);
    // The mark stays where it was.
    QCOMPARE(RememberedManifest(m_data->path(), settings().trustedKeys).newest().manifest.version, qint64(5));
}

// Only the operator forgot to sign again: players go on.
void TestMirrors::expiredManifestFromUpdateServerUsed()
{
    const QByteArray content = pattern(20000, 9);
    QVERIFY(publish({ { QStringLiteral("a.bin"), content } }, {}, true, 7, -1));
    useServers({});
    const Run run = verify();
    QVERIFY2(run.ok, qPrintable(run.log.join(QLatin1Char('\n'))));
    QCOMPARE(readFileOrMissing(m_game->filePath(QStringLiteral("a.bin"))), content);
    QVERIFY(logged(run.log, QStringLiteral("[AVISO] Manifest vencido")));
    QCOMPARE(RememberedManifest(m_data->path(), settings().trustedKeys).newest().manifest.version, qint64(7));
}

// One failure of the update server is that run's matter: the next run in the
// same process asks it first again and gets its newer manifest, where the
// mirror still has the older one.
void TestMirrors::failureLastsOneRun()
{
    const QString name = QStringLiteral("gta_sa.exe");
    QVERIFY(publish({ { name, pattern(40000, 1) } }, {}, true, 10, 30));
    NginxServer* mirror = nullptr;
    QTemporaryDir* mirrorWww = nullptr;
    QVERIFY(startMirror(&mirror, &mirrorWww));
    useServers({ mirror->baseUrl() });

    // One 404 from the update server: this run takes the manifest from the mirror.
    const QString manifest = m_www->filePath(QStringLiteral("manifest.json"));
    QVERIFY(QFile::rename(manifest, manifest + QStringLiteral(".away")));
    const Run down = verify();
    QVERIFY2(down.ok, qPrintable(down.log.join(QLatin1Char('\n'))));
    QCOMPARE(mirror->accessLog("/manifest.json").size(), 1);
    QCOMPARE(readFileOrMissing(m_game->filePath(name)), pattern(40000, 1));

    const QByteArray newer = pattern(40000, 2);
    QVERIFY(QFile::remove(manifest + QStringLiteral(".away")));
    QVERIFY(publish({ { name, newer } }, {}, true, 11, 30));
    const Run next = verify();
    QVERIFY2(next.ok, qPrintable(next.log.join(QLatin1Char('\n'))));
    QCOMPARE(readFileOrMissing(m_game->filePath(name)), newer);
    QCOMPARE(mirror->accessLog("/manifest.json").size(), 1);
}

// No server answers: a folder that matches the manifest kept goes on to the
// game unrepaired; one that does not, fails as before; without a kept
// manifest there is nothing to check against.
void TestMirrors::outageChecksAgainstRememberedManifest()
{
    const QByteArray content = pattern(30000, 3);
    QVERIFY(publish({ { QStringLiteral("gta_sa.exe"), content } }, {}, true, 3, -1));
    useServers({});
    const Run online = verify();
    QVERIFY2(online.ok, qPrintable(online.log.join(QLatin1Char('\n'))));
    QVERIFY(!online.result.offline);

    m_main->stop();
    const Run outage = verify();
    QVERIFY2(outage.ok, qPrintable(outage.log.join(QLatin1Char('\n'))));
    QVERIFY(outage.result.offline && outage.result.filesChecked);
    QCOMPARE(outage.result.replaced, 0);
    QVERIFY(logged(outage.log, QStringLiteral("[AVISO] La carpeta coincide con el último manifest aceptado")));

    QVERIFY(writeFile(m_game->filePath(QStringLiteral("gta_sa.exe")), "changed"));
    const Run changed = verify();
    QVERIFY(changed.finished && !changed.ok);
    QVERIFY(changed.result.offline);
    QCOMPARE(changed.result.failed, 1);
    QCOMPARE(readFileOrMissing(m_game->filePath(QStringLiteral("gta_sa.exe"))), QByteArray("changed"));

    for (const QString& name : QDir(m_data->path()).entryList(QDir::Files))
        QVERIFY(QFile::remove(m_data->filePath(name)));
    const Run nothingKept = verify();
    QVERIFY(nothingKept.finished && !nothingKept.ok);
    QVERIFY(!nothingKept.result.offline);
}

QTEST_GUILESS_MAIN(TestMirrors)
#include "tst_mirrors.moc"
