#pragma once

#include <QString>
#include <QtGlobal>

// The names and numbers the game, the SA-MP client and the update tree fix
// for us: image names as the process table and the game folder know them,
// the game server's port, the player's backup folder. Every folder that
// needs one asks here, so a name changes in one place.
namespace GameLayout {

// The game server's port, for the client's server argument, the status query
// and the client's model cache folder name.
constexpr quint16 ServerPort = 7777;

inline QString gameImage()
{
    return QStringLiteral("gta_sa.exe");
}
inline QString clientImage()
{
    return QStringLiteral("samp.exe");
}
inline QString presenceImage()
{
    return QStringLiteral("VendraPresence.exe");
}
// The Windows 7-Zip the installer and the model cache fetch, and its library beside it.
inline QString extractorImage()
{
    return QStringLiteral("7z.exe");
}
inline QString extractorLibrary()
{
    return QStringLiteral("7z.dll");
}
// Under the game folder: where files the manifest does not list are kept.
inline QString backupFolder()
{
    return QStringLiteral("Backup");
}

} // namespace GameLayout
