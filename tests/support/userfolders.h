#pragma once

#include <QString>

// Points HOME and the XDG folders at home (config, data and cache below it),
// so nothing of the user's is read or written. Call it before the
// application object is made.
void isolateUserFolders(const QString& home);

// isolateUserFolders, and the launcher's built-in values pointed inside the
// test: game folder home/game, game server 127.0.0.1, update server a closed
// loopback port. Tests that talk to a server of their own pass its URL directly.
void isolateLauncher(const QString& home);
