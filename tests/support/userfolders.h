#pragma once

#include <QString>

// Points HOME and the XDG folders at home (config, data and cache below it),
// so nothing of the user's is read or written. Call it before the
// application object is made.
void isolateUserFolders(const QString& home);

// isolateUserFolders, and the launcher's built-in values pointed inside the
// test: game folder home/game, game server 127.0.0.1, update server a closed
// loopback port, the SA-MP client's settings at testSampSettingsLocation(home)
// and the application data in home/appdata. Tests that talk to a server of
// their own pass its URL directly.
void isolateLauncher(const QString& home);

// A place for the SA-MP client's settings that no real client uses: on
// Windows a registry key of its own under HKEY_CURRENT_USER\Software\VendramoriaTests
// (isolateLauncher removes it again when the application object goes; the
// empty parent stays, as other tests may be using it), elsewhere an INI file below home.
QString testSampSettingsLocation(const QString& home);

// Removes a registry key made by testSampSettingsLocation; nothing elsewhere.
void removeTestSampSettings(const QString& location);
