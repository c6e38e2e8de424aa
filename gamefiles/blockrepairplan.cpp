/*
 * Sorts a new file's blocks into pieces to copy and pieces to fetch, and decides whether that
 * pays. make() compares digests at equal offsets, fromMatches() takes offsets found anywhere; both
 * walk the blocks in file order, and keep() and fetchRange() extend only the last piece, so the
 * pieces follow each other without gaps. judge() runs last because it needs the finished totals.
 * Input that does not fit together gives an empty plan that is not worthwhile.
 */
#include "gamefiles/blockrepairplan.h"

#include "gamefiles/blockhasher.h"

#include <cstring>

// One request per MiB, held between 256 and 65536: a file of 100 MiB may take 256, one of 1 GiB
// 1024.
int BlockRepairPlan::maxRequests(qint64 fileSize)
{
    return int(qBound<qint64>(MaxRequests, fileSize / (1024 * 1024), 64 * 1024));
}

// Joins the last piece only if the old copy runs on too: a piece of 100 bytes from 1000 takes in a
// block at 1100, not one at 1200.
void BlockRepairPlan::keep(qint64 offset, qint64 oldOffset, qint64 length)
{
    Piece* last = pieces.isEmpty() ? nullptr : &pieces.last();
    if (last && !last->fetch && last->oldOffset + last->length == oldOffset) {
        last->length += length;
        return;
    }
    Piece piece;
    piece.offset = offset;
    piece.oldOffset = oldOffset;
    piece.length = length;
    pieces.append(piece);
}

// With a limit of 8 and a last fetched piece of 5, a block of 5 gives 3 bytes to that piece and
// starts a new one with 2; only the new piece counts as a request.
void BlockRepairPlan::fetchRange(qint64 offset, qint64 length, qint64 maxRangeBytes)
{
    // A range is held in memory whole: large blocks are fetched in several.
    maxRangeBytes = qMax<qint64>(1, maxRangeBytes);
    fetchBytes += length;
    Piece* last = pieces.isEmpty() ? nullptr : &pieces.last();
    // Neighbouring changed blocks share a request while it has room.
    if (last && last->fetch && last->length < maxRangeBytes) {
        const qint64 n = qMin(length, maxRangeBytes - last->length);
        last->length += n;
        offset += n;
        length -= n;
    }
    while (length > 0) {
        Piece piece;
        piece.offset = offset;
        piece.length = qMin(length, maxRangeBytes);
        piece.fetch = true;
        pieces.append(piece);
        ++requests;
        offset += piece.length;
        length -= piece.length;
    }
}

void BlockRepairPlan::judge(qint64 fileSize)
{
    worthwhile = requests <= maxRequests(fileSize) && fetchBytes * 100 <= fileSize * MaxFetchPercent;
}

BlockRepairPlan BlockRepairPlan::make(
    const ManifestEntry& entry, qint64 localSize, const QByteArray& localDigests, qint64 maxRangeBytes)
{
    BlockRepairPlan plan;
    const qint64 blockSize = entry.blockSize;
    const qint64 count = BlockHasher::blockCount(entry.size, blockSize);
    if (!entry.hasBlocks() || count * BlockHasher::DigestBytes != entry.blockDigests.size() || localSize < 0)
        return plan;
    // Surplus old digests are ignored, and a block without one is fetched.
    const qint64 localCount = qMin<qint64>(localDigests.size() / BlockHasher::DigestBytes, count);

    for (qint64 i = 0; i < count; ++i) {
        const qint64 offset = i * blockSize;
        const qint64 length = qMin(blockSize, entry.size - offset);
        // The old copy's block must be whole where the new one is: a block
        // cut short by a shrunk copy never matches a full one.
        const qint64 at = i * BlockHasher::DigestBytes;
        const bool kept = i < localCount && qMin(blockSize, localSize - offset) == length
            && std::memcmp(localDigests.constData() + at, entry.blockDigests.constData() + at, BlockHasher::DigestBytes)
                == 0;
        if (kept)
            plan.keep(offset, offset, length);
        else
            plan.fetchRange(offset, length, maxRangeBytes);
    }
    plan.judge(entry.size);
    return plan;
}

BlockRepairPlan BlockRepairPlan::fromMatches(
    qint64 fileSize, qint64 blockSize, const QVector<qint64>& oldOffsets, qint64 maxRangeBytes)
{
    BlockRepairPlan plan;
    if (fileSize <= 0 || blockSize <= 0 || BlockHasher::blockCount(fileSize, blockSize) != oldOffsets.size())
        return plan;
    for (int i = 0; i < oldOffsets.size(); ++i) {
        const qint64 offset = i * blockSize;
        const qint64 length = qMin(blockSize, fileSize - offset);
        if (oldOffsets.at(i) >= 0)
            plan.keep(offset, oldOffsets.at(i), length);
        else
            plan.fetchRange(offset, length, maxRangeBytes);
    }
    plan.judge(fileSize);
    return plan;
}
