#pragma once

#include "gamefiles/blockrepairplan.h"
#include "gamefiles/filemanifest.h"
#include "gamefiles/rangesource.h"

#include <QString>

struct BlockRepairResult {
    bool ok = false;
    QString errorText; // why the repair gave up
    // The disk refused the new file (no room, a write or the final rename
    // failed): a whole-file download would fail the same way. Otherwise the
    // caller may fetch the whole file instead.
    bool localFailure = false;
    qint64 fetchedBytes = 0; // body bytes received from the server
};

// Builds the new version of a file in a temporary file beside it: the kept
// blocks copied from wherever the plan found them in the old copy, the
// changed ones fetched, in file order,
// with the file's digest (ManifestEntry::fileDigest) worked out as the bytes
// are written. Only a file of the manifest's size and that digest replaces
// the old copy, in one rename; the old
// copy itself is only ever read. Blocking: runs on a worker thread.
class BlockRepair final {
public:
    static BlockRepairResult run(
        const ManifestEntry& entry, const QString& localPath, const BlockRepairPlan& plan, RangeSource& source);
};
