#pragma once

#include "gamefiles/filemanifest.h"

#include <QVector>

// Which parts of a large file come from the player's old copy and which from
// the server. Worked out either from the manifest's block digests and those
// of the old copy (a block kept only at the same place and with the same
// length) or from where a block map's blocks were found in the old copy (at
// any offset, BlockMatcher).
struct BlockRepairPlan {
    struct Piece {
        qint64 offset = 0; // in the new file
        qint64 length = 0;
        bool fetch = false;
        qint64 oldOffset = 0; // where a kept piece lies in the old copy
    };

    // No request asks for more than this, whatever the block size: a range
    // is held in memory whole. Neighbouring changed blocks share requests.
    static constexpr qint64 MaxRangeBytes = 8 * 1024 * 1024;
    // Past this share of the file, or this many requests, the whole file is
    // fetched instead: cheaper than many small ranges, and no worse than before.
    static constexpr int MaxFetchPercent = 75;
    static constexpr int MaxRequests = 256;
    // A file larger than this many times 1 MiB may take one request per MiB:
    // a rebuilt archive of 1 GiB changes in a few hundred places, and each
    // request costs a round trip on a kept connection, far less than the
    // file.
    static int maxRequests(qint64 fileSize);

    QVector<Piece> pieces; // in file order, covering the whole new file
    qint64 fetchBytes = 0;
    int requests = 0;
    bool worthwhile = false; // fetching the pieces beats fetching the whole file

    static BlockRepairPlan make(const ManifestEntry& entry, qint64 localSize, const QByteArray& localDigests,
        qint64 maxRangeBytes = MaxRangeBytes);
    // oldOffsets: per block of blockSize of a new file of fileSize, where
    // the old copy holds it, or -1. Kept blocks that follow each other in the
    // old copy too are copied as one piece.
    static BlockRepairPlan fromMatches(
        qint64 fileSize, qint64 blockSize, const QVector<qint64>& oldOffsets, qint64 maxRangeBytes = MaxRangeBytes);

private:
    void keep(qint64 offset, qint64 oldOffset, qint64 length);
    void fetchRange(qint64 offset, qint64 length, qint64 maxRangeBytes);
    void judge(qint64 fileSize);
};
