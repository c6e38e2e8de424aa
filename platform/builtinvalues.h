#pragma once

#include <QString>
#include <QStringList>

// The launcher's fixed values. Each is defined once, in builtinvalues.cpp.
// In a development build (platform/devbuild.h), for the local community
// stack and the tests, the environment can override VENDRAMORIA_UPDATE_URL,
// VENDRAMORIA_UPDATE_MIRRORS, VENDRAMORIA_SERVER_HOST, VENDRAMORIA_SERVER_ADDRESS,
// VENDRAMORIA_GAME_DIR and VENDRAMORIA_SAMP_SETTINGS; they are read once, at
// the first call. VENDRAMORIA_APP_DATA_DIR is read at each call. A release
// build reads none of them.

QString GameBaseDir();
QString LauncherVersion();
QString UpdateServerBaseUrl();
// Base URLs of the update server's built-in mirrors, in the order they are tried.
QStringList UpdateServerMirrors();
QString GameServerHost();
QString GameServerAddress();
QString FacebookPageUrl();
QString InstagramPageUrl();
QString DiscordInviteUrl();
QString WebSiteUrl();
QString YoutubeChannelUrl();
QString TiktokPageUrl();

// Where the SA-MP client keeps its settings (see sampsettings.h).
QString SampSettingsLocation();
// The launcher's own data folder (its log file). The application name must be
// set before the first call.
QString ApplicationDataDir();

// The value of the environment variable when it is set and the build is a
// development build; otherwise builtIn. The one place overrides are read.
QString overriddenValue(const char* variable, const QString& builtIn, bool developmentBuild);

// The platform's default game folder, before any override (platform_*.cpp).
QString defaultGameBaseDir();
