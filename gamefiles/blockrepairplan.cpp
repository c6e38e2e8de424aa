#include "gamefiles/blockrepairplan.h"

#include "gamefiles/blockhasher.h"

#include <cstring>

BlockRepairPlan BlockRepairPlan::make(
    const ManifestEntry& entry, qint64 localSize, const QByteArray& localDigests, qint64 maxRangeBytes)
{
    BlockRepairPlan plan;
    const qint64 blockSize = entry.blockSize;
    const qint64 count = BlockHasher::blockCount(entry.size, blockSize);
    if (!entry.hasBlocks() || count * BlockHasher::DigestBytes != entry.blockDigests.size() || localSize < 0)
        return plan;
    // A range is held in memory whole: large blocks are fetched in several.
    maxRangeBytes = qMax<qint64>(1, maxRangeBytes);
    const qint64 localCount = qMin<qint64>(localDigests.size() / BlockHasher::DigestBytes, count);

    for (qint64 i = 0; i < count; ++i) {
        const qint64 offset = i * blockSize;
        const qint64 length = qMin(blockSize, entry.size - offset);
        // The old copy's block must be whole where the new one is: a block
        // cut short by a shrunk copy never matches a full one.
        const qint64 at = i * BlockHasher::DigestBytes;
        const bool keep = i < localCount && qMin(blockSize, localSize - offset) == length
            && std::memcmp(localDigests.constData() + at, entry.blockDigests.constData() + at, BlockHasher::DigestBytes)
                == 0;
        Piece* last = plan.pieces.isEmpty() ? nullptr : &plan.pieces.last();
        if (keep) {
            if (last && !last->fetch) {
                last->length += length;
            } else {
                Piece piece;
                piece.offset = offset;
                piece.length = length;
                plan.pieces.append(piece);
            }
            continue;
        }
        plan.fetchBytes += length;
        qint64 from = offset;
        qint64 left = length;
        // Neighbouring changed blocks share a request while it has room.
        if (last && last->fetch && last->length < maxRangeBytes) {
            const qint64 n = qMin(left, maxRangeBytes - last->length);
            last->length += n;
            from += n;
            left -= n;
        }
        while (left > 0) {
            Piece piece;
            piece.offset = from;
            piece.length = qMin(left, maxRangeBytes);
            piece.fetch = true;
            plan.pieces.append(piece);
            ++plan.requests;
            from += piece.length;
            left -= piece.length;
        }
    }
    plan.worthwhile = plan.requests <= MaxRequests && plan.fetchBytes * 100 <= entry.size * MaxFetchPercent;
    return plan;
}
