#pragma once

#include <QSettings>

#include <memory>

// The SA-MP client's settings: "PlayerName" (read) and "gta_sa_exe" (written
// before every game). Windows: HKEY_CURRENT_USER\Software\SAMP in the
// registry; POSIX: an INI file in the user's configuration folder with the
// same value names.
std::unique_ptr<QSettings> openSampSettings();
