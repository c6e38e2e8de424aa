/*
 * Checks the repair of a damaged or outdated file in its two steps. BlockRepairPlan compares the
 * local block digests with those in the manifest entry and lists pieces to keep or to fetch;
 * BlockRepair then builds the new version from the old copy and the fetched ranges. The tests make
 * the entry from the very bytes that ArraySource serves, so entry and server agree unless a fault
 * is asked for. On success the file must equal those bytes; on failure the old copy must be
 * untouched, and in both cases nothing else may be left in the folder.
 */
#include "gamefiles/blockhasher.h"
#include "gamefiles/blockrepair.h"
#include "gamefiles/blockrepairplan.h"
#include "tests/support/arraysource.h"
#include "tests/support/filesizelimit.h"
#include "tests/support/testdata.h"
#include "tests/support/testfiles.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

using Range = ArraySource::Range;

// The block repair on its own: which ranges it asks for, and what it builds
// from them. The server here is a byte array; the verification tests run the
// same repair against nginx and a scripted server.
namespace {

constexpr int Block = 64 * 1024;

QByteArray blockDigests(const QByteArray& data)
{
    BlockHasher hasher(Block);
    hasher.addData(data.constData(), data.size());
    return hasher.result();
}

// Describes data as a manifest would: the SHA-1 covers the whole file, the digests its single
// blocks. The plan works from the digests, while the SHA-1 judges the finished file.
ManifestEntry entryFor(const QByteArray& data)
{
    ManifestEntry entry;
    entry.path = QStringLiteral("gta3.img");
    entry.size = data.size();
    entry.hash = QString::fromLatin1(sha1Hex(data));
    entry.blockSize = Block;
    entry.blockDigests = blockDigests(data);
    return entry;
}

// Flips one byte in each block named.
QByteArray changeBlocks(QByteArray data, const QVector<int>& blocks)
{
    // The byte at offset 100 is changed, so a short last block named here must be longer than
    // that. XOR with a value other than zero is sure to change it. data is a copy, so the caller's
    // bytes stay as they are.
    for (const int block : blocks)
        data[block * Block + 100] = char(data.at(block * Block + 100) ^ 0x5a);
    return data;
}

} // namespace

class TestBlockRepair final : public QObject {
    Q_OBJECT

private slots:
    void digestsDoNotDependOnPieces();
    void plansRanges_data();
    void plansRanges();
    void largeBlocksFetchedInPieces();
    void buildsNewVersion_data();
    void buildsNewVersion();
    void failureLeavesOldCopy_data();
    void failureLeavesOldCopy();
};

void TestBlockRepair::digestsDoNotDependOnPieces()
{
    const QByteArray data = pattern(3 * Block + 123, 1);
    BlockHasher pieces(Block);
    // 4097 does not divide the block size: 16 pieces make 65552 bytes, 16 past the first block's
    // end, so a piece reaches over the border. The last piece is cut to what is left.
    for (int at = 0; at < data.size(); at += 4097)
        pieces.addData(data.constData() + at, qMin(4097, data.size() - at));
    const QByteArray digests = pieces.result();
    QCOMPARE(digests.size(), 4 * BlockHasher::DigestBytes);
    QCOMPARE(blockDigests(data), digests);
    // Three whole blocks and 123 bytes more: the short rest counts as a block of its own.
    QCOMPARE(BlockHasher::blockCount(data.size(), Block), qint64(4));
    // Blocks differ; a block's digest does not depend on its neighbours.
    QVERIFY(digests.left(16) != digests.mid(16, 16));
    QCOMPARE(blockDigests(changeBlocks(data, { 1 })).left(16), digests.left(16));
    QCOMPARE(blockDigests(changeBlocks(data, { 1 })).mid(32), digests.mid(32));
}

// Each row gives the old copy, the new version, the longest range allowed and the ranges that must
// come out, in order. Offsets and lengths refer to the new version.
void TestBlockRepair::plansRanges_data()
{
    QTest::addColumn<QByteArray>("local");
    QTest::addColumn<QByteArray>("served");
    QTest::addColumn<qint64>("maxRange");
    QTest::addColumn<QVector<Range>>("fetched");
    QTest::addColumn<bool>("worthwhile");

    const QByteArray served = pattern(20 * Block, 2);
    // Larger than the whole 20-block file (1.25 MiB), so in rows with this limit no run is split.
    const qint64 big = BlockRepairPlan::MaxRangeBytes;
    QTest::newRow("start, middle, end") << changeBlocks(served, { 0, 10, 19 }) << served << big
                                        << QVector<Range> { { 0, Block }, { 10 * Block, Block }, { 19 * Block, Block } }
                                        << true;
    QTest::newRow("neighbours in one request")
        << changeBlocks(served, { 3, 4, 5, 9 }) << served << big
        << QVector<Range> { { 3 * Block, 3 * Block }, { 9 * Block, Block } } << true;
    // A run of five blocks with room for two per range gives 2 + 2 + 1.
    QTest::newRow("long run split") << changeBlocks(served, { 2, 3, 4, 5, 6 }) << served << qint64(2 * Block)
                                    << QVector<Range> { { 2 * Block, 2 * Block }, { 4 * Block, 2 * Block },
                                           { 6 * Block, Block } }
                                    << true;
    QTest::newRow("block larger than a range")
        << changeBlocks(served, { 3 }) << served << qint64(Block / 4)
        << QVector<Range> { { 3 * Block, Block / 4 }, { 3 * Block + Block / 4, Block / 4 },
               { 3 * Block + Block / 2, Block / 4 }, { 3 * Block + 3 * Block / 4, Block / 4 } }
        << true;
    // Two blocks with room for one and a half: the second range starts in the middle of block 4,
    // at 4.5 blocks, and fetches the remaining half.
    QTest::newRow("neighbours across a range's end")
        << changeBlocks(served, { 3, 4 }) << served << qint64(3 * Block / 2)
        << QVector<Range> { { 3 * Block, 3 * Block / 2 }, { 9 * Block / 2, Block / 2 } } << true;
    QTest::newRow("grown by part of a block")
        << served << served + pattern(Block / 3, 3) << big << QVector<Range> { { 20 * Block, Block / 3 } } << true;
    // The old copy has 100 bytes of block 19. Its digest differs from the full block's, so the
    // block is fetched whole, not just the missing part.
    QTest::newRow("last block grown") << served.left(19 * Block + 100) << served << big
                                      << QVector<Range> { { 19 * Block, Block } } << true;
    // The new last block is the start of an old one, but its digest covers 100 bytes instead of
    // 65536, so it does not match and is fetched.
    QTest::newRow("shrunk by part of a block")
        << served << served.left(19 * Block + 100) << big << QVector<Range> { { 19 * Block, 100 } } << true;
    // Nothing to fetch is still worthwhile: the new version comes entirely from the old copy.
    QTest::newRow("shrunk to whole blocks") << served << served.left(18 * Block) << big << QVector<Range> {} << true;
    // 16 of 20 blocks have changed. The plan is still made in full, but marked as not worthwhile.
    QTest::newRow("most blocks changed") << changeBlocks(
        served, { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15 })
                                         << served << big << QVector<Range> { { 0, 16 * Block } } << false;
    QTest::newRow("no old copy") << QByteArray() << served << big << QVector<Range> { { 0, 20 * Block } } << false;
}

void TestBlockRepair::plansRanges()
{
    QFETCH(QByteArray, local);
    QFETCH(QByteArray, served);
    QFETCH(qint64, maxRange);
    QFETCH(QVector<Range>, fetched);
    QFETCH(bool, worthwhile);

    const BlockRepairPlan plan = BlockRepairPlan::make(entryFor(served), local.size(), blockDigests(local), maxRange);
    QVector<Range> ranges;
    qint64 covered = 0;
    qint64 bytes = 0;
    for (const BlockRepairPlan::Piece& piece : plan.pieces) {
        // Kept and fetched pieces must follow each other without gap or overlap, from 0 to the new
        // size.
        QCOMPARE(piece.offset, covered);
        covered += piece.length;
        if (piece.fetch) {
            ranges.append(Range { piece.offset, piece.length });
            bytes += piece.length;
        }
    }
    QCOMPARE(covered, qint64(served.size()));
    QCOMPARE(ranges, fetched);
    QCOMPARE(plan.fetchBytes, bytes);
    QCOMPARE(plan.requests, fetched.size());
    QCOMPARE(plan.worthwhile, worthwhile);
}

// The largest blocks a manifest may list: one changed block comes in ranges
// of at most MaxRangeBytes, not in one answer held in memory whole.
void TestBlockRepair::largeBlocksFetchedInPieces()
{
    constexpr qint64 MiB = 1024 * 1024;
    ManifestEntry entry;
    entry.size = 88 * MiB;
    entry.blockSize = FileManifest::MaxBlockBytes;
    // Made-up digests will do, since the plan compares digests and never sees file contents. The
    // first differs from the local one, the second is equal.
    entry.blockDigests = QByteArray(BlockHasher::DigestBytes, 'a') + QByteArray(BlockHasher::DigestBytes, 'b');
    const QByteArray local = QByteArray(BlockHasher::DigestBytes, 'x') + QByteArray(BlockHasher::DigestBytes, 'b');

    const BlockRepairPlan plan = BlockRepairPlan::make(entry, entry.size, local);
    QVERIFY(plan.worthwhile);
    // The changed block is 64 MiB, fetched as eight ranges of 8 MiB. The other 24 of the 88 MiB
    // are kept as a single piece, which makes nine.
    QCOMPARE(plan.fetchBytes, 64 * MiB);
    QCOMPARE(plan.requests, 8);
    QCOMPARE(plan.pieces.size(), 9);
    for (int i = 0; i < 8; ++i) {
        QVERIFY(plan.pieces.at(i).fetch);
        QCOMPARE(plan.pieces.at(i).offset, i * BlockRepairPlan::MaxRangeBytes);
        QCOMPARE(plan.pieces.at(i).length, BlockRepairPlan::MaxRangeBytes);
    }
    QVERIFY(!plan.pieces.last().fetch);
    QCOMPARE(plan.pieces.last().length, 24 * MiB);
}

void TestBlockRepair::buildsNewVersion_data()
{
    QTest::addColumn<QByteArray>("local");
    QTest::addColumn<QByteArray>("served");
    const QByteArray served = pattern(12 * Block + 777, 4);
    QTest::newRow("start, middle, end") << changeBlocks(served, { 0, 6, 12 }) << served;
    // The old last block had 777 bytes and the new one has 33545, so it is fetched although its
    // beginning is the same.
    QTest::newRow("grown") << served << served + pattern(Block / 2, 5);
    QTest::newRow("shrunk") << served << served.left(11 * Block + 5);
    // The new version ends at a block border, so the 777 bytes after it and the added tail are
    // simply dropped.
    QTest::newRow("nothing to fetch") << served + "tail" << served.left(12 * Block);
}

void TestBlockRepair::buildsNewVersion()
{
    QFETCH(QByteArray, local);
    QFETCH(QByteArray, served);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("gta3.img"));
    QVERIFY(writeFile(path, local));

    const ManifestEntry entry = entryFor(served);
    const BlockRepairPlan plan = BlockRepairPlan::make(entry, local.size(), blockDigests(local));
    QVERIFY(plan.worthwhile);
    ArraySource source(served);
    const BlockRepairResult result = BlockRepair::run(entry, path, plan, source);
    QVERIFY2(result.ok, qPrintable(result.errorText));
    QCOMPARE(readFileOrMissing(path), served);
    QCOMPARE(result.fetchedBytes, plan.fetchBytes);
    // One request for each range, with none repeated or left out.
    QCOMPARE(source.ranges().size(), plan.requests);
    // Hidden files are listed too, so a work file left behind would show up.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList { QStringLiteral("gta3.img") });
}

void TestBlockRepair::failureLeavesOldCopy_data()
{
    QTest::addColumn<int>("fault");
    // Counts the ranges from 0. The test changes three separate blocks, so 2 is the last request;
    // -1 means that no request fails.
    QTest::addColumn<int>("faultyRequest");
    QTest::addColumn<QString>("error");
    QTest::addColumn<bool>("diskFault"); // the disk's fault: no whole-file download either
    QTest::newRow("first range refused") << int(ArraySource::Fault::Refuse) << 0 << "HTTP 200 instead of 206" << false;
    QTest::newRow("last range refused") << int(ArraySource::Fault::Refuse) << 2 << "HTTP 200 instead of 206" << false;
    // The answer has the right length, so the mistake shows when the finished file's SHA-1 is
    // compared.
    QTest::newRow("wrong bytes") << int(ArraySource::Fault::WrongBytes) << 1 << "SHA-1 mismatch" << false;
    QTest::newRow("range too long") << int(ArraySource::Fault::TooLong) << 1 << "more than the range" << false;
    // The file size limit stands in for a full disk: writes past it fail.
    QTest::newRow("disk full") << int(ArraySource::Fault::None) << -1 << "write error" << true;
}

void TestBlockRepair::failureLeavesOldCopy()
{
    QFETCH(int, fault);
    QFETCH(int, faultyRequest);
    QFETCH(QString, error);
    QFETCH(bool, diskFault);
    const QByteArray served = pattern(12 * Block, 6);
    const QByteArray local = changeBlocks(served, { 0, 6, 11 });
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("gta3.img"));
    QVERIFY(writeFile(path, local));

    const ManifestEntry entry = entryFor(served);
    const BlockRepairPlan plan = BlockRepairPlan::make(entry, local.size(), blockDigests(local));
    ArraySource source(served, ArraySource::Fault(fault), faultyRequest);
    BlockRepairResult result;
    if (diskFault) {
#ifdef Q_OS_UNIX
        // The new version has 12 blocks and the limit allows 4, so writing fails part way through.
        const FileSizeLimit limit(4 * Block);
        QVERIFY(limit.isSet());
        result = BlockRepair::run(entry, path, plan, source);
#else
        QSKIP("no file size limit to stand in for a full disk");
#endif
    } else {
        result = BlockRepair::run(entry, path, plan, source);
    }
    QVERIFY(!result.ok);
    // Tells a local write error from a fault of the server's.
    QCOMPARE(result.localFailure, diskFault);
    QVERIFY2(result.errorText.contains(error), qPrintable(result.errorText));
    // Also with the last range refused, when earlier ranges had already arrived, the old bytes
    // must all still be there.
    QCOMPARE(readFileOrMissing(path), local);
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList { QStringLiteral("gta3.img") });
}

QTEST_GUILESS_MAIN(TestBlockRepair)
#include "tst_blockrepair.moc"
