/*
 * Puts the installer's working folder in the user's temporary location and creates it on request.
 */
#include "platform/installtempdir.h"

#include <QDir>
#include <QStandardPaths>

QString defaultInstallTempDir()
{
    // Already per user on Windows.
    return QStandardPaths::writableLocation(QStandardPaths::TempLocation);
}

bool prepareInstallTempDir(const QString& dir)
{
    // mkpath also succeeds when the folder already exists.
    return !dir.isEmpty() && QDir().mkpath(dir);
}
