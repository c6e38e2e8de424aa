#pragma once

#include "gamefiles/filemanifest.h"

#include <QVector>

// Which parts of a large file come from the player's old copy and which from
// the server, worked out from the manifest's block digests and those of the
// old copy. A block is kept only at the same place and with the same length.
struct BlockRepairPlan {
    struct Piece {
        qint64 offset = 0; // in the new file; a kept piece is at the same offset in the old copy
        qint64 length = 0;
        bool fetch = false;
    };

    // No request asks for more than this, whatever the block size: a range
    // is held in memory whole. Neighbouring changed blocks share requests.
    static constexpr qint64 MaxRangeBytes = 8 * 1024 * 1024;
    // Past this share of the file, or this many requests, the whole file is
    // fetched instead: cheaper than many small ranges, and no worse than before.
    static constexpr int MaxFetchPercent = 75;
    static constexpr int MaxRequests = 256;

    QVector<Piece> pieces; // in file order, covering the whole new file
    qint64 fetchBytes = 0;
    int requests = 0;
    bool worthwhile = false; // fetching the pieces beats fetching the whole file

    static BlockRepairPlan make(const ManifestEntry& entry, qint64 localSize, const QByteArray& localDigests,
        qint64 maxRangeBytes = MaxRangeBytes);
};
