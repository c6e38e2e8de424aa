/*
 * Supplies the launcher's fixed values from build macros and platform defaults, letting the
 * environment replace some of them in a development build. The replaceable ones, except the data
 * folder, are worked out together when the first getter needs one, and later calls return copies
 * of that result. The version and the public page links come straight from their macros and take
 * no override.
 */
#include "platform/builtinvalues.h"

#include "platform/devbuild.h"
#include "platform/sampsettings.h"

#include <QRegularExpression>
#include <QStandardPaths>
#include <QtGlobal>

namespace {

// Filled by position in values(): a new or moved member needs the same place in that initializer,
// as swapped strings would still compile.
struct Values {
    QString gameBaseDir;
    QString updateServerBaseUrl;
    QStringList updateServerMirrors;
    QString gameServerHost;
    QString gameServerAddress;
    QString sampSettingsLocation;
};

QString fromEnv(const char* name, const QString& fallback)
{
    return overriddenValue(name, fallback, isDevelopmentBuild());
}

const Values& values()
{
    // A local static, so concurrent first calls still build it once. A run of separators counts as
    // one: "a; b" gives the mirrors a and b.
    static const Values v {
        fromEnv("VENDRAMORIA_GAME_DIR", defaultGameBaseDir()),
        fromEnv("VENDRAMORIA_UPDATE_URL", QStringLiteral(VENDRAMORIA_UPDATE_SERVER_URL)),
        // ';' in the environment, spaces as the build hands them over.
        fromEnv("VENDRAMORIA_UPDATE_MIRRORS", QStringLiteral(VENDRAMORIA_UPDATE_MIRRORS))
            .split(QRegularExpression(QStringLiteral("[;\\s]+")), Qt::SkipEmptyParts),
        fromEnv("VENDRAMORIA_SERVER_HOST", QStringLiteral(VENDRAMORIA_GAME_SERVER_HOST)),
        fromEnv("VENDRAMORIA_SERVER_ADDRESS", QStringLiteral(VENDRAMORIA_GAME_SERVER_ADDRESS)),
        fromEnv("VENDRAMORIA_SAMP_SETTINGS", defaultSampSettingsLocation()),
    };
    return v;
}

} // namespace

QString overriddenValue(const char* variable, const QString& builtIn, bool developmentBuild)
{
    if (!developmentBuild)
        return builtIn;
    const QString value = qEnvironmentVariable(variable);
    // A variable set to nothing counts as unset. To have no mirrors, set ";": it isn't empty, and
    // its split leaves no parts.
    return value.isEmpty() ? builtIn : value;
}

QString GameBaseDir()
{
    return values().gameBaseDir;
}
QString LauncherVersion()
{
    return QStringLiteral(VENDRAMORIA_LAUNCHER_VERSION);
}
QString UpdateServerBaseUrl()
{
    return values().updateServerBaseUrl;
}
QStringList UpdateServerMirrors()
{
    return values().updateServerMirrors;
}
QString GameServerHost()
{
    return values().gameServerHost;
}
QString GameServerAddress()
{
    return values().gameServerAddress;
}
QString FacebookPageUrl()
{
    return QStringLiteral(VENDRAMORIA_FACEBOOK_URL);
}
QString InstagramPageUrl()
{
    return QStringLiteral(VENDRAMORIA_INSTAGRAM_URL);
}
QString DiscordInviteUrl()
{
    return QStringLiteral(VENDRAMORIA_DISCORD_URL);
}
QString WebSiteUrl()
{
    return QStringLiteral(VENDRAMORIA_WEBSITE_URL);
}
QString YoutubeChannelUrl()
{
    return QStringLiteral(VENDRAMORIA_YOUTUBE_URL);
}
QString TiktokPageUrl()
{
    return QStringLiteral(VENDRAMORIA_TIKTOK_URL);
}

QString SampSettingsLocation()
{
    return values().sampSettingsLocation;
}

// Kept out of Values because the path depends on the application name, which another getter's
// first call could precede.
QString ApplicationDataDir()
{
    return fromEnv("VENDRAMORIA_APP_DATA_DIR", QStandardPaths::writableLocation(QStandardPaths::AppDataLocation));
}
