/*
 * Runs whole verifications of a game folder against local servers and checks what ends up on disk,
 * in the log, in the signals and on the wire. The usual path is: write files under nginx's folder,
 * publish a signed manifest, lay out the game folder, then call verify, which drives one Updater
 * to its end and gathers everything into an Outcome. nginx stands for a well-behaved server; the
 * scripted server takes over the file addresses, and in some rows the manifest's, when an answer
 * has to be late, cut or wrong. Tests that need two Updaters, or one deleted in the middle, handle
 * the Updater themselves. Each test and each row starts with fresh folders and a fresh nginx, so
 * nothing carries over but the process-wide log and trust.
 */
#include "gamefiles/blockhasher.h"
#include "gamefiles/updater.h"
#include "net/temporaryname.h"
#include "net/transferengine.h"
#include "tests/support/capturedlog.h"
#include "tests/support/devkey.h"
#include "tests/support/filesizelimit.h"
#include "tests/support/nginxserver.h"
#include "tests/support/scriptedhttpserver.h"
#include "tests/support/testca.h"
#include "tests/support/testdata.h"
#include "tests/support/testfiles.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStorageInfo>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <memory>

namespace {

// Every file and folder under dir (hidden ones too) with the files' contents.
QMap<QString, QByteArray> snapshot(const QString& dir)
{
    // Sorted by path, so two snapshots compare equal whatever order the file system lists its
    // entries in.
    QMap<QString, QByteArray> result;
    // System is needed beside Hidden so that a link whose target is gone is listed too. The
    // iterator does not enter linked folders, so nothing outside dir is read.
    QDirIterator it(
        dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        // Cuts dir and the slash after it, so dir has to come without a trailing slash.
        const QString relative = path.mid(dir.size() + 1);
        // Asked before isDir, which looks through a link at its target. A link is recorded by
        // where it points, so a link replaced by a copy of its target shows as a change.
        if (info.isSymLink())
            result.insert(relative, "-> " + info.symLinkTarget().toUtf8());
        else
            result.insert(relative, info.isDir() ? QByteArray("<dir>") : readFileOrMissing(path));
    }
    return result;
}

// The size goes in as a double, which is what a JSON number is; whole numbers up to 2^53 are kept
// exactly.
QJsonObject entry(const QString& path, const QByteArray& content)
{
    QJsonObject object;
    object.insert(QStringLiteral("path"), path);
    object.insert(QStringLiteral("size"), double(content.size()));
    object.insert(QStringLiteral("hash"), QString::fromLatin1(sha1Hex(content)));
    return object;
}

// Tests express contents and expected traffic as multiples of this, so a changed block is worth
// 65536 bytes on the wire.
constexpr int Block = 64 * 1024;

// An entry that also lists the content's block digests.
QJsonObject blockEntry(const QString& path, const QByteArray& content)
{
    BlockHasher hasher(Block);
    hasher.addData(content.constData(), content.size());
    QJsonObject blocks;
    blocks.insert(QStringLiteral("size"), Block);
    blocks.insert(QStringLiteral("xxh128"), QString::fromLatin1(hasher.result().toHex()));
    QJsonObject object = entry(path, content);
    object.insert(QStringLiteral("blocks"), blocks);
    return object;
}

// Flips one byte in each block named.
QByteArray changeBlocks(QByteArray data, const QVector<int>& blocks)
{
    for (const int block : blocks)
        data[block * Block + 10] = char(data.at(block * Block + 10) ^ 0x5a);
    return data;
}

QByteArray manifestJson(const QString& baseUrl, const QJsonArray& files)
{
    QJsonObject top;
    top.insert(QStringLiteral("baseUrl"), baseUrl);
    top.insert(QStringLiteral("files"), files);
    return QJsonDocument(top).toJson();
}

// Writes dir/name and dir/name.minisig (development key).
bool publish(const QString& dir, const QString& name, const QByteArray& manifest)
{
    return writeFile(dir + QLatin1Char('/') + name, manifest) && signWithDevKey(dir + QLatin1Char('/') + name);
}

// What one run left to look at. The lists grow as signals arrive, so their length and order are
// results too.
struct Outcome {
    QVector<int> current;
    QVector<int> totals;
    QStringList checked;
    QVector<bool> finished;
    bool offThread = false;
    // Stays at -1 until the run's figures are read, so a count never filled in cannot pass for a
    // run that fetched nothing.
    qint64 fetched = -1;
    VerificationResult result;
    QStringList log;

    // Exactly one finishing signal, and a good one. A second signal, or none because the wait ran
    // out, counts as a failure.
    bool ok() const { return finished.size() == 1 && finished.first(); }
    int replaced() const { return result.replaced; }
    bool logged(const QString& text) const
    {
        for (const QString& line : log) {
            if (line.contains(text))
                return true;
        }
        return false;
    }
};

// Runs one Updater from start to end in this thread's event loop. A null engine leaves the Updater
// to its own; a given one is used by the run. If the time runs out, finished stays empty and the
// caller's comparison fails.
Outcome verify(const UpdaterSettings& settings, const QString& gameDir, const QString& manifestUrl,
    int timeoutMs = 60000, const std::shared_ptr<TransferEngine>& engine = {})
{
    // Lines logged earlier, by preparation or another test, are dropped so that the log at the end
    // belongs to this run.
    CapturedLog::take();
    Outcome outcome;
    {
        // Lives in a scope of its own, so it is gone before the log is taken and what its
        // destruction logs is in it as well. The outcome is declared before it, as the handlers
        // write there by reference.
        Updater updater(settings, engine);
        // Connected without a receiving object, so the handler runs in whatever thread emits. With
        // a receiver in this thread the call would be queued over and the thread check below would
        // pass whatever happened.
        QObject::connect(&updater, &Updater::fileChecked, [&](int current, int total, const QString& name) {
            outcome.current.append(current);
            outcome.totals.append(total);
            outcome.checked.append(name);
            outcome.offThread |= QThread::currentThread() != qApp->thread();
        });
        QObject::connect(&updater, &Updater::verificationFinished, [&](bool ok) {
            outcome.finished.append(ok);
            outcome.offThread |= QThread::currentThread() != qApp->thread();
        });
        updater.verifyFiles(gameDir, manifestUrl);
        if (!QTest::qWaitFor([&] { return !outcome.finished.isEmpty(); }, timeoutMs))
            qWarning("verification did not finish in time");
        outcome.fetched = updater.lastVerification().bytesFetched;
        // Read while the Updater still exists and after the finishing signal, when the figures are
        // complete.
        outcome.result = updater.lastVerification();
        // Anything still queued (a second signal would be a fault) arrives now.
        QCoreApplication::sendPostedEvents();
        // A failing run may post more than one event in a row; both calls together deliver what is
        // pending and what that in turn sets off.
        QCoreApplication::processEvents();
    }
    outcome.log = CapturedLog::take();
    return outcome;
}

// What one row does before the run: to the manifest and signature nginx
// publishes, to the settings, or by serving both from the scripted server.
struct ManifestScene {
    QString www; // nginx's folder: manifest.json, its signature and files/a.bin
    QString nginxBaseUrl;
    QByteArray manifest; // as published, signed with the development key
    UpdaterSettings settings;
    QString manifestUrl;
    ScriptedHttpServer* scripted = nullptr; // started only by a row that serves from it
    int waitMs = 60000; // for the run to end

    // The scripted server answers for the manifest, with the published signature
    // beside it unless that is never answered either.
    void serveScripted(const ScriptedResponse& manifestAnswer, bool signatureAnswered = true)
    {
        QVERIFY(scripted->start());
        ScriptedResponse signature
            = ScriptedResponse::ok(readFileOrMissing(www + QStringLiteral("/manifest.json.minisig")));
        signature.noResponse = !signatureAnswered;
        scripted->setRoute(QStringLiteral("/manifest.json"), manifestAnswer);
        scripted->setRoute(QStringLiteral("/manifest.json.minisig"), signature);
        manifestUrl = scripted->baseUrl() + QStringLiteral("/manifest.json");
    }
    // A failed check here ends only this function, so the test looks for a failure itself once the
    // row's arrangement is done.
    void republish(const QByteArray& bytes) { QVERIFY(publish(www, QStringLiteral("manifest.json"), bytes)); }
    // Only the limit on the whole fetch ends a silent server, well before its stall limit.
    void waitForSilence()
    {
        // The three times are far apart on purpose. With a limit of 2 s on the fetch the run ends
        // early; if only the stall limit of 120 s worked, the wait of 20 s would run out first and
        // the row would fail.
        settings.manifestTimeoutMs = 2000;
        settings.stallTimeoutMs = 120000;
        waitMs = 20000;
    }
};
using ArrangeManifest = std::function<void(ManifestScene&)>;

// Who holds the engine when the Updater goes: the Updater alone, or also
// its caller, on whose engine the run's transfers must stop all the same.
void addEngineRows()
{
    QTest::addColumn<bool>("given");
    QTest::addColumn<bool>("keptByCaller");
    QTest::newRow("engine of its own") << false << false;
    QTest::newRow("given engine, kept by the caller") << true << true;
    QTest::newRow("given engine, dropped by the caller") << true << false;
}

} // namespace

// Outside the unnamed namespace, as the macro specialises a Qt template. Without it the type could
// not be a column of test data.
Q_DECLARE_METATYPE(ArrangeManifest)
Q_DECLARE_METATYPE(LocalFault)

class TestVerification final : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void unreadableManifestTouchesNothing_data();
    void unreadableManifestTouchesNothing();
    void tellsWhichSideFailed_data();
    void tellsWhichSideFailed();
    void judgesEntries_data();
    void judgesEntries();
    void strongDigestDecides_data();
    void strongDigestDecides();
    void refusesHostilePaths_data();
    void refusesHostilePaths();
    void backupSweepKeepsEveryFile();
    void emptyManifestSweepsEverything();
    void takesUpPartialsAndRemovesStaleOnes();
    void countsWhatHappened();
    void repairsInParallelUnderTheLimit();
    void transientFailureRetriedFinalOneNot();
    void repairsThroughTheGivenEngine_data();
    void repairsThroughTheGivenEngine();
    void repairsChangedBlocks_data();
    void repairsChangedBlocks();
    void blockRepairFallsBack_data();
    void blockRepairFallsBack();
    void localFailureFetchesNoMore_data();
    void localFailureFetchesNoMore();
    void repairsReserveRoomTogether();
    void largeBlocksFetchedInPieces();
    void twoRunsOnOneFolderOneAfterTheOther();
    void updaterDeletedDuringRepairs_data();
    void updaterDeletedDuringRepairs();
    void updaterDeletedDuringBlockRepair_data();
    void updaterDeletedDuringBlockRepair();

private:
    UpdaterSettings settings() const;
    // a.bin and its signed manifest published at nginx: what each row arranges from.
    bool publishScene(ManifestScene* scene) const;

    std::unique_ptr<QTemporaryDir> m_www;
    std::unique_ptr<QTemporaryDir> m_game;
    std::unique_ptr<NginxServer> m_nginx;
};

void TestVerification::initTestCase()
{
    // Comes before the first connection: the servers' certificates come from the test authority,
    // and an untrusted one would make every test fail in the same unhelpful way.
    QVERIFY2(TestCa::trustInProcess(), qPrintable(TestCa::errorText()));
    QVERIFY(!devPublicKey().isEmpty());
    CapturedLog::start();
}

// Called by Qt before each row as well as each test. The folder comes first because nginx is given
// its path when it is made.
void TestVerification::init()
{
    m_www.reset(new QTemporaryDir);
    m_game.reset(new QTemporaryDir);
    QVERIFY(m_www->isValid() && m_game->isValid());
    m_nginx.reset(new NginxServer(m_www->path()));
    VENDRAMORIA_START_NGINX(*m_nginx);
}

// Stops nginx before the next init replaces the folder it serves from. The folders stay until
// then.
void TestVerification::cleanup()
{
    m_nginx.reset();
}

UpdaterSettings TestVerification::settings() const
{
    UpdaterSettings settings;
    settings.trustedKeys = QStringList { devPublicKey() };
    // Short, so rows with a stalled answer end soon. The delays the scripted answers use, 300 to
    // 1000 ms, stay below it, so a slow answer is not taken for a dead one.
    settings.stallTimeoutMs = 1500;
    return settings;
}

// Leaves a scene that would verify well as it is. Each row then spoils one thing, so the expected
// failure has that one cause.
bool TestVerification::publishScene(ManifestScene* scene) const
{
    scene->www = m_www->path();
    scene->nginxBaseUrl = m_nginx->baseUrl();
    scene->manifest = manifestJson(
        m_nginx->baseUrl() + QStringLiteral("/files/"), { entry(QStringLiteral("a.bin"), pattern(1000, 1)) });
    scene->settings = settings();
    scene->manifestUrl = m_nginx->baseUrl() + QStringLiteral("/manifest.json");
    return writeFile(scene->www + QStringLiteral("/files/a.bin"), pattern(1000, 1))
        && publish(scene->www, QStringLiteral("manifest.json"), scene->manifest);
}

void TestVerification::unreadableManifestTouchesNothing_data()
{
    QTest::addColumn<ArrangeManifest>("arrange");
    QTest::addColumn<QString>("logLine");
    // The two texts tell two stages apart. A manifest that cannot be had or whose signature does
    // not hold fails as a download; one that is rightly signed but makes no sense fails as a
    // parse.
    const QString unreachable = QStringLiteral("Error descargando manifest:");
    const QString unreadable = QStringLiteral("Error parseando manifest:");

    QTest::newRow("no manifest") << ArrangeManifest([](ManifestScene& s) {
        s.manifestUrl = s.nginxBaseUrl + QStringLiteral("/nothing.json");
    }) << unreachable;
    QTest::newRow("no signature") << ArrangeManifest([](ManifestScene& s) {
        QVERIFY(QFile::remove(s.www + QStringLiteral("/manifest.json.minisig")));
    }) << unreachable;
    QTest::newRow("signed with another key") << ArrangeManifest([](ManifestScene& s) {
        TestKeyPair other;
        QTemporaryDir keys;
        QVERIFY(makeKeyPair(keys.path(), &other));
        QVERIFY(signWithKey(other.secretKeyPath, s.www + QStringLiteral("/manifest.json")));
    }) << unreachable;
    // The new name is as long as the old one, so the manifest's size gives nothing away and the
    // signature has to tell.
    QTest::newRow("changed after signing") << ArrangeManifest([](ManifestScene& s) {
        QVERIFY(writeFile(s.www + QStringLiteral("/manifest.json"), QByteArray(s.manifest).replace("a.bin", "b.bin")));
    }) << unreachable;
    QTest::newRow("garbage signature") << ArrangeManifest([](ManifestScene& s) {
        QVERIFY(writeFile(s.www + QStringLiteral("/manifest.json.minisig"), "untrusted comment: x\nnonsense\n"));
    }) << unreachable;
    // An empty key list must mean that no signature is good, not that signatures go unchecked.
    QTest::newRow("no keys trusted") << ArrangeManifest([](ManifestScene& s) { s.settings.trustedKeys.clear(); })
                                     << unreachable;
    QTest::newRow("signed, not JSON") << ArrangeManifest([](ManifestScene& s) { s.republish("{\"files\": ["); })
                                      << unreadable;
    QTest::newRow("signed, top level array")
        << ArrangeManifest([](ManifestScene& s) { s.republish("[]"); }) << unreadable;
    // The two names differ in letter case alone, which on Windows is one file. With different
    // contents listed, the run could never satisfy both.
    QTest::newRow("signed, one file listed twice") << ArrangeManifest([](ManifestScene& s) {
        s.republish(manifestJson(s.nginxBaseUrl + QStringLiteral("/files/"),
            { entry(QStringLiteral("a.bin"), pattern(1000, 1)), entry(QStringLiteral("A.bin"), "other") }));
    }) << unreadable;
    // A SHA-1 in hex has 40 digits, so it is well-formed hex of the wrong length. Such an entry
    // spoils the whole manifest instead of being judged by its SHA-1.
    QTest::newRow("signed, SHA-256 not 64 hex digits") << ArrangeManifest([](ManifestScene& s) {
        QJsonObject listed = entry(QStringLiteral("a.bin"), pattern(1000, 1));
        listed.insert(QStringLiteral("sha256"), QString::fromLatin1(sha1Hex(pattern(1000, 1))));
        s.republish(manifestJson(s.nginxBaseUrl + QStringLiteral("/files/"), { listed }));
    }) << unreadable;
    // Ten bytes arrive and then nothing, while the connection stays open; the limit of 1500 ms
    // without progress is what ends it.
    QTest::newRow("manifest stalls") << ArrangeManifest([](ManifestScene& s) {
        ScriptedResponse stalling = ScriptedResponse::ok(s.manifest);
        stalling.stallAfterBytes = 10;
        s.serveScripted(stalling);
    }) << unreachable;
    QTest::newRow("manifest never answered") << ArrangeManifest([](ManifestScene& s) {
        ScriptedResponse silent = ScriptedResponse::ok(s.manifest);
        silent.noResponse = true;
        s.serveScripted(silent);
        s.waitForSilence();
    }) << QStringLiteral("manifest.json: no complete answer within 2 s");
    // The manifest itself can be had, and the error has to name the signature: the two fetches are
    // limited and reported separately.
    QTest::newRow("signature never answered") << ArrangeManifest([](ManifestScene& s) {
        s.serveScripted(ScriptedResponse::ok(s.manifest), false);
        s.waitForSilence();
    }) << QStringLiteral("manifest.json.minisig: no complete answer within 2 s");
    // The address it leads to holds the good manifest with its signature, so a client that
    // followed the redirect would succeed and the row would fail.
    QTest::newRow("redirected") << ArrangeManifest([](ManifestScene& s) {
        s.serveScripted(ScriptedResponse::redirect((s.nginxBaseUrl + QStringLiteral("/manifest.json")).toUtf8()));
    }) << unreachable;
    // Never inflated: a compression bomb stays the size it was sent with.
    QTest::newRow("sent compressed anyway") << ArrangeManifest([](ManifestScene& s) {
        // qCompress puts four bytes of length before the zlib stream; they are cut off, so a
        // client that did inflate the body would get the right manifest and pass its signature.
        ScriptedResponse compressed = ScriptedResponse::ok(qCompress(s.manifest).mid(4)); // a zlib stream
        compressed.header("Content-Encoding", "deflate");
        s.serveScripted(compressed);
    }) << unreachable;
    // The body is the right manifest, so the head alone has to sink the answer. Its 3000 fields
    // carry 120000 bytes of values before names and separators are counted.
    QTest::newRow("head of 150 KB") << ArrangeManifest([](ManifestScene& s) {
        ScriptedResponse flooded = ScriptedResponse::ok(s.manifest);
        for (int i = 0; i < 3000; ++i)
            flooded.header("X-Filler-" + QByteArray::number(i), QByteArray(40, 'f'));
        s.serveScripted(flooded);
    }) << unreachable;
}

void TestVerification::unreadableManifestTouchesNothing()
{
    QFETCH(ArrangeManifest, arrange);
    QFETCH(QString, logLine);
    ScriptedHttpServer scripted;
    ManifestScene scene;
    scene.scripted = &scripted;
    QVERIFY(publishScene(&scene));
    // A check that fails inside the row's function returns from that function alone. Without the
    // test after it, the run would go on from a half-prepared scene and report a misleading second
    // failure.
    arrange(scene);
    if (QTest::currentTestFailed())
        return;

    const QString game = m_game->path();
    // Two things a normal run would change: an unlisted file it would move to Backup and a listed
    // one it would repair. That both survive shows that nothing was done before the manifest was
    // known to be good.
    QVERIFY(writeFile(game + QStringLiteral("/extra.txt"), "would be swept"));
    QVERIFY(writeFile(game + QStringLiteral("/a.bin"), "corrupt"));
    const auto before = snapshot(game);

    const Outcome outcome = verify(scene.settings, game, scene.manifestUrl, scene.waitMs);
    QCOMPARE(outcome.finished, QVector<bool> { false });
    QVERIFY(outcome.checked.isEmpty());
    QVERIFY2(outcome.logged(logLine), qPrintable(outcome.log.join(QLatin1Char('\n'))));
    QCOMPARE(snapshot(game), before);
    QVERIFY(!outcome.offThread);
    // The rows served by nginx leave this list empty; where the scripted server was asked, each
    // request has to refuse compression.
    for (const RecordedRequest& request : scripted.requests())
        QCOMPARE(request.header("accept-encoding"), QByteArray("identity"));
}

void TestVerification::tellsWhichSideFailed_data()
{
    QTest::addColumn<ArrangeManifest>("arrange");
    QTest::addColumn<VerificationFailure>("failure");
    QTest::addColumn<ServerProblem::Kind>("kind");
    QTest::addColumn<QString>("file"); // the end of the address the problem names
    using Kind = ServerProblem::Kind;
    const VerificationFailure server = VerificationFailure::ServerFiles;

    // Listening for a moment gets a free port from the system. The server is closed when the
    // function returns, so the address in the manifest's link then refuses connections.
    QTest::newRow("no server answers") << ArrangeManifest([](ManifestScene& s) {
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        s.manifestUrl = QStringLiteral("https://127.0.0.1:%1/manifest.json").arg(closed.serverPort());
    }) << VerificationFailure::NoAnswer << Kind::NoAnswer
                                       << "/manifest.json.minisig";
    // The signature is asked for first: with neither published, it is what is missing.
    QTest::newRow("manifest missing") << ArrangeManifest([](ManifestScene& s) {
        s.manifestUrl = s.nginxBaseUrl + QStringLiteral("/nothing.json");
    }) << server << Kind::Missing << "/nothing.json.minisig";
    QTest::newRow("signature missing") << ArrangeManifest([](ManifestScene& s) {
        QVERIFY(QFile::remove(s.www + QStringLiteral("/manifest.json.minisig")));
    }) << server << Kind::Missing << "/manifest.json.minisig";
    // Signed by a trusted key but for other bytes. This is told apart from a signature by an
    // unknown key in the next row, as the operator has to sign again in one case and look at the
    // key in the other.
    QTest::newRow("manifest changed, not signed again") << ArrangeManifest([](ManifestScene& s) {
        QVERIFY(writeFile(s.www + QStringLiteral("/manifest.json"), QByteArray(s.manifest).replace("a.bin", "b.bin")));
    }) << server << Kind::ChangedAfterSigning << "/manifest.json";
    QTest::newRow("signed with another key") << ArrangeManifest([](ManifestScene& s) {
        TestKeyPair other;
        QTemporaryDir keys;
        QVERIFY(makeKeyPair(keys.path(), &other));
        QVERIFY(signWithKey(other.secretKeyPath, s.www + QStringLiteral("/manifest.json")));
    }) << server << Kind::UntrustedKey << "/manifest.json";
    QTest::newRow("signature names another file") << ArrangeManifest([](ManifestScene& s) {
        QVERIFY(signServedFile(s.www + QStringLiteral("/manifest.json"), QStringLiteral("base.7z")));
    }) << server << Kind::OtherClaim << "/manifest.json";
    // The manifest is right and so is its signature, but the file has 1200 bytes where 1000 are
    // listed. The problem is named for the file, not for the manifest.
    QTest::newRow("file changed on the server, no new manifest") << ArrangeManifest([](ManifestScene& s) {
        QVERIFY(writeFile(s.www + QStringLiteral("/files/a.bin"), pattern(1200, 2)));
    }) << server << Kind::OtherCopy << "/files/a.bin";
    QTest::newRow("file missing on the server")
        << ArrangeManifest([](ManifestScene& s) { QVERIFY(QFile::remove(s.www + QStringLiteral("/files/a.bin"))); })
        << server << Kind::Missing << "/files/a.bin";
}

// The player learns which side failed, the operator which file and what to do.
void TestVerification::tellsWhichSideFailed()
{
    QFETCH(ArrangeManifest, arrange);
    QFETCH(VerificationFailure, failure);
    QFETCH(ServerProblem::Kind, kind);
    QFETCH(QString, file);
    ManifestScene scene;
    QVERIFY(publishScene(&scene));
    arrange(scene);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(writeFile(m_game->filePath(QStringLiteral("a.bin")), "corrupt"));

    // One problem is expected even where a fetch might be tried again or where both manifest and
    // signature are lacking, so the report names the first cause once.
    const Outcome outcome = verify(scene.settings, m_game->path(), scene.manifestUrl);
    QCOMPARE(outcome.finished, QVector<bool> { false });
    QCOMPARE(outcome.result.failure, failure);
    QCOMPARE(outcome.result.problems.size(), 1);
    const ServerProblem& problem = outcome.result.problems.first();
    QCOMPARE(problem.kind, kind);
    QVERIFY2(problem.file.endsWith(file), qPrintable(problem.file));
    // Files are compared once the manifest has been accepted. In these rows that is the case
    // exactly when the problem is with a.bin itself.
    QCOMPARE(outcome.result.filesChecked, file == QLatin1String("/files/a.bin"));
}

void TestVerification::judgesEntries_data()
{
    QTest::addColumn<QByteArray>("local"); // "<none>": no file
    QTest::addColumn<bool>("upperCaseDigest");
    QTest::addColumn<QString>("tag");
    QTest::addColumn<int>("replaced");

    const QByteArray served = pattern(5000, 2);
    // One bit differs in the middle of the file, so neither the size nor the first and last bytes
    // give it away; only reading it all does.
    QByteArray sameSize = served;
    sameSize[2500] = char(sameSize.at(2500) ^ 1);
    QTest::newRow("good") << served << false << "" << 0;
    QTest::newRow("good, uppercase digest") << served << true << "" << 0;
    QTest::newRow("missing") << QByteArray("<none>") << false << "[FALTA]" << 1;
    QTest::newRow("corrupt, same size") << sameSize << false << "[CORRUPTO]" << 1;
    QTest::newRow("corrupt, same size, uppercase digest") << sameSize << true << "[CORRUPTO]" << 1;
    QTest::newRow("other size") << served.left(4999) << false << "[CORRUPTO]" << 1;
    QTest::newRow("empty") << QByteArray() << false << "[CORRUPTO]" << 1;
}

void TestVerification::judgesEntries()
{
    QFETCH(QByteArray, local);
    QFETCH(bool, upperCaseDigest);
    QFETCH(QString, tag);
    QFETCH(int, replaced);

    // The second file is good in every row and listed first. It shows that judging one entry
    // leaves its neighbour alone and that progress follows the manifest's order.
    const QByteArray served = pattern(5000, 2);
    const QByteArray other = pattern(3000, 3);
    QVERIFY(writeFile(m_www->filePath(QStringLiteral("files/data/model.img")), served));
    QVERIFY(writeFile(m_www->filePath(QStringLiteral("files/gta_sa.exe")), other));
    // Replaces the digest under the same key. The hex digits mean the same in either letter case,
    // so a good file must not be fetched again for it.
    QJsonObject judged = entry(QStringLiteral("data/model.img"), served);
    if (upperCaseDigest)
        judged.insert(QStringLiteral("hash"), QString::fromLatin1(sha1Hex(served).toUpper()));
    QVERIFY(publish(m_www->path(), QStringLiteral("manifest.json"),
        manifestJson(
            m_nginx->baseUrl() + QStringLiteral("/files/"), { entry(QStringLiteral("gta_sa.exe"), other), judged })));

    const QString game = m_game->path();
    QVERIFY(writeFile(game + QStringLiteral("/gta_sa.exe"), other));
    if (local != "<none>")
        QVERIFY(writeFile(game + QStringLiteral("/data/model.img"), local));

    const Outcome outcome = verify(settings(), game, m_nginx->baseUrl() + QStringLiteral("/manifest.json"));
    QCOMPARE(outcome.finished, QVector<bool> { true });
    QCOMPARE(outcome.checked, (QStringList { QStringLiteral("gta_sa.exe"), QStringLiteral("data/model.img") }));
    QCOMPARE(outcome.current, (QVector<int> { 1, 2 }));
    QCOMPARE(outcome.totals, (QVector<int> { 2, 2 }));
    QVERIFY(!outcome.offThread);
    QCOMPARE(outcome.replaced(), replaced);
    // The total is logged even when nothing was replaced, so the good rows expect a line that ends
    // in 0.
    QVERIFY(outcome.log.contains(
        QStringLiteral("[Updater] Descargas completadas. Archivos reemplazados: %1").arg(replaced)));
    QCOMPARE(readFileOrMissing(game + QStringLiteral("/data/model.img")), served);
    QCOMPARE(readFileOrMissing(game + QStringLiteral("/gta_sa.exe")), other);
    if (!tag.isEmpty())
        QVERIFY(outcome.log.contains(tag + QStringLiteral(" \"data/model.img\"")));
    else
        QVERIFY(!outcome.logged(QStringLiteral("model.img\"")));
    // A repaired file is downloaded once, a good one not at all.
    QTRY_COMPARE(m_nginx->accessLog(QByteArrayLiteral("/files/data/model.img")).size(), replaced);
    QVERIFY(m_nginx->accessLog(QByteArrayLiteral("/files/gta_sa.exe")).isEmpty());
}

void TestVerification::strongDigestDecides_data()
{
    QTest::addColumn<QByteArray>("local"); // "<none>": no file
    QTest::addColumn<QByteArray>("served");
    QTest::addColumn<bool>("blocks"); // the entry lists block digests
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("replaced");
    QTest::addColumn<qint64>("fetched"); // -1: not counted
    QTest::addColumn<QString>("logLine");
    // twin stands for a colliding twin: the entry lists twin's SHA-1 beside good's SHA-256.
    const QByteArray good = pattern(4 * Block, 6);
    // Differs from good in byte 131082 alone, inside the third of four blocks, so a repair by
    // blocks has exactly 65536 bytes to fetch.
    const QByteArray twin = changeBlocks(good, { 2 });
    const QByteArray none("<none>");
    QTest::newRow("SHA-1 right, SHA-256 not: replaced")
        << twin << good << false << true << 1 << qint64(good.size()) << "[CORRUPTO] \"model.img\"";
    QTest::newRow("SHA-1 right, SHA-256 not: changed block fetched")
        << twin << good << true << true << 1 << qint64(Block) << "[CORRUPTO] \"model.img\"";
    QTest::newRow("SHA-256 right, SHA-1 not: good") << good << good << false << true << 0 << qint64(0) << "";
    QTest::newRow("server sends the twin: refused")
        << none << twin << false << false << 0 << qint64(-1) << "SHA-256 mismatch";
    // Block 2 arrives as wrong as it was, so the repair by blocks fails, and the whole file that
    // follows fails too. The run must then leave the local copy in place instead of taking the
    // twin for its SHA-1.
    QTest::newRow("twin here and on the server: both roads refuse it, the copy stays")
        << twin << twin << true << false << 0 << qint64(-1) << "SHA-256 mismatch";
}

// Where an entry lists a SHA-256, it alone vouches for the file: on disk, in
// a whole-file download and in a block repair.
void TestVerification::strongDigestDecides()
{
    QFETCH(QByteArray, local);
    QFETCH(QByteArray, served);
    QFETCH(bool, blocks);
    QFETCH(bool, ok);
    QFETCH(int, replaced);
    QFETCH(qint64, fetched);
    QFETCH(QString, logLine);
    const QByteArray good = pattern(4 * Block, 6);
    const QByteArray twin = changeBlocks(good, { 2 });
    QVERIFY(writeFile(m_www->filePath(QStringLiteral("files/model.img")), served));
    QJsonObject listed
        = blocks ? blockEntry(QStringLiteral("model.img"), good) : entry(QStringLiteral("model.img"), good);
    // The listed SHA-1 fits the twin and the SHA-256 the good content. Any path that still looked
    // at the SHA-1 would accept the wrong file or reject the right one.
    listed.insert(QStringLiteral("hash"), QString::fromLatin1(sha1Hex(twin)));
    listed.insert(QStringLiteral("sha256"), QString::fromLatin1(sha256Hex(good)));
    QVERIFY(publish(m_www->path(), QStringLiteral("manifest.json"),
        manifestJson(m_nginx->baseUrl() + QStringLiteral("/files/"), { listed })));
    const QString game = m_game->path();
    if (local != "<none>")
        QVERIFY(writeFile(game + QStringLiteral("/model.img"), local));

    const Outcome outcome = verify(settings(), game, m_nginx->baseUrl() + QStringLiteral("/manifest.json"));
    QCOMPARE(outcome.finished, QVector<bool> { ok });
    QCOMPARE(outcome.replaced(), replaced);
    if (fetched >= 0)
        QCOMPARE(outcome.fetched, fetched);
    if (!logLine.isEmpty())
        QVERIFY2(outcome.logged(logLine), qPrintable(outcome.log.join(QLatin1Char('\n'))));
    // Success means the good content. After a failure the file is what it was, and a file that was
    // not there has not been created; readFileOrMissing reports that as "<missing>".
    QCOMPARE(readFileOrMissing(game + QStringLiteral("/model.img")),
        ok                      ? good
            : local == "<none>" ? QByteArray("<missing>")
                                : local);
}

// Rows are refused for different reasons: leaving the folder by the path or through a link, forms
// Windows reads in its own way, and names the launcher keeps for itself. Refusal goes by the form
// of the path, so "sub/../evil.bin" is rejected though it would end inside the folder.
void TestVerification::refusesHostilePaths_data()
{
    QTest::addColumn<QString>("path"); // OUTSIDE stands for a folder outside the game folder
    QTest::newRow("empty") << "";
    QTest::newRow("absolute") << "OUTSIDE/evil.bin";
    QTest::newRow("parent") << "../evil.bin";
    QTest::newRow("parent, backslashes") << "..\\evil.bin";
    QTest::newRow("parent deeper") << "sub/../../evil.bin";
    QTest::newRow("parent inside") << "sub/../evil.bin";
    QTest::newRow("drive letter") << "C:/evil.bin";
    QTest::newRow("drive relative") << "C:evil.bin";
    QTest::newRow("stream") << "evil.bin:stream";
    QTest::newRow("linked folder") << "link/evil.bin";
    QTest::newRow("linked folder, deeper") << "link/new/evil.bin";
    QTest::newRow("in Backup") << "Backup/keep.txt";
    QTest::newRow("in Backup, other letter case") << "bACKUP/keep.txt";
    QTest::newRow("in Backup, Windows drops the trailing dot") << "Backup./keep.txt";
    QTest::newRow("Backup itself") << "Backup";
    QTest::newRow("the launcher's lock file") << ".vendramoria.lock";
    QTest::newRow("the launcher's lock file, other letter case") << ".Vendramoria.LOCK";
    QTest::newRow("a download's partial file") << "sub/.good.bin.part";
    QTest::newRow("a download's partial file's info") << ".good.bin.part.info";
}

void TestVerification::refusesHostilePaths()
{
    QFETCH(QString, path);
    QTemporaryDir outside;
    QVERIFY(outside.isValid());
    path.replace(QStringLiteral("OUTSIDE"), outside.path());
    // One level below the temporary folder, so that "../evil.bin" would land in a folder this test
    // can list. sub has to exist for the paths that pass through it, and link leads to the outside
    // folder.
    const QString game = m_game->path() + QStringLiteral("/game");
    QVERIFY(QDir().mkpath(game + QStringLiteral("/sub")));
    QVERIFY(QFile::link(outside.path(), game + QStringLiteral("/link")));
    QVERIFY(writeFile(game + QStringLiteral("/Backup/keep.txt"), "the player's copy"));

    const QByteArray evil = pattern(2000, 4);
    const QByteArray good = pattern(2100, 5);
    QVERIFY(writeFile(m_www->filePath(QStringLiteral("files/evil.bin")), evil));
    QVERIFY(writeFile(m_www->filePath(QStringLiteral("files/good.bin")), good));
    // The entry has an address of its own, where the file can really be had. A missing file then
    // comes from the refusal and not from a download that failed because of the odd path.
    QJsonObject hostile = entry(path, evil);
    hostile.insert(QStringLiteral("url"), QString(m_nginx->baseUrl() + QStringLiteral("/files/evil.bin")));
    QVERIFY(publish(m_www->path(), QStringLiteral("manifest.json"),
        manifestJson(
            m_nginx->baseUrl() + QStringLiteral("/files/"), { hostile, entry(QStringLiteral("good.bin"), good) })));
    const Outcome outcome = verify(settings(), game, m_nginx->baseUrl() + QStringLiteral("/manifest.json"));
    // A refused entry fails the run as a whole, but the good one after it is still repaired.
    QCOMPARE(outcome.finished, QVector<bool> { false });
    QCOMPARE(outcome.checked.size(), 2); // still reported, in order
    QVERIFY2(
        outcome.logged(QStringLiteral("[ERROR] Entrada rechazada:")), qPrintable(outcome.log.join(QLatin1Char('\n'))));
    QCOMPARE(readFileOrMissing(game + QStringLiteral("/good.bin")), good); // the run goes on
    // Four places are checked where a file could have been written: the linked folder, the parent
    // folder, the game folder itself and Backup. The access log then shows that the content was
    // not even asked for.
    QVERIFY(snapshot(outside.path()).isEmpty());
    QCOMPARE(QDir(m_game->path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
        QStringList { QStringLiteral("game") });
    QVERIFY(!QFile::exists(game + QStringLiteral("/evil.bin")));
    QCOMPARE(readFileOrMissing(game + QStringLiteral("/Backup/keep.txt")), QByteArray("the player's copy"));
    QVERIFY(m_nginx->accessLog(QByteArrayLiteral("/files/evil.bin")).isEmpty());
}

void TestVerification::backupSweepKeepsEveryFile()
{
    const QByteArray listed = pattern(3000, 6);
    const QByteArray upper = pattern(3100, 7);
    QVERIFY(writeFile(m_www->filePath(QStringLiteral("files/data/listed.bin")), listed));
    QVERIFY(writeFile(m_www->filePath(QStringLiteral("files/Models/Car.dff")), upper));
    QVERIFY(publish(m_www->path(), QStringLiteral("manifest.json"),
        manifestJson(m_nginx->baseUrl() + QStringLiteral("/files/"),
            { entry(QStringLiteral("data/listed.bin"), listed), entry(QStringLiteral("Models/Car.dff"), upper) })));

    QTemporaryDir outside;
    const QString game = m_game->path();
    QVERIFY(writeFile(game + QStringLiteral("/data/listed.bin"), listed));
    QVERIFY(writeFile(game + QStringLiteral("/install_log.txt"), "log"));
    // Two files of one name in different folders, each with a namesake in Backup already. They
    // must keep their folders there and take the next free number: a's becomes "same (2).txt",
    // while b's, where (2) is taken, becomes "same (3).txt".
    QVERIFY(writeFile(game + QStringLiteral("/a/same.txt"), "a"));
    QVERIFY(writeFile(game + QStringLiteral("/b/same.txt"), "b"));
    QVERIFY(writeFile(game + QStringLiteral("/Backup/a/same.txt"), "earlier backup of a"));
    QVERIFY(writeFile(game + QStringLiteral("/Backup/b/same.txt"), "earlier backup of b"));
    QVERIFY(writeFile(game + QStringLiteral("/Backup/b/same (2).txt"), "second backup of b"));
    // A name without an extension: the number then goes at its end, which gives "notes (2)".
    QVERIFY(writeFile(game + QStringLiteral("/notes"), "new notes"));
    QVERIFY(writeFile(game + QStringLiteral("/Backup/notes"), "earlier notes"));
    QVERIFY(writeFile(game + QStringLiteral("/Backup/same.txt"), "older flat backup"));
    QVERIFY(writeFile(game + QStringLiteral("/.hidden"), "hidden"));
    QVERIFY(writeFile(game + QStringLiteral("/.config/settings.ini"), "hidden folder"));
    // Listed as Models/Car.dff. With letter case told apart, this is another file: it goes to
    // Backup under its own spelling, and the listed one is fetched as missing.
    QVERIFY(writeFile(game + QStringLiteral("/models/car.dff"), "other letter case"));
    QVERIFY(writeFile(outside.filePath(QStringLiteral("linked.txt")), "outside"));
    // A link to a file elsewhere. The link itself has to move, still pointing at the same target,
    // and the target must be neither moved nor changed.
    QVERIFY(QFile::link(outside.filePath(QStringLiteral("linked.txt")), game + QStringLiteral("/link.txt")));

    const Outcome outcome = verify(settings(), game, m_nginx->baseUrl() + QStringLiteral("/manifest.json"));
    QVERIFY2(outcome.ok(), qPrintable(outcome.log.join(QLatin1Char('\n'))));

    // Spelled out in full, so a file lost, overwritten or left over shows as a difference. The
    // folders a, b and models stay although they are now empty, while .config keeps its file:
    // hidden folders are not swept.
    QMap<QString, QByteArray> expected {
        { QStringLiteral(".config"), "<dir>" },
        { QStringLiteral(".config/settings.ini"), "hidden folder" },
        { QStringLiteral(".hidden"), "hidden" },
        { QStringLiteral("Backup"), "<dir>" },
        { QStringLiteral("Backup/a"), "<dir>" },
        { QStringLiteral("Backup/a/same.txt"), "earlier backup of a" },
        { QStringLiteral("Backup/a/same (2).txt"), "a" },
        { QStringLiteral("Backup/b"), "<dir>" },
        { QStringLiteral("Backup/b/same.txt"), "earlier backup of b" },
        { QStringLiteral("Backup/b/same (2).txt"), "second backup of b" },
        { QStringLiteral("Backup/b/same (3).txt"), "b" },
        { QStringLiteral("Backup/notes"), "earlier notes" },
        { QStringLiteral("Backup/notes (2)"), "new notes" },
        { QStringLiteral("Backup/same.txt"), "older flat backup" },
        { QStringLiteral("Backup/install_log.txt"), "log" },
        { QStringLiteral("Backup/link.txt"), "-> " + outside.filePath(QStringLiteral("linked.txt")).toUtf8() },
        { QStringLiteral("Backup/models"), "<dir>" },
        { QStringLiteral("Backup/models/car.dff"), "other letter case" },
        { QStringLiteral("Models"), "<dir>" },
        { QStringLiteral("Models/Car.dff"), upper },
        { QStringLiteral("a"), "<dir>" },
        { QStringLiteral("b"), "<dir>" },
        { QStringLiteral("data"), "<dir>" },
        { QStringLiteral("data/listed.bin"), listed },
        { QStringLiteral("models"), "<dir>" },
    };
    QCOMPARE(snapshot(game), expected);
    QCOMPARE(readFileOrMissing(outside.filePath(QStringLiteral("linked.txt"))), QByteArray("outside"));
    QVERIFY(outcome.log.contains(QStringLiteral("[BACKUP] \"a/same.txt\" -> movido a Backup/")));
    QVERIFY(outcome.log.contains(QStringLiteral("[FALTA] \"Models/Car.dff\"")));
    QCOMPARE(outcome.replaced(), 1);
}

void TestVerification::emptyManifestSweepsEverything()
{
    // The list of files is absent, which is read as a list of none and not as an error. The base
    // address is no real one, but with no entry nothing is fetched from it.
    QVERIFY(publish(m_www->path(), QStringLiteral("manifest.json"), "{\"baseUrl\": \"x/\"}"));
    const QString game = m_game->path();
    QVERIFY(writeFile(game + QStringLiteral("/gta_sa.exe"), "x"));
    QVERIFY(writeFile(game + QStringLiteral("/Backup/old"), "y"));
    const Outcome outcome = verify(settings(), game, m_nginx->baseUrl() + QStringLiteral("/manifest.json"));
    QCOMPARE(outcome.finished, QVector<bool> { true });
    QVERIFY(outcome.checked.isEmpty());
    // Moving files to Backup is not counted as replacing them.
    QCOMPARE(outcome.replaced(), 0);
    QCOMPARE(readFileOrMissing(game + QStringLiteral("/Backup/gta_sa.exe")), QByteArray("x"));
    QCOMPARE(readFileOrMissing(game + QStringLiteral("/Backup/old")), QByteArray("y"));
    QVERIFY(!QFile::exists(game + QStringLiteral("/gta_sa.exe")));
}

// What a repair killed half way left: its partial file is taken up with a
// Range request; every other leftover goes at the end of the run, and none
// is ever moved to Backup.
void TestVerification::takesUpPartialsAndRemovesStaleOnes()
{
    ScriptedHttpServer server;
    QVERIFY(server.start());
    const QByteArray big = pattern(600000, 30);
    const QByteArray good = pattern(3000, 31);
    // The good file has no route here, so a run that fetched it needlessly would fail.
    server.setRoute(QStringLiteral("/files/data/big.bin"), ScriptedResponse::ok(big).header("ETag", "\"v1\""));
    const QString base = server.baseUrl() + QStringLiteral("/files/");
    QVERIFY(publish(m_www->path(), QStringLiteral("manifest.json"),
        manifestJson(base, { entry(QStringLiteral("data/big.bin"), big), entry(QStringLiteral("good.bin"), good) })));
    const QString game = m_game->path();
    QVERIFY(writeFile(game + QStringLiteral("/data/.big.bin.part"), big.left(300000)));
    // Two lines beside the partial file: the address it came from and the validator of that
    // answer. Both have to fit what is now asked for, as bytes of another version must not be
    // continued.
    QVERIFY(writeFile(game + QStringLiteral("/data/.big.bin.part.info"),
        QUrl(base + QStringLiteral("data/big.bin")).toEncoded() + "\n\"v1\"\n"));
    QVERIFY(writeFile(game + QStringLiteral("/good.bin"), good));
    // The finished file is good, so this partial one has no use any more. The two after it belong
    // to files the manifest does not list, one with extra letters in its name and one in a
    // subfolder.
    QVERIFY(writeFile(game + QStringLiteral("/.good.bin.part"), good.left(1000)));
    QVERIFY(writeFile(game + QStringLiteral("/.good.bin.part.info"), "x\n\n"));
    QVERIFY(writeFile(game + QStringLiteral("/.gone.bin.AbC123.part"), "unlisted"));
    QVERIFY(writeFile(game + QStringLiteral("/sub/.old.dat.part"), "unlisted too"));
    QVERIFY(writeFile(game + QStringLiteral("/Backup/.kept.part"), "Backup is never cleaned"));

    const Outcome outcome = verify(settings(), game, m_nginx->baseUrl() + QStringLiteral("/manifest.json"));
    QVERIFY2(outcome.ok(), qPrintable(outcome.log.join(QLatin1Char('\n'))));
    QCOMPARE(readFileOrMissing(game + QStringLiteral("/data/big.bin")), big);
    const auto sent = server.requests(QStringLiteral("/files/data/big.bin"));
    QCOMPARE(sent.size(), 1);
    // The first 300000 of 600000 bytes are on disk, so the request starts at offset 300000.
    // If-Range makes the server send the whole file should its version have changed, so the two
    // halves cannot come from different versions.
    QCOMPARE(sent.first().header("range"), QByteArray("bytes=300000-"));
    QCOMPARE(sent.first().header("if-range"), QByteArray("\"v1\""));
    QCOMPARE(outcome.fetched, qint64(300000));
    QCOMPARE(outcome.replaced(), 1);
    // Partial files and their info are gone, the emptied folder sub stays, and Backup/.kept.part
    // is untouched though its name looks like a partial file's.
    QMap<QString, QByteArray> expected {
        { QStringLiteral("Backup"), "<dir>" },
        { QStringLiteral("Backup/.kept.part"), "Backup is never cleaned" },
        { QStringLiteral("data"), "<dir>" },
        { QStringLiteral("data/big.bin"), big },
        { QStringLiteral("good.bin"), good },
        { QStringLiteral("sub"), "<dir>" },
    };
    QCOMPARE(snapshot(game), expected);
}

// A repair that partly fails counts the files it replaced and every byte
// it received, and keeps what may serve the next run.
void TestVerification::countsWhatHappened()
{
    ScriptedHttpServer server;
    QVERIFY(server.start());
    const QByteArray served = pattern(7000, 40);
    const QByteArray cutShort = pattern(1000000, 41);
    const QByteArray changed = pattern(5000, 42);
    QByteArray wrong = changed;
    // One bit is wrong while the size fits, so the whole body is received before the digest
    // rejects it.
    wrong[100] = char(wrong.at(100) ^ 1);
    ScriptedResponse cut = ScriptedResponse::ok(cutShort).header("ETag", "\"c\"");
    // The connection breaks after 100000 of the million bytes. The ETag lets a later attempt
    // continue the partial file instead of starting again.
    cut.resetAfterBytes = 100000;
    server.setRoute(QStringLiteral("/files/served.bin"), ScriptedResponse::ok(served));
    server.setRoute(QStringLiteral("/files/cut.bin"), cut);
    server.setRoute(QStringLiteral("/files/changed.bin"), ScriptedResponse::ok(wrong));
    const QByteArray good = pattern(2000, 43);
    // Five entries with five fates: one fetched, one cut short, one with wrong content, one the
    // server does not have and one that is good already. That makes one replaced and three failed;
    // the good one counts as neither.
    QVERIFY(publish(m_www->path(), QStringLiteral("manifest.json"),
        manifestJson(server.baseUrl() + QStringLiteral("/files/"),
            { entry(QStringLiteral("served.bin"), served), entry(QStringLiteral("cut.bin"), cutShort),
                entry(QStringLiteral("changed.bin"), changed), entry(QStringLiteral("gone.bin"), good),
                entry(QStringLiteral("good.bin"), good) })));
    const QString game = m_game->path();
    QVERIFY(writeFile(game + QStringLiteral("/good.bin"), good));

    const Outcome outcome = verify(settings(), game, m_nginx->baseUrl() + QStringLiteral("/manifest.json"));
    QCOMPARE(outcome.finished, QVector<bool> { false });
    QVERIFY(outcome.result.filesChecked);
    QCOMPARE(outcome.result.replaced, 1);
    QCOMPARE(outcome.result.failed, 3);
    // Each attempt at the cut file went on from the last one's end, into its partial file;
    // the wrong file's bytes went to nothing. All of them were received.
    const qint64 held = QFileInfo(game + QStringLiteral("/.cut.bin.part")).size();
    QVERIFY(held > 0 && held < cutShort.size());
    QCOMPARE(outcome.result.bytesFetched, served.size() + held + wrong.size());
    QCOMPARE(readFileOrMissing(game + QStringLiteral("/served.bin")), served);
    // The info has to stay with the partial file, or the next run could not tell which version the
    // bytes belong to. The wrong file leaves nothing, as its bytes would only fail again.
    QVERIFY(QFile::exists(game + QStringLiteral("/.cut.bin.part.info")));
    QVERIFY(!QFile::exists(game + QStringLiteral("/.changed.bin.part")));
}

void TestVerification::repairsInParallelUnderTheLimit()
{
    ScriptedHttpServer server;
    QVERIFY(server.start());
    QJsonArray files;
    QVector<QByteArray> contents;
    for (int i = 0; i < 9; ++i) {
        const QByteArray content = pattern(20000 + i, 10 + i);
        const QString name = QStringLiteral("file%1.bin").arg(i);
        ScriptedResponse slow = ScriptedResponse::ok(content);
        // Holds each connection open long enough to be seen by a sampler that looks every 10 ms.
        // Nine files with at most five at once need at least two rounds.
        slow.delayMs = 400;
        server.setRoute(QStringLiteral("/files/") + name, slow);
        files.append(entry(name, content));
        contents.append(content);
    }
    QVERIFY(publish(m_www->path(), QStringLiteral("manifest.json"),
        manifestJson(server.baseUrl() + QStringLiteral("/files/"), files)));

    int mostAtOnce = 0;
    // Fires inside the event loop that verify runs. The manifest comes from nginx, so the
    // connections counted here are those of the files alone.
    QTimer sampler;
    connect(&sampler, &QTimer::timeout, this, [&] { mostAtOnce = qMax(mostAtOnce, server.openConnections()); });
    sampler.start(10);
    const Outcome outcome = verify(settings(), m_game->path(), m_nginx->baseUrl() + QStringLiteral("/manifest.json"));
    sampler.stop();

    QVERIFY2(outcome.ok(), qPrintable(outcome.log.join(QLatin1Char('\n'))));
    QCOMPARE(outcome.checked.size(), 9);
    QCOMPARE(outcome.replaced(), 9);
    for (int i = 0; i < 9; ++i)
        QCOMPARE(readFileOrMissing(m_game->filePath(QStringLiteral("file%1.bin").arg(i))), contents.at(i));
    // Five is the limit and has to hold strictly. The lower bound is set at three because sampling
    // may miss the peak; it shows that the files do not come one after another.
    QVERIFY2(mostAtOnce <= 5, QByteArray::number(mostAtOnce).constData());
    QVERIFY2(mostAtOnce >= 3, QByteArray::number(mostAtOnce).constData());
}

void TestVerification::transientFailureRetriedFinalOneNot()
{
    ScriptedHttpServer server;
    QVERIFY(server.start());
    const QByteArray a = pattern(4000, 20);
    const QByteArray b = pattern(4100, 21);
    const QByteArray c = pattern(4200, 22);
    const QByteArray d = pattern(4300, 23);
    // A retry of the 404 or of the bad file would reach the good answer behind it.
    server.setRoute(QStringLiteral("/files/busy.bin"),
        QVector<ScriptedResponse> { ScriptedResponse::error(503), ScriptedResponse::ok(a) });
    server.setRoute(QStringLiteral("/files/gone.bin"),
        QVector<ScriptedResponse> { ScriptedResponse::error(404), ScriptedResponse::ok(b) });
    // Files may be redirected, unlike the manifest: their content is checked against the signed
    // digest wherever it comes from.
    server.setRoute(QStringLiteral("/files/moved.bin"), ScriptedResponse::redirect("/files/elsewhere.bin"));
    server.setRoute(QStringLiteral("/files/elsewhere.bin"), ScriptedResponse::ok(c));
    // The wrong content has the listed size, so the digest is what rejects it. A good answer waits
    // behind it, and the old copy still being there at the end shows that it was not asked for.
    server.setRoute(QStringLiteral("/files/bad.bin"),
        QVector<ScriptedResponse> { ScriptedResponse::ok(pattern(4300, 99)), ScriptedResponse::ok(d) });
    QVERIFY(publish(m_www->path(), QStringLiteral("manifest.json"),
        manifestJson(server.baseUrl() + QStringLiteral("/files/"),
            { entry(QStringLiteral("busy.bin"), a), entry(QStringLiteral("gone.bin"), b),
                entry(QStringLiteral("moved.bin"), c), entry(QStringLiteral("bad.bin"), d) })));
    const QString game = m_game->path();
    QVERIFY(writeFile(game + QStringLiteral("/bad.bin"), "old copy"));

    const Outcome outcome = verify(settings(), game, m_nginx->baseUrl() + QStringLiteral("/manifest.json"));
    QCOMPARE(outcome.finished, QVector<bool> { false });
    QCOMPARE(outcome.replaced(), 2); // the files put in place, not those that were to be
    QCOMPARE(readFileOrMissing(game + QStringLiteral("/busy.bin")), a);
    QCOMPARE(readFileOrMissing(game + QStringLiteral("/moved.bin")), c);
    QVERIFY(!QFile::exists(game + QStringLiteral("/gone.bin")));
    QCOMPARE(readFileOrMissing(game + QStringLiteral("/bad.bin")), QByteArray("old copy"));
    // The 503 before the good answer adds nothing to the bytes reported.
    QVERIFY(outcome.log.contains(QStringLiteral("[OK] \"busy.bin\" ( 4000 bytes) descargados: 4000 bytes")));
    QVERIFY(outcome.logged(QStringLiteral("[ERROR] \"gone.bin\" \"HTTP 404")));
    QVERIFY(outcome.logged(QStringLiteral("[ERROR] \"bad.bin\" \"SHA-1 mismatch")));
    // Nothing but the finished files is left in the folder.
    QCOMPARE(QDir(game).entryList(QDir::Files | QDir::Hidden),
        (QStringList { QStringLiteral("bad.bin"), QStringLiteral("busy.bin"), QStringLiteral("moved.bin") }));
}

void TestVerification::repairsThroughTheGivenEngine_data()
{
    QTest::addColumn<int>("maxParallel");
    QTest::newRow("one transfer at a time") << 1;
    QTest::newRow("five at once") << 5;
}

// Block repairs and whole-file downloads together on the one engine the
// caller gives: the only one that trusts the server's certificate, so a
// transfer anywhere else would fail. More of both than the run starts at
// once, and with a single slot they wait for each other.
void TestVerification::repairsThroughTheGivenEngine()
{
    QFETCH(int, maxParallel);
    const QString game = m_game->path();
    QJsonArray files;
    QMap<QString, QByteArray> served;
    for (int i = 0; i < 3; ++i) {
        const QString name = QStringLiteral("models/big%1.img").arg(i);
        const QByteArray content = pattern(12 * Block, 60 + i);
        // Two changed blocks that do not touch, so each image needs two separate ranges. Three
        // images and twelve small files that are missing make 15 repairs.
        QVERIFY(writeFile(game + QLatin1Char('/') + name, changeBlocks(content, { 1, 7 })));
        files.append(blockEntry(name, content));
        served.insert(name, content);
    }
    // The game folder does not get these, so they are fetched whole. They compete with the ranges
    // of the images for the engine's slots.
    for (int i = 0; i < 12; ++i) {
        const QString name = QStringLiteral("data/small%1.bin").arg(i);
        const QByteArray content = pattern(5000 + i, 70 + i);
        files.append(entry(name, content));
        served.insert(name, content);
    }
    for (auto it = served.cbegin(); it != served.cend(); ++it)
        QVERIFY(writeFile(m_www->filePath(QStringLiteral("files/") + it.key()), it.value()));
    QVERIFY(publish(m_www->path(), QStringLiteral("manifest.json"),
        manifestJson(m_nginx->baseUrl() + QStringLiteral("/files/"), files)));

    TransferEngine::Settings engineSettings;
    engineSettings.maxParallel = maxParallel;
    engineSettings.caFile = TestCa::caPemPath();
    const auto engine = std::make_shared<TransferEngine>(engineSettings);
    // This variable makes an engine trust the test authority. It is taken away for the run, so an
    // engine made on the side could not connect. The value is kept and put back at once, before
    // any check can end the test, because later tests rely on it.
    const QByteArray caVariable = qgetenv("VENDRAMORIA_DEV_CA");
    qunsetenv("VENDRAMORIA_DEV_CA");
    const Outcome outcome
        = verify(settings(), game, m_nginx->baseUrl() + QStringLiteral("/manifest.json"), 60000, engine);
    qputenv("VENDRAMORIA_DEV_CA", caVariable);

    QVERIFY2(outcome.ok(), qPrintable(outcome.log.join(QLatin1Char('\n'))));
    QCOMPARE(outcome.replaced(), served.size());
    // A repair by blocks that fails logs an [INFO] line and falls back to the whole file, which
    // would still give the right bytes. The absence of that line, and the status 206 below, show
    // that the ranges did the work.
    QVERIFY(!outcome.logged(QStringLiteral("[INFO]")));
    for (auto it = served.cbegin(); it != served.cend(); ++it)
        QCOMPARE(readFileOrMissing(game + QLatin1Char('/') + it.key()), it.value());
    for (int i = 0; i < 3; ++i) {
        const QVector<NginxLogEntry> log
            = m_nginx->accessLog(QStringLiteral("/files/models/big%1.img").arg(i).toUtf8());
        QVERIFY(!log.isEmpty());
        for (const NginxLogEntry& request : log)
            QCOMPARE(request.status, 206);
    }
}

void TestVerification::repairsChangedBlocks_data()
{
    QTest::addColumn<QByteArray>("local");
    QTest::addColumn<QByteArray>("served");
    QTest::addColumn<bool>("blocksListed");
    // In file order, as the requests are expected to be.
    QTest::addColumn<QVector<qint64>>("ranges"); // lengths of the ranges fetched; empty: one whole-file GET

    const QByteArray base = pattern(20 * Block, 30);
    QTest::newRow("start, middle, end") << changeBlocks(base, { 0, 10, 19 }) << base << true
                                        << QVector<qint64> { Block, Block, Block };
    // Three changed blocks in a row are one request of 196608 bytes instead of three.
    QTest::newRow("neighbours in one range")
        << changeBlocks(base, { 4, 5, 6 }) << base << true << QVector<qint64> { 3 * Block };
    // The new last block has 21845 bytes, a third of 65536 rounded down. The range has to end with
    // the file and not with the block.
    QTest::newRow("grown by part of a block")
        << base << base + pattern(Block / 3, 31) << true << QVector<qint64> { Block / 3 };
    // The last new block is the first 100 bytes of an old whole block. Its bytes are on disk, but
    // its digest covers 100 bytes and the old block's covers 65536, so it counts as changed and is
    // fetched.
    QTest::newRow("shrunk by part of a block")
        << base << base.left(19 * Block + 100) << true << QVector<qint64> { 100 };
    // Sixteen of twenty blocks differ. So little would be kept that one whole-file request is
    // expected instead.
    QTest::newRow("most blocks changed") << changeBlocks(base, { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15 })
                                         << base << true << QVector<qint64> {};
    QTest::newRow("no block digests") << changeBlocks(base, { 0 }) << base << false << QVector<qint64> {};
}

// Against nginx: the changed blocks come as ranges pinned to the first
// answer's validator, the rest stays; the log and the result count the bytes.
void TestVerification::repairsChangedBlocks()
{
    QFETCH(QByteArray, local);
    QFETCH(QByteArray, served);
    QFETCH(bool, blocksListed);
    QFETCH(QVector<qint64>, ranges);
    QVERIFY(writeFile(m_www->filePath(QStringLiteral("files/models/gta3.img")), served));
    const QString path = QStringLiteral("models/gta3.img");
    QVERIFY(publish(m_www->path(), QStringLiteral("manifest.json"),
        manifestJson(m_nginx->baseUrl() + QStringLiteral("/files/"),
            { blocksListed ? blockEntry(path, served) : entry(path, served) })));
    const QString game = m_game->path();
    QVERIFY(writeFile(game + QLatin1Char('/') + path, local));

    const Outcome outcome = verify(settings(), game, m_nginx->baseUrl() + QStringLiteral("/manifest.json"));
    QVERIFY2(outcome.ok(), qPrintable(outcome.log.join(QLatin1Char('\n'))));
    QCOMPARE(readFileOrMissing(game + QLatin1Char('/') + path), served);
    QVERIFY(!outcome.logged(QStringLiteral("[INFO]")));

    QVector<NginxLogEntry> log;
    // Polled until the expected number of requests is logged, at least one even when the file
    // comes whole, since nginx may write the log after the client is done.
    QTRY_VERIFY(
        (log = m_nginx->accessLog(QByteArrayLiteral("/files/models/gta3.img"))).size() >= qMax(1, ranges.size()));
    qint64 sent = 0;
    QVector<qint64> fetched;
    for (const NginxLogEntry& request : log) {
        sent += request.bodyBytes;
        if (!ranges.isEmpty()) {
            QCOMPARE(request.status, 206);
            fetched.append(request.bodyBytes);
            // Every range after the first is pinned to the first answer's version.
            QCOMPARE(request.ifRange.isEmpty(), fetched.size() == 1);
        } else {
            QCOMPARE(request.status, 200);
            QVERIFY(request.range.isEmpty());
        }
    }
    if (!ranges.isEmpty())
        QCOMPARE(fetched, ranges);
    else
        QCOMPARE(log.size(), 1);
    // What the run reports must agree with what nginx says it sent, whether as ranges or as one
    // whole file.
    QCOMPARE(outcome.fetched, sent);
    QVERIFY2(outcome.log.contains(
                 QStringLiteral("[OK] \"gta3.img\" ( %1 bytes) descargados: %2 bytes").arg(served.size()).arg(sent)),
        qPrintable(outcome.log.join(QLatin1Char('\n'))));
}

void TestVerification::blockRepairFallsBack_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<bool>("repaired"); // else the old copy stays and the run fails
    QTest::addColumn<QString>("reason");
    // Here the file does not become right in either row, as the manifest vouches for a version the
    // server no longer has. In the rows after these the server has the right file and only its
    // ranges are unusable.
    QTest::newRow("file replaced on the server before the repair") << "replaced before" << false << "SHA-1 mismatch";
    QTest::newRow("file replaced on the server during the repair")
        << "replaced during" << false << "the file changed on the server";
    QTest::newRow("no Range support") << "no ranges" << true << "the server sends no ranges";
    QTest::newRow("wrong Content-Range") << "wrong range" << true << "unexpected Content-Range";
    QTest::newRow("no validator") << "no validator" << true << "no validator";
}

// Whatever goes wrong, the repair falls back to the whole file, and a file is
// never built from two versions: the old copy stays unless the new one is right.
void TestVerification::blockRepairFallsBack()
{
    QFETCH(QString, fault);
    QFETCH(bool, repaired);
    QFETCH(QString, reason);
    const QByteArray served = pattern(12 * Block, 32);
    const QByteArray newer = changeBlocks(served, { 6 }); // the server's next version
    // Three separate blocks, so the repair needs more than one request and has to hold on to one
    // version between them. Block 6 is changed in the same way as in newer, so there the old copy
    // already agrees with the server's next version, but not with the manifest.
    const QByteArray old = changeBlocks(served, { 0, 6, 11 });
    const QString game = m_game->path();
    QVERIFY(writeFile(game + QStringLiteral("/gta3.img"), old));

    ScriptedHttpServer scripted;
    QString baseUrl = m_nginx->baseUrl() + QStringLiteral("/files/");
    if (fault == QLatin1String("replaced before")) {
        QVERIFY(writeFile(m_www->filePath(QStringLiteral("files/gta3.img")), newer));
    } else {
        QVERIFY(scripted.start());
        baseUrl = scripted.baseUrl() + QStringLiteral("/files/");
        ScriptedResponse first = ScriptedResponse::ok(served);
        first.header("ETag", "\"v1\"");
        QVector<ScriptedResponse> answers;
        if (fault == QLatin1String("replaced during")) {
            // An If-Range that no longer matches brings the whole new file.
            ScriptedResponse replaced = ScriptedResponse::ok(newer);
            replaced.header("ETag", "\"v2\"");
            replaced.honourRange = false;
            // The first range comes from the old version, the second request gets all of the new
            // one, and the third is the fallback, which brings the new version again. That one
            // does not fit the manifest, so the old copy stays.
            answers = { first, replaced, ScriptedResponse::ok(newer) };
        } else if (fault == QLatin1String("no ranges")) {
            ScriptedResponse whole = ScriptedResponse::ok(served);
            whole.honourRange = false;
            answers = { whole };
        } else if (fault == QLatin1String("wrong range")) {
            // Sends bytes 1 to 65536 where 0 to 65535 were asked for, with a Content-Range that
            // says so. The length is right, so only comparing the offsets catches it before
            // shifted bytes are written.
            ScriptedResponse shifted = ScriptedResponse::ok(served.mid(1, Block));
            shifted.status = 206;
            shifted.header("ETag", "\"v1\"")
                .header(
                    "Content-Range", "bytes 1-" + QByteArray::number(Block) + '/' + QByteArray::number(served.size()));
            answers = { shifted, ScriptedResponse::ok(served) };
        } else {
            // No ETag is set, so there is nothing to pin later ranges to, and the repair may not
            // combine several answers.
            answers = { ScriptedResponse::ok(served) };
        }
        scripted.setRoute(QStringLiteral("/files/gta3.img"), answers);
    }
    QVERIFY(writeFile(
        m_www->filePath(QStringLiteral("files/gta3.img")), fault == QLatin1String("replaced before") ? newer : served));
    QVERIFY(publish(m_www->path(), QStringLiteral("manifest.json"),
        manifestJson(baseUrl, { blockEntry(QStringLiteral("gta3.img"), served) })));

    const Outcome outcome = verify(settings(), game, m_nginx->baseUrl() + QStringLiteral("/manifest.json"));
    QCOMPARE(outcome.finished, QVector<bool> { repaired });
    // Checked in every row, so a repair that failed silently and was replaced by a whole download
    // does not pass.
    QVERIFY2(outcome.logged(QStringLiteral("[INFO] Reparación por bloques no posible")) && outcome.logged(reason),
        qPrintable(outcome.log.join(QLatin1Char('\n'))));
    QCOMPARE(readFileOrMissing(game + QStringLiteral("/gta3.img")), repaired ? served : old);
    QCOMPARE(QDir(game).entryList(QDir::Files | QDir::Hidden), QStringList { QStringLiteral("gta3.img") });
    if (fault == QLatin1String("replaced during")) {
        const QVector<RecordedRequest> requests = scripted.requests(QStringLiteral("/files/gta3.img"));
        // One range that succeeded, one that came back as another version, and one whole-file
        // request. More would mean that the repair went on after it knew the file had changed.
        QCOMPARE(requests.size(), 3);
        QVERIFY(requests.at(0).header("if-range").isEmpty());
        QCOMPARE(requests.at(1).header("if-range"), QByteArray("\"v1\""));
        QVERIFY(requests.at(2).header("range").isEmpty()); // the whole file
    }
}

// Both ways of repairing are tried against both faults, as each writes its file by a path of its
// own and has to report the same kind of local fault.
void TestVerification::localFailureFetchesNoMore_data()
{
    QTest::addColumn<bool>("blocks");
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<LocalFault>("localFault");
    QTest::newRow("no room for the new file") << true << "no room"
                                              << "not enough free space" << LocalFault::NoRoom;
    QTest::newRow("no room for the new file, no block digests") << false << "no room"
                                                                << "not enough free space" << LocalFault::NoRoom;
    // The stand-in refuses writes on a disk with room: a write failure, not a full disk.
    QTest::newRow("disk full while writing") << true << "disk full"
                                             << "write error" << LocalFault::WriteFailed;
    QTest::newRow("disk full while writing, no block digests") << false << "disk full"
                                                               << "write error" << LocalFault::WriteFailed;
}

// What the disk refuses is not fetched again as a whole file, which the disk
// would refuse too; a repair it cannot hold is not even started.
void TestVerification::localFailureFetchesNoMore()
{
    QFETCH(bool, blocks);
    QFETCH(QString, fault);
    QFETCH(QString, reason);
    QFETCH(LocalFault, localFault);
    const QByteArray served = pattern(12 * Block, 34);
    const QByteArray old = changeBlocks(served, { 0, 6, 11 });
    QVERIFY(writeFile(m_www->filePath(QStringLiteral("files/gta3.img")), served));
    QVERIFY(publish(m_www->path(), QStringLiteral("manifest.json"),
        manifestJson(m_nginx->baseUrl() + QStringLiteral("/files/"),
            { blocks ? blockEntry(QStringLiteral("gta3.img"), served) : entry(QStringLiteral("gta3.img"), served) })));
    const QString game = m_game->path();
    QVERIFY(writeFile(game + QStringLiteral("/gta3.img"), old));

    UpdaterSettings settings = this->settings();
    Outcome outcome;
    // Short of room is known before anything is sent, so this row expects no request at all.
    if (fault == QLatin1String("no room")) {
        // A reserve of a pebibyte: short whatever this shared disk frees meanwhile.
        settings.repairFreeReserveBytes = qint64(1) << 50;
        outcome = verify(settings, game, m_nginx->baseUrl() + QStringLiteral("/manifest.json"));
    } else {
#ifdef Q_OS_UNIX
        // The file size limit stands in for a full disk: writes past it fail.
        const FileSizeLimit limit(4 * Block);
        QVERIFY(limit.isSet());
        outcome = verify(settings, game, m_nginx->baseUrl() + QStringLiteral("/manifest.json"));
#else
        QSKIP("no file size limit to stand in for a full disk");
#endif
    }

    QCOMPARE(outcome.finished, QVector<bool> { false });
    // The player is told a different thing for a full disk and for a failed write, so the kind of
    // fault is compared and not just the failure.
    QCOMPARE(outcome.result.localFault, localFault);
    QVERIFY2(outcome.logged(QStringLiteral("[ERROR] \"gta3.img\" \"") + reason),
        qPrintable(outcome.log.join(QLatin1Char('\n'))));
    // This line announces the change to a whole-file download, which would be fetched in vain.
    QVERIFY(!outcome.logged(QStringLiteral("[INFO] Reparación por bloques no posible")));
    QCOMPARE(readFileOrMissing(game + QStringLiteral("/gta3.img")), old);
    QStringList left = QDir(game).entryList(QDir::Files | QDir::Hidden);
    // A whole-file download cut by the disk keeps its bytes for the next run.
    if (!blocks && fault == QLatin1String("disk full"))
        left.erase(std::remove_if(left.begin(), left.end(), &TemporaryName::isTemporaryName), left.end());
    QCOMPARE(left, QStringList { QStringLiteral("gta3.img") });
    // Never the whole file after a refused block repair: at most the ranges
    // asked for before the disk refused.
    for (const NginxLogEntry& request : m_nginx->accessLog(QByteArrayLiteral("/files/gta3.img")))
        QCOMPARE(request.status, blocks ? 206 : 200);
    if (fault == QLatin1String("no room"))
        QVERIFY(m_nginx->accessLog(QByteArrayLiteral("/files/gta3.img")).isEmpty());
}

// Five downloads at once write to one disk: each starts only with room
// beside all those under way, so none runs into a full disk half way and
// every byte fetched ends in a repaired file.
void TestVerification::repairsReserveRoomTogether()
{
    constexpr int Files = 5;
    constexpr qint64 FileBytes = 16 * 1024 * 1024;
    QJsonArray entries;
    for (int i = 0; i < Files; ++i) {
        const QString name = QStringLiteral("model%1.img").arg(i);
        const QByteArray bytes = pattern(FileBytes, 40 + i);
        QVERIFY(writeFile(m_www->filePath(QStringLiteral("files/") + name), bytes));
        entries.append(entry(name, bytes));
    }
    QVERIFY(publish(m_www->path(), QStringLiteral("manifest.json"),
        manifestJson(m_nginx->baseUrl() + QStringLiteral("/files/"), entries)));
    const QString game = m_game->path();

    // Room for two files and a half: all five see it free at the start. Wide
    // enough that what others write to this shared disk meanwhile changes
    // only how many fit.
    UpdaterSettings settings = this->settings();
    // Leaves 40 MiB above the reserve while the five files need 80. The first takes 16 and leaves
    // 24, the second leaves 8, and a third no longer fits. Were each to look at the free space
    // alone, all five would start.
    settings.repairFreeReserveBytes = QStorageInfo(game).bytesAvailable() - FileBytes * 5 / 2;
    QVERIFY(settings.repairFreeReserveBytes > 0);
    const Outcome outcome = verify(settings, game, m_nginx->baseUrl() + QStringLiteral("/manifest.json"));

    QCOMPARE(outcome.finished, QVector<bool> { false });
    QCOMPARE(outcome.result.localFault, LocalFault::NoRoom);
    QVERIFY2(outcome.logged(QStringLiteral("[ERROR] \"model")), qPrintable(outcome.log.join(QLatin1Char('\n'))));
    // Which files get the room is left open. For each one there are two possible ends: complete
    // and right, or absent and never asked for.
    int repaired = 0;
    qint64 served = 0;
    for (int i = 0; i < Files; ++i) {
        const QString name = QStringLiteral("model%1.img").arg(i);
        const QVector<NginxLogEntry> requests = m_nginx->accessLog(QStringLiteral("/files/%1").arg(name).toUtf8());
        for (const NginxLogEntry& request : requests)
            served += request.bodyBytes;
        if (QFileInfo::exists(game + QLatin1Char('/') + name)) {
            ++repaired;
            QCOMPARE(readFile(game + QLatin1Char('/') + name), pattern(FileBytes, 40 + i));
        } else {
            QVERIFY2(requests.isEmpty(), qPrintable(name)); // refused before a byte was asked for
        }
    }
    QVERIFY(repaired >= 1);
    // Without a refusal the test would have shown nothing about sharing the room, and without a
    // repaired file nothing about using it.
    QVERIFY(repaired < Files);
    // Two repaired files make 33554432 bytes. A download broken off half way would add bytes here
    // that belong to no finished file.
    QCOMPARE(outcome.fetched, repaired * FileBytes);
    QCOMPARE(served, outcome.fetched);
}

// Blocks larger than a range: a changed 16 MiB block comes in ranges of at
// most 8 MiB, so no answer held in memory is larger (the planning test
// covers the largest blocks a manifest may list, 64 MiB).
void TestVerification::largeBlocksFetchedInPieces()
{
    constexpr qint64 MiB = 1024 * 1024;
    constexpr int Chunks = 3; // of 8 MiB: one block of 16 MiB and 8 MiB after it
    const qint64 blockSize = 16 * MiB;
    const QString served = m_www->filePath(QStringLiteral("files/gta3.img"));
    const QString local = m_game->filePath(QStringLiteral("gta3.img"));
    // Opening a file for writing does not create its folder, and files does not exist yet under
    // nginx's folder.
    QVERIFY(QDir().mkpath(QFileInfo(served).absolutePath()));
    QFile servedFile(served);
    QFile localFile(local);
    QVERIFY(servedFile.open(QIODevice::WriteOnly) && localFile.open(QIODevice::WriteOnly));
    QCryptographicHash sha1(QCryptographicHash::Sha1);
    BlockHasher blocks(blockSize);
    // Both files are written and hashed 8 MiB at a time. The block hasher joins the first two
    // chunks into one block of 16 MiB, and the third is a shorter last block.
    for (int i = 0; i < Chunks; ++i) {
        const QByteArray chunk = pattern(int(8 * MiB), 50 + i);
        QCOMPARE(servedFile.write(chunk), qint64(chunk.size()));
        sha1.addData(chunk);
        blocks.addData(chunk.constData(), chunk.size());
        // The old copy differs in one byte of its first block.
        QByteArray old = chunk;
        // Byte 100 of the second chunk is offset 8388708, in the second half of the first block. A
        // repair that fetched only the first range of that block would leave the wrong byte in
        // place.
        if (i == 1)
            old[100] = char(old.at(100) ^ 1);
        QCOMPARE(localFile.write(old), qint64(old.size()));
    }
    // Closing writes out what is still buffered; the Updater and nginx open the same files by
    // name.
    servedFile.close();
    localFile.close();
    const QByteArray digest = sha1.result().toHex();

    QJsonObject listed;
    listed.insert(QStringLiteral("path"), QStringLiteral("gta3.img"));
    listed.insert(QStringLiteral("size"), double(Chunks * 8 * MiB));
    listed.insert(QStringLiteral("hash"), QString::fromLatin1(digest));
    QJsonObject blockList;
    blockList.insert(QStringLiteral("size"), double(blockSize));
    blockList.insert(QStringLiteral("xxh128"), QString::fromLatin1(blocks.result().toHex()));
    listed.insert(QStringLiteral("blocks"), blockList);
    QVERIFY(publish(m_www->path(), QStringLiteral("manifest.json"),
        manifestJson(m_nginx->baseUrl() + QStringLiteral("/files/"), { listed })));

    const Outcome outcome = verify(settings(), m_game->path(), m_nginx->baseUrl() + QStringLiteral("/manifest.json"));
    QVERIFY2(outcome.ok(), qPrintable(outcome.log.join(QLatin1Char('\n'))));
    QFile result(local);
    QVERIFY(result.open(QIODevice::ReadOnly));
    QCryptographicHash check(QCryptographicHash::Sha1);
    // Read back through the hash in pieces, so the repaired file is not held in memory as a whole.
    QVERIFY(check.addData(&result));
    QCOMPARE(check.result().toHex(), digest);

    QVector<NginxLogEntry> log;
    QTRY_VERIFY((log = m_nginx->accessLog(QByteArrayLiteral("/files/gta3.img"))).size() >= 2);
    qint64 fetched = 0;
    for (const NginxLogEntry& request : log) {
        QCOMPARE(request.status, 206);
        QVERIFY2(request.bodyBytes <= 8 * MiB, QByteArray::number(request.bodyBytes).constData());
        fetched += request.bodyBytes;
    }
    // Exactly the 16 MiB of the changed block, so at least two answers, and not a byte of the
    // unchanged 8 MiB after it.
    QCOMPARE(fetched, blockSize);
}

// Two runs on one folder (two presses of play): the second waits, with its
// event loop running, until the first has ended, then finds the folder
// repaired; the file is fetched once. The lock file itself is never swept.
void TestVerification::twoRunsOnOneFolderOneAfterTheOther()
{
    ScriptedHttpServer server;
    QVERIFY(server.start());
    const QByteArray content = pattern(30000, 35);
    ScriptedResponse slow = ScriptedResponse::ok(content);
    // Keeps the first run busy for a second, long enough for the second to find the folder taken.
    // It stays below the stall limit of 1500 ms, so the download itself does not fail.
    slow.delayMs = 1000;
    server.setRoute(QStringLiteral("/files/gta3.img"), slow);
    QVERIFY(publish(m_www->path(), QStringLiteral("manifest.json"),
        manifestJson(server.baseUrl() + QStringLiteral("/files/"), { entry(QStringLiteral("gta3.img"), content) })));
    const QString game = m_game->path();
    const QString manifestUrl = m_nginx->baseUrl() + QStringLiteral("/manifest.json");
    CapturedLog::take();

    Updater first(settings());
    Updater second(settings());
    QStringList events;
    connect(&first, &Updater::waitingForFolder, this, [&] { events << QStringLiteral("first waits"); });
    connect(&first, &Updater::verificationFinished, this,
        [&](bool ok) { events << QStringLiteral("first ended ") + QLatin1String(ok ? "ok" : "failed"); });
    connect(&second, &Updater::waitingForFolder, this, [&] { events << QStringLiteral("second waits"); });
    connect(&second, &Updater::verificationFinished, this,
        [&](bool ok) { events << QStringLiteral("second ended ") + QLatin1String(ok ? "ok" : "failed"); });
    // Both calls are made before the event loop runs again, so the first run has the folder when
    // the second asks for it.
    first.verifyFiles(game, manifestUrl);
    second.verifyFiles(game, manifestUrl);
    QTRY_COMPARE_WITH_TIMEOUT(events.size(), 3, 60000);

    // The order is the result: the second run says that it waits, and ends after the first. The
    // first must not report any waiting.
    QCOMPARE(events,
        (QStringList {
            QStringLiteral("second waits"), QStringLiteral("first ended ok"), QStringLiteral("second ended ok") }));
    // The second run reads the folder after waiting and finds nothing to do. Had it looked before,
    // it would have counted a missing file.
    QCOMPARE(second.lastVerification().replaced, 0);
    QCOMPARE(readFileOrMissing(game + QStringLiteral("/gta3.img")), content);
    QCOMPARE(server.requests(QStringLiteral("/files/gta3.img")).size(), 1);
    const QStringList log = CapturedLog::take();
    QVERIFY2(
        !log.join(QLatin1Char('\n')).contains(QStringLiteral("[BACKUP]")), qPrintable(log.join(QLatin1Char('\n'))));
    // Backup is there but empty, and no lock file remains once both runs are over.
    QCOMPARE(QDir(game).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
        (QStringList { QStringLiteral("Backup"), QStringLiteral("gta3.img") }));
    QVERIFY(QDir(game + QStringLiteral("/Backup")).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
}

void TestVerification::updaterDeletedDuringRepairs_data()
{
    addEngineRows();
}

void TestVerification::updaterDeletedDuringRepairs()
{
    QFETCH(bool, given);
    QFETCH(bool, keptByCaller);
    ScriptedHttpServer server;
    QVERIFY(server.start());
    QJsonArray files;
    for (int i = 0; i < 8; ++i) {
        ScriptedResponse slow = ScriptedResponse::ok(pattern(1000, 40 + i));
        // Leaves time to delete the Updater while answers are still outstanding.
        slow.delayMs = 300;
        server.setRoute(QStringLiteral("/files/f%1").arg(i), slow);
        files.append(entry(QStringLiteral("f%1").arg(i), pattern(1000, 40 + i)));
    }
    QVERIFY(publish(m_www->path(), QStringLiteral("manifest.json"),
        manifestJson(server.baseUrl() + QStringLiteral("/files/"), files)));

    // Null when the Updater is to make its own engine, so both cases go through the same
    // constructor call.
    std::shared_ptr<TransferEngine> engine(given ? new TransferEngine : nullptr);
    int finished = 0;
    auto* updater = new Updater(settings(), engine);
    connect(updater, &Updater::verificationFinished, this, [&finished] { ++finished; });
    updater->verifyFiles(m_game->path(), m_nginx->baseUrl() + QStringLiteral("/manifest.json"));
    QTRY_VERIFY_WITH_TIMEOUT(server.totalRequestCount() > 0, 30000);
    // Deleted from here, outside any of its own handlers, once a request has reached the server.
    // The finishing signal must not come after this or because of it.
    delete updater;
    if (!keptByCaller)
        engine.reset();

    // The downloads under way are dropped, the queued ones never start, and
    // no temporary file stays behind.
    QTRY_COMPARE_WITH_TIMEOUT(server.openConnections(), 0, 30000);
    const int requests = server.totalRequestCount();
    // Five at once and each perhaps repeated gives 10. Had the queue of eight gone on, those
    // waiting would have been sent as well.
    QVERIFY(requests <= 5 * 2); // Qt may repeat a request on a closed connection
    QCOMPARE(finished, 0);
    // A function and not a value, so each poll looks at the folder again. The downloads go to its
    // top level, so no subfolder has to be searched.
    const auto partFiles = [this] {
        return QDir(m_game->path()).entryList({ QStringLiteral("*.part") }, QDir::Files | QDir::Hidden).size();
    };
    QTRY_COMPARE_WITH_TIMEOUT(partFiles(), 0, 30000);
}

void TestVerification::updaterDeletedDuringBlockRepair_data()
{
    addEngineRows();
}

// The repair job keeps the engine it works on alive past the Updater and
// past the caller's hold on it.
void TestVerification::updaterDeletedDuringBlockRepair()
{
    QFETCH(bool, given);
    QFETCH(bool, keptByCaller);
    ScriptedHttpServer server;
    QVERIFY(server.start());
    const QByteArray served = pattern(12 * Block, 33);
    ScriptedResponse slow = ScriptedResponse::ok(served);
    slow.header("ETag", "\"v1\"");
    slow.delayMs = 300;
    server.setRoute(QStringLiteral("/files/gta3.img"), slow);
    QVERIFY(publish(m_www->path(), QStringLiteral("manifest.json"),
        manifestJson(
            server.baseUrl() + QStringLiteral("/files/"), { blockEntry(QStringLiteral("gta3.img"), served) })));
    const QString game = m_game->path();
    // Three separate blocks make three ranges. After the first there is still work left that the
    // deletion has to prevent.
    const QByteArray old = changeBlocks(served, { 0, 6, 11 });
    QVERIFY(writeFile(game + QStringLiteral("/gta3.img"), old));

    std::shared_ptr<TransferEngine> engine(given ? new TransferEngine : nullptr);
    int finished = 0;
    auto* updater = new Updater(settings(), engine);
    connect(updater, &Updater::verificationFinished, this, [&finished] { ++finished; });
    updater->verifyFiles(game, m_nginx->baseUrl() + QStringLiteral("/manifest.json"));
    QTRY_VERIFY_WITH_TIMEOUT(server.totalRequestCount() > 0, 30000);
    // The first range is under way at this point and its answer is held back for 300 ms, so the
    // job is in the middle of its work when its owner goes.
    delete updater;
    if (!keptByCaller)
        engine.reset();

    // The repair gives up: no request after the one under way, the old copy
    // as it was, no temporary file left.
    QTRY_COMPARE_WITH_TIMEOUT(server.openConnections(), 0, 30000);
    // The job may still be winding up after the connection closes, so the folder is polled until
    // its temporary file is gone.
    QTRY_COMPARE_WITH_TIMEOUT(
        QDir(game).entryList(QDir::Files | QDir::Hidden), QStringList { QStringLiteral("gta3.img") }, 30000);
    // Counted after the folder has settled. A second request would mean that the job went on to
    // the next range or fell back to the whole file.
    QCOMPARE(server.totalRequestCount(), 1);
    QCOMPARE(readFileOrMissing(game + QStringLiteral("/gta3.img")), old);
    QCOMPARE(finished, 0);
}

QTEST_GUILESS_MAIN(TestVerification)
#include "tst_verification.moc"
