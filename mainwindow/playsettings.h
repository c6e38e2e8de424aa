#pragma once

#include "gamefiles/modelcache.h"
#include "gamefiles/updatersettings.h"

#include <QString>

#include <memory>

class ProcessTable;

// What one press of the play button depends on. The launcher uses builtIn();
// tests pass their own server, folders, process table and pauses.
struct PlaySettings {
    QString gameDir; // the game folder: gta_sa.exe, samp.exe, VendraPresence.exe
    QString manifestUrl; // the file manifest the folder is verified against
    UpdaterSettings updater;
    QString serverArgument; // the game server as the client takes it: host + ":7777"
    QString sampSettings; // where the client's settings live (openSampSettings)
    ModelCacheSettings modelCache;
    std::shared_ptr<ProcessTable> processTable;
    int gameQueries = 10; // looks for the game this often after starting the client
    int queryPauseMs = 1500; // pause after a look that did not find it

    static PlaySettings builtIn();
};
