/*
 * Checks that a copy whose bytes have shifted is repaired from what it already holds plus a few
 * fetched ranges. Most tests build a block map of the new content, list its size and digest in a
 * manifest entry, and hand ShiftRepair::run a callback that delivers the map and an ArraySource
 * that records the ranges asked for. One test goes a level lower, straight to the matcher, with a
 * map made by hand. The last one serves file and map over HTTP and runs the whole Updater: publish
 * the files, sign the manifest, write the local copy, then verify. Traffic is checked beside the
 * bytes, so a repair that ends with the right file but fetches too much still fails.
 */
#include "gamefiles/blockmap.h"
#include "gamefiles/blockmapwriter.h"
#include "gamefiles/blockmatcher.h"
#include "gamefiles/rollingchecksum.h"
#include "gamefiles/shiftrepair.h"
#include "gamefiles/updater.h"
#include "tests/support/arraysource.h"
#include "tests/support/capturedlog.h"
#include "tests/support/devkey.h"
#include "tests/support/nginxserver.h"
#include "tests/support/scriptedhttpserver.h"
#include "tests/support/testca.h"
#include "tests/support/testdata.h"
#include "tests/support/testfiles.h"
#include "trust/digest.h"

#include <QCryptographicHash>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

// A repair that keeps what moved: the blocks of the new version found at any
// offset of the old copy, the rest fetched. First against a byte array as the
// server, then through the verification against nginx and a scripted server.
namespace {

constexpr int Block = 4096;
// Half a block, so an entry moved by an odd number of units starts in the middle of a block. A
// search that looked at block starts alone would miss it.
constexpr int Entry = 2048; // the archives' alignment

// Gives the raw digest bytes: entryFor stores them as they are, while mapEntry turns them into hex
// for the JSON.
QByteArray blake2b(const QByteArray& data)
{
    Digest digest(Digest::Algorithm::Blake2b512);
    digest.addData(data.constData(), data.size());
    return digest.result();
}

QByteArray blockMap(const QByteArray& data, qint64 blockSize = Block)
{
    BlockMapWriter writer(blockSize);
    writer.addData(data.constData(), data.size());
    return writer.result();
}

// The map is passed apart from the data, so a test can change the map afterwards and leave the
// entry listing the old one. The file's hash is kept as hex text, the map's digest as raw bytes.
ManifestEntry entryFor(const QByteArray& data, const QByteArray& map)
{
    ManifestEntry entry;
    entry.path = QStringLiteral("gta3.img");
    entry.size = data.size();
    entry.hash = QString::fromLatin1(sha1Hex(data));
    entry.blockMapSize = map.size();
    entry.blockMapDigest = blake2b(map);
    return entry;
}

// Works on its own copy: the caller's array stays as it was and serves as the old version in the
// same row.
QByteArray insertAt(QByteArray data, int at, const QByteArray& bytes)
{
    return data.insert(at, bytes);
}

// An archive of entries of whole 2 KiB units, each its own pattern.
struct Archive {
    QVector<QByteArray> entries;
    // Joined without header or padding, so an entry's offset is the sum of the sizes before it.
    // Changing the size of one entry moves all that follow.
    QByteArray bytes() const
    {
        QByteArray out;
        for (const QByteArray& entry : entries)
            out += entry;
        return out;
    }
};

// Sizes run from 1 to 13 units: entries 0, 1, 2 and 3 take 1, 8, 2 and 9. As 7 and 13 share no
// factor, thirteen entries in a row have thirteen different sizes, so swapping two of them usually
// shifts what lies between.
Archive makeArchive(int count, int seed)
{
    Archive archive;
    for (int i = 0; i < count; ++i)
        archive.entries.append(pattern(Entry * (1 + (i * 7) % 13), seed + i));
    return archive;
}

using Range = ArraySource::Range;

// Says in JSON what entryFor says in memory. The map given here is the one the manifest vouches
// for, which need not be the one published beside the file.
QJsonObject mapEntry(const QString& path, const QByteArray& content, const QByteArray& map)
{
    QJsonObject object;
    object.insert(QStringLiteral("path"), path);
    object.insert(QStringLiteral("size"), double(content.size()));
    object.insert(QStringLiteral("hash"), QString::fromLatin1(sha1Hex(content)));
    QJsonObject blockMap;
    blockMap.insert(QStringLiteral("size"), double(map.size()));
    blockMap.insert(QStringLiteral("blake2b"), QString::fromLatin1(blake2b(map).toHex()));
    object.insert(QStringLiteral("blockMap"), blockMap);
    return object;
}

// The signature is made from the file on disk, so the manifest has to be written first; a failed
// write skips the signing and returns false.
bool publishManifest(const QString& www, const QString& baseUrl, const QJsonArray& files)
{
    QJsonObject top;
    top.insert(QStringLiteral("baseUrl"), baseUrl);
    top.insert(QStringLiteral("files"), files);
    const QString path = www + QStringLiteral("/manifest.json");
    return writeFile(path, QJsonDocument(top).toJson()) && signWithDevKey(path);
}

} // namespace

class TestShiftRepair final : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void keepsWhatMoved_data();
    void keepsWhatMoved();
    void givesUpOnFalseCandidates();
    void refusesMapsTheManifestDoesNotList_data();
    void refusesMapsTheManifestDoesNotList();
    void verificationFetchesTheMapOnlyForRepairs_data();
    void verificationFetchesTheMapOnlyForRepairs();
};

void TestShiftRepair::initTestCase()
{
    QVERIFY2(TestCa::trustInProcess(), qPrintable(TestCa::errorText()));
    CapturedLog::start();
}

// The limit counts range bytes alone, without the map. It is an upper bound: the search may do
// better, but a block fetched needlessly usually breaks it.
void TestShiftRepair::keepsWhatMoved_data()
{
    QTest::addColumn<QByteArray>("old");
    QTest::addColumn<QByteArray>("served");
    QTest::addColumn<qint64>("mostFetched"); // -1: nothing kept, no range fetched, the old copy stays

    const QByteArray base = pattern(2 * 1024 * 1024, 40);
    const QByteArray bytes = pattern(100, 41);
    // At most the new bytes and the blocks they straddle.
    const qint64 around = 2 * Block;
    // The first new block holds the 100 new bytes and 3996 old ones, so it has to be fetched. The
    // file now ends in a block of 100 bytes, and the limit of 4096 leaves no room for it: that
    // short tail must be found in the old copy too.
    QTest::newRow("bytes inserted at the start") << base << bytes + base << qint64(Block);
    // Offset 1000001 is byte 577 of block 244, so all the new bytes fall inside one block. Every
    // later block sits 100 bytes further on than in the old copy.
    QTest::newRow("bytes inserted in the middle") << base << insertAt(base, 1000001, bytes) << around + 100;
    QTest::newRow("bytes inserted at the end") << base << base + bytes << qint64(Block + 100);
    // The cut starts at byte 3633 of block 189. The new block 189 joins bytes from both sides of
    // the cut and exists nowhere in the old copy; those after it are found one block further on.
    QTest::newRow("a block deleted") << base << QByteArray(base).remove(777777, Block) << around;
    // The old copy lacks the last 5 bytes, so its final 4091 bytes cannot stand for block 511.
    // That block and the added one make 8192 bytes, within the limit of 8197.
    QTest::newRow("grown by one block at the end, copy ends unaligned")
        << base.left(base.size() - 5) << base + pattern(Block, 44) << qint64(Block + 5 + Block);

    // Whole entries of an archive moved to other places.
    const Archive archive = makeArchive(200, 100);
    // Entries 3 and 150 have 9 and 11 units, so the swap alone shifts everything between them by 4
    // KiB. The swap makes at most four new joins and each move at most three. Ten blocks across
    // joins are 40960 bytes, under the limit of 65536.
    Archive moved = archive;
    std::swap(moved.entries[3], moved.entries[150]);
    moved.entries.move(10, 190);
    moved.entries.move(180, 0);
    QTest::newRow("entries moved") << archive.bytes() << moved.bytes() << qint64(8 * around);

    // Rebuilt: some entries replaced, some added; everything after them moved by 2 KiB units.
    Archive rebuilt = archive;
    // Counts the bytes no old block can supply. The replaced entries grow to 12, 8 and 4 units and
    // the two added ones have 3 each, 30 units or 61440 bytes. Five changed places add 8192 each
    // for the blocks across their edges, which gives a limit of 102400.
    qint64 fresh = 0;
    for (const int at : { 20, 90, 160 }) {
        rebuilt.entries[at] = pattern(rebuilt.entries.at(at).size() + Entry, 500 + at);
        fresh += rebuilt.entries.at(at).size();
    }
    // Done after the replacements, which address entries by their old index; an insertion first
    // would shift those positions.
    for (const int at : { 50, 120 }) {
        rebuilt.entries.insert(at, pattern(3 * Entry, 600 + at));
        fresh += 3 * Entry;
    }
    QTest::newRow("archive rebuilt, entries replaced and added")
        << archive.bytes() << rebuilt.bytes() << fresh + 5 * around;

    QTest::newRow("every block changed") << base << pattern(base.size(), 45) << qint64(-1);
}

// The new version comes out whole from the blocks kept and the ranges
// fetched: each range at most 8 MiB, in file order, none overlapping.
void TestShiftRepair::keepsWhatMoved()
{
    QFETCH(QByteArray, old);
    QFETCH(QByteArray, served);
    QFETCH(qint64, mostFetched);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("gta3.img"));
    QVERIFY(writeFile(path, old));
    const QByteArray map = blockMap(served);
    int mapFetches = 0;
    ArraySource source(served);
    // The callback honours maxBytes, as a server answer cut at a limit would be, and counts its
    // calls: one fetch of the map has to do for the whole repair.
    const BlockRepairResult result = ShiftRepair::run(
        entryFor(served, map), path,
        [&](qint64 maxBytes) {
            ++mapFetches;
            FetchedBlockMap fetched;
            fetched.body = map.left(int(maxBytes));
            fetched.received = fetched.body.size();
            return fetched;
        },
        source);
    QCOMPARE(mapFetches, 1);
    // With nothing found, the repair must give up before it asks for a range, so the map is all
    // that was received. localFailure stays false, as the disk did nothing wrong and the file can
    // still be fetched whole.
    if (mostFetched < 0) {
        QVERIFY(!result.ok);
        QVERIFY(!result.localFailure);
        QVERIFY2(result.errorText.contains(QStringLiteral("blocks found")), qPrintable(result.errorText));
        QVERIFY(source.ranges().isEmpty());
        QCOMPARE(readFileOrMissing(path), old);
        QCOMPARE(result.fetchedBytes, qint64(map.size()));
        return;
    }
    QVERIFY2(result.ok, qPrintable(result.errorText));
    QCOMPARE(readFileOrMissing(path), served);
    // Hidden files are listed too, so a temporary file left beside the repaired one would show.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList { QStringLiteral("gta3.img") });
    qint64 fetched = 0;
    qint64 end = 0;
    for (const Range& range : source.ranges()) {
        // A range that starts before the last one's end is either out of order or overlaps it;
        // this one comparison rules out both.
        QVERIFY(range.offset >= end);
        QVERIFY(range.length > 0 && range.length <= 8 * 1024 * 1024);
        end = range.offset + range.length;
        fetched += range.length;
    }
    QVERIFY2(fetched <= mostFetched, qPrintable(QStringLiteral("%1 bytes fetched").arg(fetched)));
    QCOMPARE(result.fetchedBytes, fetched + map.size());
}

// A map whose block shares its weak checksum with every window of the old
// copy, never its digest: the search stops instead of hashing at every byte.
void TestShiftRepair::givesUpOnFalseCandidates()
{
    // The one block listed has the weak checksum of 4096 zeros and a strong digest of 16 letters.
    // The old copy is 200 KiB of zeros, so each of its 200705 windows passes the weak test and
    // would cost a strong digest. The matcher has to report this as an error instead of going on
    // to the end.
    const QByteArray zeros(Block, '\0');
    BlockMap map;
    map.blockSize = Block;
    map.fileSize = Block;
    map.weak = { RollingChecksum(zeros.constData(), zeros.size()).value() };
    map.strong = QByteArray(16, 'x');
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("gta3.img"));
    QVERIFY(writeFile(path, QByteArray(200 * 1024, '\0')));
    const BlockMatches matches = BlockMatcher(map).find(path);
    QVERIFY(!matches.ok);
    QVERIFY2(matches.errorText.contains(QStringLiteral("false candidates")), qPrintable(matches.errorText));
}

void TestShiftRepair::refusesMapsTheManifestDoesNotList_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("reason");
    QTest::newRow("another file's map") << "other"
                                        << "not the one the manifest lists";
    QTest::newRow("cut short") << "short"
                               << "not the one the manifest lists";
    QTest::newRow("listed, but of a file of another size") << "size"
                                                           << "block map of a file of";
    QTest::newRow("listed, but not a map") << "garbage"
                                           << "not a block map";
    QTest::newRow("not fetched") << "fetch"
                                 << "HTTP 404";
}

// A map is used only when it is the one the signed manifest lists and fits
// the file: otherwise nothing is fetched and the old copy stays as it was.
void TestShiftRepair::refusesMapsTheManifestDoesNotList()
{
    QFETCH(QString, fault);
    QFETCH(QString, reason);
    const QByteArray old = pattern(512 * 1024, 50);
    const QByteArray served = pattern(Block, 51) + old;
    QByteArray map = blockMap(served);
    // Made before the faults below, so it lists the right map unless a fault lists its own again.
    // That decides which check has to catch it: the manifest's digest or the map's own content.
    ManifestEntry entry = entryFor(served, map);
    // The other content also divides into 129 blocks, 128 whole ones and a single byte, so
    // counting blocks would not tell the two maps apart.
    if (fault == QLatin1String("other"))
        map = blockMap(old + "x");
    if (fault == QLatin1String("short"))
        map.chop(1);
    // Size and digest are listed again, so the map passes as the listed one. What is left to catch
    // it is the file size it names, 4 bytes more than the entry's.
    if (fault == QLatin1String("size")) {
        map = blockMap(served + "more");
        entry.blockMapSize = map.size();
        entry.blockMapDigest = blake2b(map);
    }
    // Filling keeps the length, so the digest alone needs listing again. The map then gets as far
    // as being read, which must fail.
    if (fault == QLatin1String("garbage")) {
        map.fill('x');
        entry.blockMapDigest = blake2b(map);
    }
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("gta3.img"));
    QVERIFY(writeFile(path, old));
    ArraySource source(served);
    const BlockRepairResult result = ShiftRepair::run(
        entry, path,
        [&](qint64) {
            FetchedBlockMap fetched;
            if (fault == QLatin1String("fetch"))
                fetched.errorText = QStringLiteral("HTTP 404");
            else
                fetched.body = map;
            return fetched;
        },
        source);
    QVERIFY(!result.ok);
    QVERIFY(!result.localFailure);
    QVERIFY2(result.errorText.contains(reason), qPrintable(result.errorText));
    QVERIFY(source.ranges().isEmpty());
    QCOMPARE(readFileOrMissing(path), old);
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList { QStringLiteral("gta3.img") });
}

void TestShiftRepair::verificationFetchesTheMapOnlyForRepairs_data()
{
    QTest::addColumn<QString>("scene");
    QTest::addColumn<int>("mapFetches");
    QTest::addColumn<bool>("wholeFile"); // the file came whole in the end
    QTest::newRow("moved copy: map and ranges") << "moved" << 1 << false;
    QTest::newRow("good copy: no map") << "good" << 0 << false;
    QTest::newRow("map that does not match: the whole file") << "bad map" << 1 << true;
    QTest::newRow("server without Range: the whole file") << "no ranges" << 1 << true;
}

// Through the verification: the map beside the file is fetched only when
// the file needs repair; a map that does not match, or a server that
// ignores Range, leaves the whole file to be fetched as before.
void TestShiftRepair::verificationFetchesTheMapOnlyForRepairs()
{
    QFETCH(QString, scene);
    QFETCH(int, mapFetches);
    QFETCH(bool, wholeFile);
    QTemporaryDir www;
    QTemporaryDir game;
    NginxServer nginx(www.path());
    VENDRAMORIA_START_NGINX(nginx);
    const QByteArray old = makeArchive(300, 200).bytes();
    // The new entry is 6144 bytes, a block and a half, so the old content moves by half a block
    // and no block of the new version lies at its own offset in the old copy.
    const QByteArray served = pattern(3 * Entry, 999) + old;
    const QByteArray map = blockMap(served);
    // The manifest below lists the right map in every scene. In "bad map" the one published
    // belongs to the old content, so its digest cannot match.
    QVERIFY(writeFile(www.filePath(QStringLiteral("files/models/gta3.img")), served));
    QVERIFY(writeFile(www.filePath(QStringLiteral("files/models/gta3.img.blocks")),
        scene == QLatin1String("bad map") ? blockMap(old) : map));
    QString baseUrl = nginx.baseUrl() + QStringLiteral("/files/");
    ScriptedHttpServer scripted;
    // The ETag is there so that the ignored Range is the one thing wrong with this server. The
    // manifest still comes from nginx; only its base address points here.
    if (scene == QLatin1String("no ranges")) {
        QVERIFY(scripted.start());
        baseUrl = scripted.baseUrl() + QStringLiteral("/files/");
        ScriptedResponse whole = ScriptedResponse::ok(served);
        whole.honourRange = false;
        whole.header("ETag", "\"v1\"");
        scripted.setRoute(QStringLiteral("/files/models/gta3.img"), whole);
        scripted.setRoute(QStringLiteral("/files/models/gta3.img.blocks"), ScriptedResponse::ok(map));
    }
    QVERIFY(publishManifest(www.path(), baseUrl, { mapEntry(QStringLiteral("models/gta3.img"), served, map) }));
    const QString local = game.filePath(QStringLiteral("models/gta3.img"));
    QVERIFY(writeFile(local, scene == QLatin1String("good") ? served : old));

    UpdaterSettings settings;
    settings.trustedKeys = QStringList { devPublicKey() };
    // Takes out what earlier rows logged, so the log read after the run speaks of this run alone.
    CapturedLog::take();
    Updater updater(settings);
    QVector<bool> finished;
    connect(&updater, &Updater::verificationFinished, [&](bool ok) { finished.append(ok); });
    updater.verifyFiles(game.path(), nginx.baseUrl() + QStringLiteral("/manifest.json"));
    QTRY_VERIFY_WITH_TIMEOUT(!finished.isEmpty(), 60000);
    const QStringList log = CapturedLog::take();
    QVERIFY2(finished == QVector<bool> { true }, qPrintable(log.join(QLatin1Char('\n'))));
    QCOMPARE(readFileOrMissing(local), served);
    QCOMPARE(QDir(game.filePath(QStringLiteral("models"))).entryList(QDir::Files | QDir::Hidden),
        QStringList { QStringLiteral("gta3.img") });

    const bool scriptedServer = scene == QLatin1String("no ranges");
    const int mapRequests = scriptedServer ? scripted.requests(QStringLiteral("/files/models/gta3.img.blocks")).size()
                                           : nginx.accessLog(QByteArrayLiteral("/files/models/gta3.img.blocks")).size();
    QCOMPARE(mapRequests, mapFetches);
    if (scene == QLatin1String("good"))
        return;
    // After a failed block repair the whole file is received, so the count reaches at least its
    // size, and the log must say that the repair by blocks was tried. A count alone would not tell
    // a fallback from a plain download.
    const qint64 fetched = updater.lastVerification().bytesFetched;
    if (wholeFile) {
        QVERIFY(fetched >= served.size());
        QVERIFY2(
            std::any_of(log.cbegin(), log.cend(),
                [](const QString& line) { return line.contains(QStringLiteral("[INFO] Reparación por bloques")); }),
            qPrintable(log.join(QLatin1Char('\n'))));
    } else {
        // The new entry and the block it straddles, and the map.
        QVERIFY2(fetched <= 3 * Entry + Block + map.size(), qPrintable(QString::number(fetched)));
        // Any 200 here would be a whole-file answer, even if the byte count happened to look
        // right.
        for (const NginxLogEntry& request : nginx.accessLog(QByteArrayLiteral("/files/models/gta3.img")))
            QCOMPARE(request.status, 206);
    }
}

QTEST_GUILESS_MAIN(TestShiftRepair)
#include "tst_shiftrepair.moc"
