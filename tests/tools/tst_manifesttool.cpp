/*
 * Runs the built command-line tool as a separate process and checks its exit code, its output and
 * the folders it leaves. The manifest tests parse what the tool prints and compare it with digests
 * computed here. The verify tests publish a folder: they make a manifest with the tool or by hand,
 * sign it with the development key, serve it, and let the tool bring a game folder in line with
 * it. What a run remembers lives in a data folder that init replaces before each test, and the
 * path reaches the tool through the environment.
 */
#include "gamefiles/blockhasher.h"
#include "gamefiles/blockmap.h"
#include "gamefiles/blockmapwriter.h"
#include "gamefiles/filemanifest.h"
#include "gamefiles/gamefolderlock.h"
#include "platform/builtinvalues.h"
#include "platform/filelock.h"
#include "tests/support/devkey.h"
#include "tests/support/nginxserver.h"
#include "tests/support/scriptedhttpserver.h"
#include "tests/support/testca.h"
#include "tests/support/testfiles.h"
#include "trust/digest.h"
#include "trust/trustedkeys.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

// The path is fixed when the test is built; initTestCase checks that the tool is really there.
const QString tool = QStringLiteral(VENDRAMORIA_TOOL_PATH);

// The exit code stays -1 unless the tool ended by itself, so a crash or a timeout can't pass for
// any code the tests expect.
struct ToolRun {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Blocks this thread until the tool ends, for up to 60 seconds. A server that the tool talks to
// must therefore run in another process, as nginx does, or on its own thread. The environment is
// copied at each call, so it carries the data folder that init has just set.
ToolRun runTool(const QStringList& arguments, const QString& loggingRules = {})
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("VENDRAMORIA_DEV_CA"), TestCa::caPemPath());
    if (!loggingRules.isEmpty())
        environment.insert(QStringLiteral("QT_LOGGING_RULES"), loggingRules);
    process.setProcessEnvironment(environment);
    process.start(tool, arguments);
    ToolRun run;
    // Waiting also fails when the tool could not be started, so that case is reported here too.
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit) {
        process.kill();
        // Waits for the killed process to be gone before its last error output is read for the
        // test's message.
        process.waitForFinished();
        run.err = "tool did not finish: " + process.readAllStandardError();
        return run;
    }
    run.exitCode = process.exitCode();
    // Line by line: a Windows console program ends its lines with CR LF.
    run.out = process.readAllStandardOutput().replace("\r\n", "\n");
    run.err = process.readAllStandardError().replace("\r\n", "\n");
    return run;
}

} // namespace

class TestManifestTool final : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void manifestListsFolder();
    void versionAndExpiry();
    void listsBlocksOfLargeFiles_data();
    void listsBlocksOfLargeFiles();
    void namesOnlyCaseApart();
    void listsMirrors();
    void badArguments_data();
    void badArguments();
    void verifyRepairsFromPublishedManifest();
    void verifyWaitsForFolder();
    void verifyKilledMidRepairGoesOn();
    void verifyUsesRememberedMirrors();

private:
    // The tool's data folder, fresh for each test: what a run remembers stays within its test.
    std::unique_ptr<QTemporaryDir> m_appData;
};

void TestManifestTool::initTestCase()
{
    QVERIFY2(QFile::exists(tool), qPrintable(tool));
    QVERIFY2(TestCa::ensure(), qPrintable(TestCa::errorText()));
}

void TestManifestTool::init()
{
    // Dropping the old QTemporaryDir deletes its folder with the manifest kept in it. The variable
    // below must follow at once, as it still names the deleted folder.
    m_appData.reset(new QTemporaryDir);
    QVERIFY(m_appData->isValid());
    qputenv("VENDRAMORIA_APP_DATA_DIR", m_appData->path().toUtf8());
}

void TestManifestTool::versionAndExpiry()
{
    QTemporaryDir dir;
    QVERIFY(writeFile(dir.filePath(QStringLiteral("gta_sa.exe")), "exe"));
    const QStringList base { QStringLiteral("manifest"), dir.path(), QStringLiteral("--base-url"),
        QStringLiteral("https://example.org/game") };
    // Leaves a second of slack for times cut to whole seconds: a run begun at 05.400 may write
    // 05.000, which lies before the true start.
    const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
    const ToolRun plain = runTool(base);
    QVERIFY2(plain.exitCode == 0, plain.err.constData());
    const FileManifest made = FileManifest::parse(plain.out);
    QVERIFY2(made.ok, qPrintable(made.error));
    // By default each manifest made is newer than the last, and goes stale in 30 days.
    QVERIFY(made.version >= before.toSecsSinceEpoch());
    QVERIFY(made.version <= QDateTime::currentDateTimeUtc().toSecsSinceEpoch());
    // The tool took its time somewhere between the two readings of the clock, so the expiry must
    // lie between the same two moments moved on by 30 days.
    QVERIFY(made.expires >= before.addDays(30) && made.expires <= QDateTime::currentDateTimeUtc().addDays(30));

    const ToolRun chosen = runTool(base
        + QStringList {
            QStringLiteral("--version"), QStringLiteral("42"), QStringLiteral("--expires-days"), QStringLiteral("0") });
    QVERIFY2(chosen.exitCode == 0, chosen.err.constData());
    const FileManifest given = FileManifest::parse(chosen.out);
    QCOMPARE(given.version, qint64(42));
    // Zero days means that the manifest expires at the moment it is made, so it has already gone
    // stale when it is read here.
    QVERIFY(given.expires <= QDateTime::currentDateTimeUtc());
}

// The folder mixes files that belong in the list with some that don't: a hidden one and two in
// backup folders. Capitals, a space, a letter outside ASCII and an empty file test how names and
// sizes come through.
void TestManifestTool::manifestListsFolder()
{
    QTemporaryDir dir;
    const QByteArray big(300000, 'x');
    QVERIFY(writeFile(dir.filePath(QStringLiteral("gta_sa.exe")), "exe"));
    QVERIFY(writeFile(dir.filePath(QStringLiteral("models/gta3.img")), big));
    QVERIFY(writeFile(dir.filePath(QStringLiteral("SAMP/samp.dll")), "dll"));
    QVERIFY(writeFile(dir.filePath(QStringLiteral("a b/ñ.txt")), ""));
    QVERIFY(writeFile(dir.filePath(QStringLiteral(".hidden")), "not for players"));
    // The player's backup folder, under any name Windows takes for it.
    QVERIFY(writeFile(dir.filePath(QStringLiteral("Backup/old.txt")), "kept"));
    // Windows ignores case and drops a dot at the end of a name, so this is the same folder as
    // Backup there.
    QVERIFY(writeFile(dir.filePath(QStringLiteral("backup./older.txt")), "kept"));

    const ToolRun run = runTool({ QStringLiteral("manifest"), dir.path(), QStringLiteral("--base-url"),
        QStringLiteral("https://example.org/game") });
    QVERIFY2(run.exitCode == 0, run.err.constData());
    const FileManifest manifest = FileManifest::parse(run.out);
    QVERIFY2(manifest.ok, qPrintable(manifest.error));
    // The URL was given without its final slash. The manifest carries one, so that a relative path
    // can be put straight after it.
    QCOMPARE(manifest.baseUrl, QStringLiteral("https://example.org/game/"));

    QStringList paths;
    for (const ManifestEntry& entry : manifest.entries)
        paths << entry.path;
    // The order is by character code, capitals first: S is 0x53 and a is 0x61. The checks below
    // pick entries by this order, 1 for the empty file and 3 for the image.
    QCOMPARE(paths,
        (QStringList { QStringLiteral("SAMP/samp.dll"), QString::fromUtf8("a b/ñ.txt"), QStringLiteral("gta_sa.exe"),
            QStringLiteral("models/gta3.img") }));
    const ManifestEntry& img = manifest.entries.at(3);
    QCOMPARE(img.size, qint64(big.size()));
    QCOMPARE(img.hash, QString::fromLatin1(QCryptographicHash::hash(big, QCryptographicHash::Sha1).toHex()));
    QCOMPARE(img.sha256, QCryptographicHash::hash(big, QCryptographicHash::Sha256).toHex());
    // Every file gets both, the empty one too.
    QCOMPARE(manifest.entries.at(1).fileDigest().hex, QCryptographicHash::hash("", QCryptographicHash::Sha256).toHex());
    // The digest chosen for a file is its SHA-256, though the SHA-1 is listed as well.
    QCOMPARE(img.downloadUrl(manifest.baseUrl), QStringLiteral("https://example.org/game/models/gta3.img"));
    QCOMPARE(manifest.entries.at(1).size, qint64(0));
}

namespace {

// Goes through the project's own Digest class because Qt 5's QCryptographicHash has no BLAKE2b.
QByteArray blake2b(const QByteArray& data)
{
    Digest digest(Digest::Algorithm::Blake2b512);
    digest.addData(data.constData(), data.size());
    return digest.result();
}

} // namespace

// Each row gives the tool's extra options and what both files should then show. The files have
// 300000 and 5 bytes, far below the default threshold of 8 MiB, so blocks appear when
// --blocks-from lowers it to 0.
void TestManifestTool::listsBlocksOfLargeFiles_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<qint64>("blockSize"); // of both files; 0: no blocks listed
    QTest::addColumn<qint64>("mapBlockSize"); // of both files' block maps; 0: none written
    QTest::addColumn<bool>("smallToo");
    QTest::newRow("default: from 8 MiB") << QStringList() << qint64(0) << qint64(0) << false;
    // Without size options the blocks are 1 MiB and the map blocks 16 KiB, so the larger file is a
    // single block but 19 map blocks.
    QTest::newRow("from 0 MiB") << QStringList { QStringLiteral("--blocks-from"), QStringLiteral("0") }
                                << qint64(1024 * 1024) << qint64(16 * 1024) << true;
    // Here the larger file spans several blocks of both kinds: four full ones of 65536 bytes and a
    // rest of 37856, and 74 map blocks with the last one partly filled.
    QTest::newRow("blocks of 64 KiB, map blocks of 4 KiB")
        << QStringList { QStringLiteral("--blocks-from"), QStringLiteral("0"), QStringLiteral("--block-size"),
               QStringLiteral("64"), QStringLiteral("--map-block-size"), QStringLiteral("4") }
        << qint64(65536) << qint64(4096) << true;
    // --no-blocks wins over a threshold that would take in every file, and it turns off the block
    // maps as well.
    QTest::newRow("no blocks") << QStringList { QStringLiteral("--blocks-from"), QStringLiteral("0"),
        QStringLiteral("--no-blocks") }
                               << qint64(0) << qint64(0) << false;
}

// Block digests go into the manifest; block maps beside each file, listed
// with their size and digest, and never listed as files of their own when
// the tool runs again on the published folder.
void TestManifestTool::listsBlocksOfLargeFiles()
{
    QFETCH(QStringList, options);
    QFETCH(qint64, blockSize);
    QFETCH(qint64, mapBlockSize);
    QFETCH(bool, smallToo);
    QTemporaryDir dir;
    QByteArray big(300000, Qt::Uninitialized);
    // This pattern repeats every 768 bytes. Both 65536 and 4096 leave 256 when divided by 768, so
    // neighbouring blocks differ and a swap of two would change the result.
    for (int i = 0; i < big.size(); ++i)
        big[i] = char(i * 7 / 3);
    QVERIFY(writeFile(dir.filePath(QStringLiteral("gta3.img")), big));
    QVERIFY(writeFile(dir.filePath(QStringLiteral("small.txt")), "small"));

    // The second round meets the block maps that the first one wrote into the folder, and must
    // still list two entries.
    for (int run = 0; run < 2; ++run) {
        // This result hides the path of the same name inside the loop; runTool still uses the
        // path.
        const ToolRun tool = runTool(QStringList { QStringLiteral("manifest"), dir.path(), QStringLiteral("--base-url"),
                                         QStringLiteral("https://example.org/game") }
            + options);
        QVERIFY2(tool.exitCode == 0, tool.err.constData());
        const FileManifest manifest = FileManifest::parse(tool.out);
        QVERIFY2(manifest.ok, qPrintable(manifest.error));
        QCOMPARE(manifest.entries.size(), 2);
        const ManifestEntry& img = manifest.entries.at(0);
        QCOMPARE(img.hasBlocks(), blockSize > 0);
        QCOMPARE(manifest.entries.at(1).hasBlocks(), smallToo);
        if (blockSize > 0) {
            QCOMPARE(img.blockSize, blockSize);
            BlockHasher hasher(blockSize);
            hasher.addData(big.constData(), big.size());
            QCOMPARE(img.blockDigests, hasher.result());
        }
        QCOMPARE(img.hasBlockMap(), mapBlockSize > 0);
        QCOMPARE(manifest.entries.at(1).hasBlockMap(), smallToo);
        // The map's URL follows from the file's path alone, so it is the same in the rows where no
        // map is listed.
        QCOMPARE(img.blockMapUrl(manifest.baseUrl), QStringLiteral("https://example.org/game/gta3.img.blocks"));
        const QByteArray map = readFileOrMissing(dir.filePath(QStringLiteral("gta3.img.blocks")));
        if (mapBlockSize > 0) {
            // Rebuilds the map from the same bytes and expects the tool's file to match it byte
            // for byte. For map blocks of 16 KiB the size check below allows less than 3000 bytes
            // for the 19 blocks.
            BlockMapWriter writer(mapBlockSize);
            writer.addData(big.constData(), big.size());
            QCOMPARE(map, writer.result());
            QCOMPARE(img.blockMapSize, qint64(map.size()));
            QCOMPARE(img.blockMapDigest, blake2b(map));
            QString error;
            QCOMPARE(BlockMap::parse(map, big.size(), &error).blockSize, mapBlockSize);
            QVERIFY(error.isEmpty());
            // Well under 1 % of the file at the default block size.
            QVERIFY(mapBlockSize < 16 * 1024 || map.size() * 100 < big.size());
        } else {
            // An empty map file would fail here as well: with no map listed, none may be written.
            QCOMPARE(map, QByteArray("<missing>"));
        }
    }
}

// Two names that one Windows folder cannot hold apart: the tool refuses to
// write a manifest every launcher would refuse.
void TestManifestTool::namesOnlyCaseApart()
{
#ifdef Q_OS_WIN
    QSKIP("two names only case apart cannot both exist in a Windows folder");
#endif
    QTemporaryDir dir;
    // The two paths differ in the case of the folder as well as of the file, so the comparison has
    // to cover the whole path.
    QVERIFY(writeFile(dir.filePath(QStringLiteral("data/Car.txd")), "one"));
    QVERIFY(writeFile(dir.filePath(QStringLiteral("Data/car.TXD")), "two"));

    const ToolRun run = runTool({ QStringLiteral("manifest"), dir.path(), QStringLiteral("--base-url"),
        QStringLiteral("https://example.org/game") });
    // Code 1 means that the arguments were fine but the work failed; wrong arguments give 2, as
    // badArguments checks.
    QCOMPARE(run.exitCode, 1);
    // Nothing may reach the standard output, or a caller that redirects it to a file would be left
    // with part of a manifest.
    QVERIFY(run.out.isEmpty());
    QVERIFY2(run.err.contains("listed twice"), run.err.constData());
}

void TestManifestTool::listsMirrors()
{
    QTemporaryDir dir;
    QVERIFY(writeFile(dir.filePath(QStringLiteral("gta_sa.exe")), "exe"));
    const QString base = QStringLiteral("https://example.org/game");

    const ToolRun plain = runTool({ QStringLiteral("manifest"), dir.path(), QStringLiteral("--base-url"), base });
    QVERIFY2(plain.exitCode == 0, plain.err.constData());
    // Looks at the JSON itself, to tell a key that is left out from an empty list.
    QVERIFY(!QJsonDocument::fromJson(plain.out).object().contains(QStringLiteral("mirrors")));

    // The third mirror is the first one again without its final slash. Two remain, in the order
    // given and without that slash, whereas the base URL is given one.
    const ToolRun listed = runTool({ QStringLiteral("manifest"), dir.path(), QStringLiteral("--base-url"), base,
        QStringLiteral("--mirror"), QStringLiteral("https://m2.example.org/vendramoria/"), QStringLiteral("--mirror"),
        QStringLiteral("http://m1.example.org:8080"), QStringLiteral("--mirror"),
        QStringLiteral("https://m2.example.org/vendramoria") });
    QVERIFY2(listed.exitCode == 0, listed.err.constData());
    const FileManifest manifest = FileManifest::parse(listed.out);
    QVERIFY2(manifest.ok, qPrintable(manifest.error));
    QCOMPARE(manifest.mirrors,
        (QStringList {
            QStringLiteral("https://m2.example.org/vendramoria"), QStringLiteral("http://m1.example.org:8080") }));
    QCOMPARE(manifest.entries.size(), 1);
}

// Each row has one thing wrong. A value such as x for the base URL is there just to fill the
// option, so that the fault named by the row is the one left.
void TestManifestTool::badArguments_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("manifest without base") << QStringList { QStringLiteral("manifest"), QStringLiteral(".") };
    QTest::newRow("manifest without folder")
        << QStringList { QStringLiteral("manifest"), QStringLiteral("--base-url"), QStringLiteral("x") };
    // The size is in KiB: 64 is accepted by listsBlocksOfLargeFiles, while 16 lies below what the
    // tool allows.
    QTest::newRow("blocks too small") << QStringList { QStringLiteral("manifest"), QStringLiteral("."),
        QStringLiteral("--base-url"), QStringLiteral("x"), QStringLiteral("--block-size"), QStringLiteral("16") };
    QTest::newRow("threshold not a number") << QStringList { QStringLiteral("manifest"), QStringLiteral("."),
        QStringLiteral("--base-url"), QStringLiteral("x"), QStringLiteral("--blocks-from"), QStringLiteral("many") };
    QTest::newRow("mirror not http") << QStringList { QStringLiteral("manifest"), QStringLiteral("."),
        QStringLiteral("--base-url"), QStringLiteral("x"), QStringLiteral("--mirror"), QStringLiteral("ftp://m/") };
    QTest::newRow("mirror without value") << QStringList { QStringLiteral("manifest"), QStringLiteral("."),
        QStringLiteral("--base-url"), QStringLiteral("x"), QStringLiteral("--mirror") };
    QTest::newRow("version not a number") << QStringList { QStringLiteral("manifest"), QStringLiteral("."),
        QStringLiteral("--base-url"), QStringLiteral("x"), QStringLiteral("--version"), QStringLiteral("v2") };
    // Zero days is accepted, as versionAndExpiry shows, so -1 is the first value refused.
    QTest::newRow("expiry in the past") << QStringList { QStringLiteral("manifest"), QStringLiteral("."),
        QStringLiteral("--base-url"), QStringLiteral("x"), QStringLiteral("--expires-days"), QStringLiteral("-1") };
    QTest::newRow("verify without url") << QStringList { QStringLiteral("verify"), QStringLiteral(".") };
}

void TestManifestTool::badArguments()
{
    QFETCH(QStringList, arguments);
    const ToolRun run = runTool(arguments);
    QCOMPARE(run.exitCode, 2);
    QVERIFY(run.err.contains("usage:"));
}

// Goes through three runs on one game folder: a repair, a run that finds nothing to do, and one
// that can't get a file it needs. Each starts from what the run before it left.
void TestManifestTool::verifyRepairsFromPublishedManifest()
{
    // With no trusted key built in, the tool could not accept the signature made below.
    if (TrustedSigningKeys().isEmpty())
        QSKIP("built without a trusted key (scripts/build builds with the development key)");

    QTemporaryDir www;
    const QString source = www.filePath(QStringLiteral("game"));
    QVERIFY(writeFile(source + QStringLiteral("/gta_sa.exe"), QByteArray(70000, 'g')));
    QVERIFY(writeFile(source + QStringLiteral("/data/handling.cfg"), "handling"));
    QVERIFY(writeFile(source + QStringLiteral("/samp.exe"), "samp"));
    NginxServer nginx(www.path());
    VENDRAMORIA_START_NGINX(nginx);

    // The source folder lies below nginx's root, so the base URL plus a listed path leads to the
    // same file that the tool has just hashed.
    const ToolRun listed = runTool({ QStringLiteral("manifest"), source, QStringLiteral("--base-url"),
        nginx.baseUrl() + QStringLiteral("/game") });
    QVERIFY2(listed.exitCode == 0, listed.err.constData());
    QVERIFY(writeFile(www.filePath(QStringLiteral("manifest.json")), listed.out));
    // Signed after the writing, since the signature covers the file's exact bytes. Any later
    // change to the manifest needs a new signature.
    QVERIFY(signWithDevKey(www.filePath(QStringLiteral("manifest.json"))));
    const QString manifestUrl = nginx.baseUrl() + QStringLiteral("/manifest.json");

    QTemporaryDir game;
    QVERIFY(writeFile(game.filePath(QStringLiteral("gta_sa.exe")), QByteArray(70000, 'g')));
    // Has the same four bytes of length as the published file, so the size can't give it away and
    // the digest has to.
    QVERIFY(writeFile(game.filePath(QStringLiteral("samp.exe")), "SAMP"));
    QVERIFY(writeFile(game.filePath(QStringLiteral("extra.txt")), "extra"));

    const ToolRun repair = runTool({ QStringLiteral("verify"), game.path(), manifestUrl });
    QVERIFY2(repair.exitCode == 0, QByteArray(repair.out + repair.err).constData());
    // Not a terminal: one plain line per entry, then the count.
    QVERIFY2(repair.out.contains("1/3 data/handling.cfg\n2/3 gta_sa.exe\n3/3 samp.exe\n"), repair.out.constData());
    // The two replaced are the missing data/handling.cfg and the wrong samp.exe; gta_sa.exe was
    // already right. Moving extra.txt away doesn't count.
    QVERIFY2(repair.out.contains("replaced: 2\nfailed: 0\n"), repair.out.constData());
    QVERIFY(repair.err.contains("[FALTA] \"data/handling.cfg\""));
    QVERIFY(repair.err.contains("[CORRUPTO] \"samp.exe\""));
    QCOMPARE(readFileOrMissing(game.filePath(QStringLiteral("samp.exe"))), QByteArray("samp"));
    // A file that the manifest doesn't list is moved to Backup with its content kept, not deleted.
    QCOMPARE(readFileOrMissing(game.filePath(QStringLiteral("Backup/extra.txt"))), QByteArray("extra"));

    // The count comes from the run itself, with or without its log lines.
    const ToolRun again
        = runTool({ QStringLiteral("verify"), game.path(), manifestUrl }, QStringLiteral("default.debug=false"));
    QCOMPARE(again.exitCode, 0);
    QVERIFY2(again.out.contains("replaced: 0\n"), again.out.constData());
    // The missing debug line shows that the logging rule took effect, so the count above can't
    // have been taken from the log.
    QVERIFY(!again.err.contains("Archivos en manifest"));

    // The server loses a file: the folder cannot be brought in line.
    QVERIFY(QFile::remove(source + QStringLiteral("/samp.exe")));
    // Removed here too, because an intact copy in the game folder would need no download and the
    // run would succeed.
    QVERIFY(QFile::remove(game.filePath(QStringLiteral("samp.exe"))));
    const ToolRun broken = runTool({ QStringLiteral("verify"), game.path(), manifestUrl });
    QCOMPARE(broken.exitCode, 1);
    QVERIFY(broken.err.contains("[ERROR] \"samp.exe\""));
    // Counted as what happened: nothing replaced, one entry failed.
    QVERIFY2(broken.out.contains("replaced: 0\nfailed: 1\n"), broken.out.constData());
}

// One run on a folder at a time, across processes: verify waits (and says
// so) while another holds the folder, and takes over the lock of a run that
// was killed.
void TestManifestTool::verifyWaitsForFolder()
{
    if (TrustedSigningKeys().isEmpty())
        QSKIP("built without a trusted key (scripts/build builds with the development key)");

    QTemporaryDir www;
    QVERIFY(writeFile(www.filePath(QStringLiteral("game/samp.exe")), "samp"));
    NginxServer nginx(www.path());
    VENDRAMORIA_START_NGINX(nginx);
    const ToolRun listed = runTool({ QStringLiteral("manifest"), www.filePath(QStringLiteral("game")),
        QStringLiteral("--base-url"), nginx.baseUrl() + QStringLiteral("/game") });
    QVERIFY2(listed.exitCode == 0, listed.err.constData());
    QVERIFY(writeFile(www.filePath(QStringLiteral("manifest.json")), listed.out));
    QVERIFY(signWithDevKey(www.filePath(QStringLiteral("manifest.json"))));
    const QString manifestUrl = nginx.baseUrl() + QStringLiteral("/manifest.json");

    QTemporaryDir game;
    const QString lockPath = game.filePath(GameFolderLock::fileName());
    // These runs are started by hand, as runTool returns only when the tool has ended and the test
    // has to act while it runs.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("VENDRAMORIA_DEV_CA"), TestCa::caPemPath());

    // Held here: the tool waits, then goes on once it is let go.
    {
        FileLock held(lockPath);
        QString error;
        QCOMPARE(held.tryLock(&error), FileLock::Result::Locked);
        QProcess waiting;
        waiting.setProcessEnvironment(environment);
        waiting.start(tool, { QStringLiteral("verify"), game.path(), manifestUrl });
        QByteArray err;
        // The condition is evaluated again and again, and each read takes just the new output.
        // Adding it to err finds the message even when it arrives in pieces.
        QTRY_VERIFY_WITH_TIMEOUT(
            (err += waiting.readAllStandardError()).contains("waiting: another verification"), 30000);
        // While it waits, the tool may not have put anything into the folder that somebody else
        // holds.
        QVERIFY(!QFile::exists(game.filePath(QStringLiteral("samp.exe"))));
        QCOMPARE(waiting.state(), QProcess::Running);
        held.unlock();
        // A blocking wait is enough here, because nginx runs as a process of its own.
        QVERIFY(waiting.waitForFinished(30000));
        QCOMPARE(waiting.exitCode(), 0);
        QCOMPARE(readFileOrMissing(game.filePath(QStringLiteral("samp.exe"))), QByteArray("samp"));
    }

    // A run killed while it holds the folder (its manifest never comes)...
    ScriptedHttpServer stalled;
    QVERIFY(stalled.start());
    ScriptedResponse never = ScriptedResponse::ok("{}");
    never.noResponse = true;
    stalled.setRoute(QStringLiteral("/manifest.json"), never);
    stalled.setRoute(QStringLiteral("/manifest.json.minisig"), never); // asked for first
    QProcess killed;
    killed.setProcessEnvironment(environment);
    killed.start(tool, { QStringLiteral("verify"), game.path(), stalled.baseUrl() + QStringLiteral("/manifest.json") });
    // This server lives on the test's thread and needs the events that the macro runs. A request
    // that arrived shows that the tool has got past the lock, and the answer that never comes
    // holds it there.
    QTRY_VERIFY_WITH_TIMEOUT(stalled.totalRequestCount() > 0, 30000);
    QVERIFY(QFile::exists(lockPath));
    killed.kill();
    QVERIFY(killed.waitForFinished(10000));
    // The file outlives the killed process, so its presence alone does not mean that the folder is
    // held.
    QVERIFY(QFile::exists(lockPath));
    // ...leaves a lock that the next run takes over without waiting; the
    // lock file is neither swept into Backup nor left behind.
    const ToolRun next = runTool({ QStringLiteral("verify"), game.path(), manifestUrl });
    QVERIFY2(next.exitCode == 0, QByteArray(next.out + next.err).constData());
    QVERIFY2(!next.err.contains("waiting"), next.err.constData());
    QVERIFY(!next.err.contains("[BACKUP]"));
    QVERIFY(!QFile::exists(lockPath));
    // Hidden entries are listed as well, since the lock could be one. A Backup folder that was
    // never made gives an empty list too.
    QCOMPARE(
        QDir(game.filePath(QStringLiteral("Backup"))).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
        QStringList());
}

// kill -9 half way through a repair: the next run asks only for the rest.
void TestManifestTool::verifyKilledMidRepairGoesOn()
{
    if (TrustedSigningKeys().isEmpty())
        QSKIP("built without a trusted key (scripts/build builds with the development key)");
    // A digest of 64 bytes repeated 40000 times makes 2560000 bytes, well beyond the 716800 after
    // which the first answer stalls.
    const QByteArray body = QCryptographicHash::hash("seed", QCryptographicHash::Sha512).repeated(40000);
    ScriptedHttpServer server;
    ScriptedHttpServer::Options options;
    // The second run goes through runTool, which blocks this thread, so the server has to answer
    // from its own.
    options.ownThread = true;
    QVERIFY(server.start(options));
    ScriptedResponse stalls = ScriptedResponse::ok(body).header("ETag", "\"v1\"");
    stalls.stallAfterBytes = 700 * 1024;
    // The first request gets the answer that stalls and the next one the whole file. Both carry
    // the same ETag, so the part already kept stays valid.
    server.setRoute(QStringLiteral("/files/big.bin"),
        QVector<ScriptedResponse> { stalls, ScriptedResponse::ok(body).header("ETag", "\"v1\"") });
    // This manifest is built by hand with little more than a path, a size and a SHA-1. The second
    // run's success shows that verify does without a version, an expiry and a SHA-256.
    QJsonObject entry;
    entry.insert(QStringLiteral("path"), QStringLiteral("big.bin"));
    entry.insert(QStringLiteral("size"), double(body.size()));
    entry.insert(
        QStringLiteral("hash"), QString::fromLatin1(QCryptographicHash::hash(body, QCryptographicHash::Sha1).toHex()));
    QJsonObject top;
    top.insert(QStringLiteral("baseUrl"), QString(server.baseUrl() + QStringLiteral("/files/")));
    top.insert(QStringLiteral("files"), QJsonArray { entry });
    const QByteArray manifest = QJsonDocument(top).toJson();
    QTemporaryDir www;
    // The file exists for the signing, which works on a path; the server hands out the same bytes
    // from memory.
    QVERIFY(writeFile(www.filePath(QStringLiteral("manifest.json")), manifest));
    QVERIFY(signWithDevKey(www.filePath(QStringLiteral("manifest.json"))));
    server.setRoute(QStringLiteral("/manifest.json"), ScriptedResponse::ok(manifest));
    server.setRoute(QStringLiteral("/manifest.json.minisig"),
        ScriptedResponse::ok(readFileOrMissing(www.filePath(QStringLiteral("manifest.json.minisig")))));
    const QString manifestUrl = server.baseUrl() + QStringLiteral("/manifest.json");

    QTemporaryDir game;
    const QString partial = game.filePath(QStringLiteral(".big.bin.part"));
    QProcess first;
    first.start(tool, { QStringLiteral("verify"), game.path(), manifestUrl });
    // Waits until at least 512 KiB are on disk along with the .info file. The stall keeps the
    // download from finishing before the kill.
    QTRY_VERIFY_WITH_TIMEOUT(
        QFile::exists(partial + QStringLiteral(".info")) && QFileInfo(partial).size() >= 512 * 1024, 30000);
    first.kill(); // SIGKILL: nothing of the process gets to clean up
    QVERIFY(first.waitForFinished(10000));
    // Measured after the process has ended, so the size can't change any more and is exactly where
    // the next run should go on.
    const qint64 kept = QFileInfo(partial).size();
    QVERIFY(kept >= 512 * 1024 && kept <= 700 * 1024);

    const ToolRun second = runTool({ QStringLiteral("verify"), game.path(), manifestUrl });
    QVERIFY2(second.exitCode == 0, QByteArray(second.out + second.err).constData());
    QCOMPARE(readFileOrMissing(game.filePath(QStringLiteral("big.bin"))), body);
    const auto sent = server.requests(QStringLiteral("/files/big.bin"));
    QCOMPARE(sent.size(), 2);
    // With 716800 bytes kept, the request would read bytes=716800- and the tool would report
    // 1843200 bytes fetched.
    QCOMPARE(sent.last().header("range"), "bytes=" + QByteArray::number(kept) + '-');
    // If-Range makes a server send the whole file when its ETag has changed, so old and new bytes
    // are never joined.
    QCOMPARE(sent.last().header("if-range"), QByteArray("\"v1\""));
    QVERIFY2(
        second.out.contains("fetched: " + QByteArray::number(body.size() - kept) + " bytes\n"), second.out.constData());
    // Hidden files are included, so a leftover part file, its .info or the lock would show up.
    QCOMPARE(QDir(game.path()).entryList(QDir::Files | QDir::Hidden), QStringList { QStringLiteral("big.bin") });
}

// The tool keeps the manifest it accepted where the launcher does: a later
// run knows its mirrors even when the update server is down at its start.
void TestManifestTool::verifyUsesRememberedMirrors()
{
    if (TrustedSigningKeys().isEmpty())
        QSKIP("built without a trusted key (scripts/build builds with the development key)");
    QTemporaryDir www;
    QTemporaryDir mirrorWww;
    const QString source = www.filePath(QStringLiteral("game"));
    QVERIFY(writeFile(source + QStringLiteral("/gta_sa.exe"), QByteArray(50000, 'g')));
    NginxServer nginx(www.path());
    VENDRAMORIA_START_NGINX(nginx);
    NginxServer mirror(mirrorWww.path());
    VENDRAMORIA_START_NGINX(mirror);
    const ToolRun listed = runTool({ QStringLiteral("manifest"), source, QStringLiteral("--base-url"),
        nginx.baseUrl() + QStringLiteral("/game"), QStringLiteral("--mirror"), mirror.baseUrl() });
    QVERIFY2(listed.exitCode == 0, listed.err.constData());
    QVERIFY(writeFile(www.filePath(QStringLiteral("manifest.json")), listed.out));
    QVERIFY(signWithDevKey(www.filePath(QStringLiteral("manifest.json"))));
    // The mirror repeats the layout of the server's root, with the manifest, its signature and the
    // game folder at the same paths.
    for (const QString& name :
        { QStringLiteral("manifest.json"), QStringLiteral("manifest.json.minisig"), QStringLiteral("game/gta_sa.exe") })
        QVERIFY(writeFile(mirrorWww.filePath(name), readFile(www.filePath(name))));
    const QString manifestUrl = nginx.baseUrl() + QStringLiteral("/manifest.json");

    QTemporaryDir game;
    const ToolRun first = runTool({ QStringLiteral("verify"), game.path(), manifestUrl });
    QVERIFY2(first.exitCode == 0, QByteArray(first.out + first.err).constData());
    // While the update server answers, the mirror isn't asked for anything. This run is the one
    // that leaves the manifest with its mirror in the data folder.
    QVERIFY(mirror.accessLog().isEmpty());

    nginx.stop();
    // With the file gone the second run has to download it, and the mirror is the one server left
    // that has it.
    QVERIFY(QFile::remove(game.filePath(QStringLiteral("gta_sa.exe"))));
    const ToolRun down = runTool({ QStringLiteral("verify"), game.path(), manifestUrl });
    QVERIFY2(down.exitCode == 0, QByteArray(down.out + down.err).constData());
    QCOMPARE(readFileOrMissing(game.filePath(QStringLiteral("gta_sa.exe"))), QByteArray(50000, 'g'));
    // The manifest itself came from the mirror too, asked for once. The command line names just
    // the stopped server, so the mirror's address was remembered from the first run.
    QCOMPARE(mirror.accessLog("/manifest.json").size(), 1);
}

QTEST_GUILESS_MAIN(TestManifestTool)
#include "tst_manifesttool.moc"
