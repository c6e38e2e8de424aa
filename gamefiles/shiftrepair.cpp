/*
 * Rebuilds a file from its old copy through a chain of gates: the map is listed, fetched, matched
 * to the manifest, parsed and searched for, and the plan must be worthwhile. A gate that fails
 * returns at once with errorText set, so BlockRepair starts only when all have passed. The stop
 * flag is handed to the search of the old copy.
 */
#include "gamefiles/shiftrepair.h"

#include "gamefiles/blockmap.h"
#include "gamefiles/blockmatcher.h"
#include "gamefiles/blockrepairplan.h"
#include "trust/digest.h"

BlockRepairResult ShiftRepair::run(const ManifestEntry& entry, const QString& localPath, const MapFetch& fetchMap,
    RangeSource& source, const std::atomic_bool* stop)
{
    BlockRepairResult result;
    if (!entry.hasBlockMap()) {
        result.errorText = QStringLiteral("no block map");
        return result;
    }
    FetchedBlockMap fetched = fetchMap(entry.blockMapSize);
    // Set before the first check on the answer, so a refused map still shows what it cost to
    // fetch.
    result.fetchedBytes = fetched.received;
    if (!fetched.errorText.isEmpty()) {
        result.errorText = QStringLiteral("block map: %1").arg(fetched.errorText);
        return result;
    }
    // Nothing of a map the signed manifest does not vouch for is read.
    Digest digest(Digest::Algorithm::Blake2b512);
    digest.addData(fetched.body.constData(), fetched.body.size());
    if (fetched.body.size() != entry.blockMapSize || digest.result() != entry.blockMapDigest) {
        result.errorText = QStringLiteral("block map: not the one the manifest lists");
        return result;
    }
    QString error;
    const BlockMap map = BlockMap::parse(fetched.body, entry.size, &error);
    fetched.body.clear();
    if (!error.isEmpty()) {
        result.errorText = QStringLiteral("block map: %1").arg(error);
        return result;
    }
    const BlockMatches matches = BlockMatcher(map).find(localPath, stop);
    if (!matches.ok) {
        result.errorText = matches.errorText;
        return result;
    }
    const BlockRepairPlan plan = BlockRepairPlan::fromMatches(entry.size, map.blockSize, matches.oldOffsets);
    // With no block found the repair is refused whatever the plan says.
    if (matches.foundBlocks == 0 || !plan.worthwhile) {
        result.errorText
            = QStringLiteral("%1 of %2 blocks found in the old copy").arg(matches.foundBlocks).arg(map.blockCount());
        return result;
    }
    BlockRepairResult built = BlockRepair::run(entry, localPath, plan, source);
    // The map counts as traffic too: 2,000 bytes of map and 50,000 reported by BlockRepair give
    // 52,000.
    built.fetchedBytes += result.fetchedBytes;
    return built;
}
