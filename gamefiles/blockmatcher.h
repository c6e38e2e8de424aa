#pragma once

#include "gamefiles/blockmap.h"

#include <QString>
#include <QVector>

#include <atomic>

struct BlockMatches {
    bool ok = false;
    QString errorText; // why the old copy could not be read
    QVector<qint64> oldOffsets; // per block of the new version: where the old copy holds it, or -1
    qint64 foundBlocks = 0;
};

// Finds the blocks of a file's new version wherever they lie in the old copy,
// at any byte offset: the weak checksum of a window rolled one byte at a
// time picks candidates, the block's digest confirms them. After a block is
// found the search goes on right after it, so a copy that only moved costs
// one digest per block, not one per byte. Reads the old copy once, in
// pieces: memory stays flat in its size. Gives up (not ok) when the digest
// turns away too many candidates, as on data the weak checksum spreads
// badly: the search would then cost more than a download. Blocking: runs on
// a worker thread.
class BlockMatcher final {
public:
    explicit BlockMatcher(const BlockMap& map);

    // stop, when set, ends the search early (not ok).
    BlockMatches find(const QString& oldPath, const std::atomic_bool* stop = nullptr) const;

private:
    bool mayHold(quint32 weak) const;
    int matchAt(const char* data, quint32 weak, QVector<qint64>& offsets, qint64 at, qint64* misses) const;
    bool holdsBlock(const char* data, qint64 length, qint64 index) const;

    const BlockMap& m_map;
    // The full blocks sorted by weak checksum, and a bit per hash of it to
    // turn most positions away before the sorted list is searched.
    QVector<QPair<quint32, int>> m_byWeak;
    QVector<quint64> m_filter;
    int m_filterShift = 0;
};
