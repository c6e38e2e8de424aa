/*
 * Gathers the launcher's built-in values into one PlaySettings; gameQueries and queryPauseMs keep
 * the defaults from the struct.
 */
#include "mainwindow/playsettings.h"

#include "gamefiles/filemanifest.h"
#include "platform/builtinvalues.h"
#include "platform/gamelayout.h"
#include "platform/processtable.h"

PlaySettings PlaySettings::builtIn()
{
    PlaySettings settings;
    settings.gameDir = GameBaseDir();
    settings.manifestUrl = FileManifest::urlUnder(UpdateServerBaseUrl());
    settings.updater = UpdaterSettings::builtIn();
    settings.serverArgument = GameServerHost() + QLatin1Char(':') + QString::number(GameLayout::ServerPort);
    settings.sampSettings = SampSettingsLocation();
    settings.modelCache = ModelCacheSettings::builtIn();
    // on_btnPlay_clicked() replaces this table in its own copy with one from the window's factory.
    settings.processTable = ProcessTable::system();
    return settings;
}
