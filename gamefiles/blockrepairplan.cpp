#include "blockrepairplan.h"

#include "blockhasher.h"

#include <cstring>

BlockRepairPlan BlockRepairPlan::make(
    const ManifestEntry& entry, qint64 localSize, const QByteArray& localDigests, qint64 maxRangeBytes)
{
    BlockRepairPlan plan;
    const qint64 blockSize = entry.blockSize;
    const qint64 count = BlockHasher::blockCount(entry.size, blockSize);
    if (!entry.hasBlocks() || count * BlockHasher::DigestBytes != entry.blockDigests.size() || localSize < 0)
        return plan;
    maxRangeBytes = qMax(maxRangeBytes, blockSize);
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
        const bool joins = last && last->fetch == !keep && (keep || last->length + length <= maxRangeBytes);
        if (joins) {
            last->length += length;
        } else {
            Piece piece;
            piece.offset = offset;
            piece.length = length;
            piece.fetch = !keep;
            plan.pieces.append(piece);
            if (piece.fetch)
                ++plan.requests;
        }
        if (!keep)
            plan.fetchBytes += length;
    }
    plan.worthwhile = plan.requests <= MaxRequests && plan.fetchBytes * 100 <= entry.size * MaxFetchPercent;
    return plan;
}
