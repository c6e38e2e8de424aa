#pragma once

#include "net/transferrequest.h"
#include "selfupdate/installedupdate.h"

#include <QString>
#include <QStringList>

#include <memory>

class Handover;

// What the update shows the player while it works: the update dialog in the
// launcher.
class UpdateProgressView {
public:
    virtual ~UpdateProgressView() = default;
    virtual void open() = 0; // shown and modal
    virtual void setStatus(const QString& text) = 0;
    virtual void setProgress(int percent) = 0;
    virtual void repaint() = 0; // lets pending events paint what was set
    virtual void close() = 0;
};

// Everything the update takes from its surroundings.
struct SelfUpdateSettings {
    QString manifestUrl; // update server + "/updates/manifest.json"
    QString currentVersion;
    QString appFile; // the running executable
    QString appDir; // its folder: the new file and the script go there
    QString stateDir; // the application-data folder: what was installed last is remembered there
    qint64 processId = 0;
    QStringList trustedKeys; // minisign keys the new executable must be signed with
    std::shared_ptr<const Handover> handover;
    // The manifest and the new executable's signature together: start-up
    // never waits longer than this for a server, whatever it does.
    int checkBudgetMs = 15000;
    TransferLimits downloadLimits; // of the executable: attempts, stall and low-speed rule
    // The whole update, check and download: past it start-up goes on without
    // the update (the dialog cannot be closed), and the next start takes up
    // what was fetched. Five minutes bring 30 MB over a line of 1 Mbit/s.
    int roadBudgetMs = 300000;
    qint64 maxExecutableBytes = 512 * 1024 * 1024;
    int failurePauseMs = 2000; // a failure text stays this long
    int installPauseMs = 1000;

    // The running launcher's values.
    static SelfUpdateSettings forRunningLauncher();
};

struct SelfUpdateResult {
    enum class Outcome {
        NoUpdate, // no answer, no manifest, or no newer version
        AlreadyInstalled, // the published release is the one installed last: not again
        SwapFailed, // the release handed over last was not swapped in: no check in this run
        FileFailed, // the new executable could not be created
        DownloadFailed, // signature or executable could not be fetched, or refused
        ScriptFailed, // the script could not be written
        StartFailed, // the script could not be started
        HandedOver, // the script takes over: the launcher must end now
    };
    Outcome outcome = Outcome::NoUpdate;
    QString version; // the manifest's, once read
    QString detail; // why, for diagnostics
    // What this start found of the release handed over last.
    InstalledUpdate::Settled::Swap previousSwap = InstalledUpdate::Settled::Swap::None;

    // Start-up goes on unless the script has taken over.
    bool goOn() const { return outcome != Outcome::HandedOver; }
    // The one log line an operator reads to see what the check did.
    QString logLine(const QString& currentVersion) const;
};

// Size caps of what the update fetches.
constexpr qint64 MaxUpdateManifestBytes = 64 * 1024;
constexpr qint64 MaxUpdateSignatureBytes = 16 * 1024;

// "Vendramoria_new.exe" in the launcher's folder.
QString newExecutablePath(const QString& appDir);

// true when version is one of the whitespace-separated words of the comment.
bool trustedCommentNamesVersion(const QString& comment, const QString& version);

// Settles the release handed over to the replacement script last, if any
// (InstalledUpdate::settle against settings.appFile), and writes its log line.
// Every start does this first, also one that looks for no update.
InstalledUpdate::Settled settleLauncherUpdate(const SelfUpdateSettings& settings);

// Settles the last handover first; when that swap failed, looks for nothing
// in this run: the launcher the script fell back to would otherwise hand the
// same release over again at once, and again. Otherwise looks for a newer
// launcher and, when there is one, downloads and checks it and hands over to
// the replacement script. A refused release is decided before the view
// opens. A failed update leaves nothing behind in the launcher's folder;
// when no newer release is published, a download an earlier run left half
// way is removed. Writes its outcome's log line.
SelfUpdateResult runSelfUpdate(const SelfUpdateSettings& settings, UpdateProgressView& view);
