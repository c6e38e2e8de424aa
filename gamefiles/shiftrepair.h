#pragma once

#include "gamefiles/blockrepair.h"
#include "gamefiles/filemanifest.h"
#include "gamefiles/rangesource.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <functional>

// The block map as it came from the server.
struct FetchedBlockMap {
    QByteArray body;
    QString errorText; // empty: body is the whole answer
    qint64 received = 0; // body bytes received, whatever became of them
};

// A block repair that keeps every block of the old copy the new version
// holds, wherever it lies (a rebuilt archive moves most of its entries):
// fetches the file's block map, uses it only when its size and digest are the
// manifest's, finds its blocks in the old copy (BlockMatcher), and builds the
// new version from them and fetched ranges (BlockRepair). Fails, for the
// caller to take another road, when the map is refused or when fetching the
// rest is not worthwhile; the old copy is never touched then. Blocking: runs
// on a worker thread.
class ShiftRepair final {
public:
    // One GET of the map, of at most maxBytes; blocking.
    using MapFetch = std::function<FetchedBlockMap(qint64 maxBytes)>;

    static BlockRepairResult run(const ManifestEntry& entry, const QString& localPath, const MapFetch& fetchMap,
        RangeSource& source, const std::atomic_bool* stop = nullptr);
};
