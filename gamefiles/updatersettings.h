#pragma once

#include "gamefiles/gamefolderlock.h"
#include "net/downloadlimits.h"

#include <QString>
#include <QStringList>

// What an Updater depends on. The launcher uses builtIn(); tests and the
// operator's tool pass their own.
struct UpdaterSettings {
    QString updateServerBaseUrl; // extractor downloads: base + "/7z.exe", "/7z.dll"
    QStringList trustedKeys; // minisign public keys (base64 key lines)
    QString tempDir; // the installer's private temporary folder; empty: the platform's
    int stallTimeoutMs = 30000; // a transfer with no byte for this long gives up
    // The file manifest and its signature each come whole within this long, retries included.
    int manifestTimeoutMs = 45000;
    qint64 maxArchiveBytes = DownloadLimits::ArchiveBytes; // the base archive is never larger than this
    qint64 minFreeDiskBytes = DownloadLimits::FreeDiskReserveBytes; // nor does it leave less than this free on its disk
    qint64 repairFreeReserveBytes = 0; // a repair needs this much free besides its new file
    int folderWaitLimitMs = GameFolderLock::DefaultWaitLimitMs; // for another run to let go of the game folder
    // Where the newest file manifest accepted is kept (RememberedManifest); empty: nowhere.
    QString rememberedManifestDir;

    static UpdaterSettings builtIn();
};
