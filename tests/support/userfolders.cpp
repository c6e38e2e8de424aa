#include "userfolders.h"

#include <QByteArray>

void isolateUserFolders(const QString& home)
{
    qputenv("HOME", home.toUtf8());
    qputenv("XDG_RUNTIME_DIR", home.toUtf8());
    qputenv("XDG_CONFIG_HOME", QString(home + QStringLiteral("/config")).toUtf8());
    qputenv("XDG_DATA_HOME", QString(home + QStringLiteral("/data")).toUtf8());
    qputenv("XDG_CACHE_HOME", QString(home + QStringLiteral("/cache")).toUtf8());
}

void isolateLauncher(const QString& home)
{
    isolateUserFolders(home);
    qputenv("VENDRAMORIA_GAME_DIR", QString(home + QStringLiteral("/game")).toUtf8());
    qputenv("VENDRAMORIA_SERVER_HOST", "127.0.0.1");
    qputenv("VENDRAMORIA_UPDATE_URL", "https://127.0.0.1:9");
}
