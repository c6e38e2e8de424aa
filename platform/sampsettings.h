#pragma once

#include <QSettings>
#include <QString>

#include <memory>

// The SA-MP client's settings: "PlayerName" (read) and "gta_sa_exe" (written
// before every game). The location is a registry key on Windows
// (HKEY_CURRENT_USER\Software\SAMP for the real client) and an INI file
// elsewhere, with the same value names. The launcher takes it from
// SampSettingsLocation(); tests pass a location of their own.
std::unique_ptr<QSettings> openSampSettings(const QString& location);

// The client's own location, before any override (platform_*.cpp).
QString defaultSampSettingsLocation();
