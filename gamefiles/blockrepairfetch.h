#pragma once

#include "gamefiles/blockrepair.h"
#include "gamefiles/filemanifest.h"

#include <QString>

#include <atomic>
#include <memory>

class ServerChoice;
class TransferEngine;

// A block repair whose ranges, and block map with shift, come through an
// engine: by the plan's blocks in place, or with shift by the file's block
// map wherever the old copy holds them. On a worker thread; its requests
// wait in turn for a slot of the engine, which the caller keeps alive: the
// run that started it may be gone before a request ends. stop ends it early.
class BlockRepairFetch final {
public:
    static BlockRepairResult run(TransferEngine& engine, const ManifestEntry& entry, const QString& fileUrl,
        const QString& mapUrl, const QString& localPath, bool shift, const BlockRepairPlan& plan, int stallTimeoutMs,
        const std::shared_ptr<ServerChoice>& servers, const std::shared_ptr<std::atomic_bool>& stop);
};
