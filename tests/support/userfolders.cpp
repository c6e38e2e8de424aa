/*
 * Points a test's folders and launcher settings below one home folder by setting environment
 * variables, which child processes inherit. The settings' location is also remembered, so that a
 * routine run when the application object goes can remove it.
 */
#include "tests/support/userfolders.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QSettings>
#include <QUuid>

namespace {

const QString TestRegistryRoot = QStringLiteral("HKEY_CURRENT_USER\\Software\\VendramoriaTests");

QString& isolatedSampSettings()
{
    // Kept outside isolateLauncher because qAddPostRoutine takes a plain function pointer, so its
    // lambda can't capture the location.
    static QString location;
    return location;
}

} // namespace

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
    qputenv("VENDRAMORIA_APP_DATA_DIR", QString(home + QStringLiteral("/appdata")).toUtf8());
    isolatedSampSettings() = testSampSettingsLocation(home);
    qputenv("VENDRAMORIA_SAMP_SETTINGS", isolatedSampSettings().toUtf8());
    qAddPostRoutine([] { removeTestSampSettings(isolatedSampSettings()); });
}

QString testSampSettingsLocation(const QString& home)
{
#ifdef Q_OS_WIN
    Q_UNUSED(home)
    return TestRegistryRoot + QLatin1Char('\\') + QUuid::createUuid().toString(QUuid::Id128);
#else
    return home + QStringLiteral("/samp/samp.ini");
#endif
}

void removeTestSampSettings(const QString& location)
{
    // An INI path doesn't begin with the registry root, so elsewhere than on Windows this returns
    // without touching the file.
    if (!location.startsWith(TestRegistryRoot + QLatin1Char('\\')))
        return;
    QSettings root(TestRegistryRoot, QSettings::NativeFormat);
    // Cuts off the root and one backslash; the key left, named by its UUID, goes with everything
    // below it.
    root.remove(location.mid(TestRegistryRoot.size() + 1));
}
