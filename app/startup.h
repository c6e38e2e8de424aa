#pragma once

#include <QString>
#include <QStringList>

enum class StartRoad {
    Installation, // the game is missing: install it first
    Normal, // the game is there: straight to the main window
};

// The game counts as installed when gameBaseDir holds "gta_sa.exe".
StartRoad chooseStartRoad(const QString& gameBaseDir);

struct ReleaseNotesRequest {
    bool show = false;
    QString url;
    QString date;
};

// A freshly replaced launcher is started with "--showChangelog URL DATE".
// Only the first marker counts, and only when two more arguments follow it.
ReleaseNotesRequest releaseNotesRequest(const QStringList& arguments);

// Every download of the process may go to a mirror when the update server is
// down: the built-in ones and those of the newest signed file manifest kept
// in ApplicationDataDir() (RememberedManifest), checked again as it is read.
void useUpdateServerMirrors();

// Everything after the application object exists: single-instance guard,
// self-update, TLS default, then installation or main window and the event
// loop. Returns the process exit code.
int runLauncher();
