#include "app/startup.h"

#include "app/installationroad.h"
#include "app/logfile.h"
#include "app/singleinstance.h"
#include "gamefiles/downloaddialog.h"
#include "gamefiles/rememberedmanifest.h"
#include "mainwindow/mainwindow.h"
#include "mainwindow/releasenotes.h"
#include "net/serverchoice.h"
#include "platform/builtinvalues.h"
#include "platform/devtrust.h"
#include "platform/gamelayout.h"
#include "selfupdate/selfupdate.h"
#include "trust/trustedkeys.h"

#include <QApplication>
#include <QDebug>
#include <QFile>
#include <QSslConfiguration>

StartRoad chooseStartRoad(const QString& gameBaseDir)
{
    return QFile::exists(gameBaseDir + QLatin1Char('/') + GameLayout::gameImage()) ? StartRoad::Normal
                                                                                   : StartRoad::Installation;
}

ReleaseNotesRequest releaseNotesRequest(const QStringList& arguments)
{
    ReleaseNotesRequest request;
    const int marker = arguments.indexOf(QStringLiteral("--showChangelog"));
    if (marker >= 0 && marker + 2 < arguments.size()) {
        request.show = true;
        request.url = arguments.at(marker + 1);
        request.date = arguments.at(marker + 2);
    }
    return request;
}

void useUpdateServerMirrors()
{
    // The mirrors of the newest signed manifest accepted, checked again as it is read.
    const RememberedManifest remembered(ApplicationDataDir(), TrustedSigningKeys());
    auto servers = std::make_shared<ServerChoice>(
        UpdateServerBaseUrl(), UpdateServerMirrors(), remembered.newest().manifest.mirrors);
    const QStringList mirrors = servers->mirrors();
    if (!mirrors.isEmpty())
        qDebug() << "[INFO] Espejos del servidor de actualizaciones:" << mirrors.join(QLatin1Char(' '));
    ServerChoice::setForProcess(std::move(servers));
}

namespace {

void requireTls12OrLater()
{
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setProtocol(QSsl::TlsV1_2OrLater);
    QSslConfiguration::setDefaultConfiguration(config);
}

int runInstallationRoad()
{
    qDebug() << "[INSTALL] GTA SA no encontrado. Iniciando instalador...";
    DownloadDialog dialog;
    InstallationRoad road(&dialog, [] { return std::make_unique<MainWindow>(); });
    road.start();
    return QApplication::exec();
}

int runNormalRoad()
{
    const ReleaseNotesRequest notes = releaseNotesRequest(QCoreApplication::arguments());
    if (notes.show)
        showUpdatedReleaseNotes(notes.url, notes.date);
    MainWindow window;
    window.show();
    return QApplication::exec();
}

} // namespace

int runLauncher()
{
    QGuiApplication::setQuitOnLastWindowClosed(false);
    QCoreApplication::setApplicationName(QStringLiteral("Vendramoria"));
    installMessageLog();

    SingleInstance instance(QStringLiteral("com.Vendramoria.launcher"));
    if (!instance.claim()) {
        qDebug() << "[INFO] Ya hay una instancia del launcher ejecutándose.";
        return 0;
    }
    // Only the launcher that holds the instance writes the log file.
    openMessageLogFile(ApplicationDataDir());

    applyDevelopmentTrust();
    useUpdateServerMirrors();
    // A launcher the replacement script has just started does not look again:
    // a published release whose built-in version is behind the manifest's
    // would otherwise be installed over and over.
    if (QCoreApplication::arguments().contains(QStringLiteral("--showChangelog"))) {
        // Still the one to confirm the swap: the release is installed only
        // once this executable is found to be it.
        settleLauncherUpdate(SelfUpdateSettings::forRunningLauncher());
        qDebug() << "[UPDATER] no update check: started after an update";
    } else if (!checkForLauncherUpdate(nullptr))
        return 0;
    requireTls12OrLater();

    if (chooseStartRoad(GameBaseDir()) == StartRoad::Installation)
        return runInstallationRoad();
    return runNormalRoad();
}
