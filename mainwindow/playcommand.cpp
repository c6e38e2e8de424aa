#include "mainwindow/mainwindow.h"
#include "ui_mainwindow.h"

#include "gamefiles/updater.h"
#include "mainwindow/gamelaunch.h"
#include "mainwindow/loadingdialog.h"
#include "mainwindow/styledmessage.h"
#include "net/transferengine.h"
#include "platform/gamelayout.h"
#include "platform/processtable.h"
#include "platform/sampsettings.h"

#include <QCoreApplication>
#include <QDir>
#include <QRegularExpression>
#include <QSystemTrayIcon>

void MainWindow::setPlaySettings(const PlaySettings& settings)
{
    playSettings = settings;
}

// The play command: name check, the game path and name for the SA-MP client,
// then verification of the game folder; GameLaunch takes over from there.
void MainWindow::on_btnPlay_clicked()
{
    auto* tray = findChild<QSystemTrayIcon*>(QStringLiteral("trayIcon"));

    const QString name = ui->txtUsuario->text().trimmed();
    if (name.isEmpty()) {
        showStyledMessage(this, QStringLiteral("Información"), QStringLiteral("No ingresaste un Nombre_Apellido."),
            QMessageBox::Information);
        return;
    }
    static const QRegularExpression namePattern(QStringLiteral("^[A-Z][a-zA-Z]*(_[A-Z][a-zA-Z]*)$"));
    if (!namePattern.match(name).hasMatch()) {
        showStyledMessage(this, QStringLiteral("Error"),
            QStringLiteral("El nombre debe tener formato: Nombre_Apellido.\n\nEjemplo: Juan_Perez"),
            QMessageBox::Critical);
        return;
    }

    PlaySettings settings = playSettings;
    settings.processTable = processTables();

    // The client takes the game's path and the player's name from its settings.
    {
        const std::unique_ptr<QSettings> samp = openSampSettings(settings.sampSettings);
        samp->setValue(QStringLiteral("gta_sa_exe"),
            QDir::toNativeSeparators(settings.gameDir + QLatin1Char('/') + GameLayout::gameImage()));
        samp->setValue(QStringLiteral("PlayerName"), name);
    }

    // One transfer engine for the whole play: the verification's downloads,
    // its block repairs and the model cache share its connections and its
    // limit on parallel transfers.
    const auto engine = std::make_shared<TransferEngine>();
    auto* updater = new Updater(settings.updater, engine, this);
    auto* dialog = new LoadingDialog(this);
    hide();
    dialog->setTitulo(QStringLiteral("Conectando con Vendramoria Roleplay..."));
    dialog->setEstado(QStringLiteral("Verificando archivos..."));
    dialog->setIcono(QStringLiteral(":/logolarge.png"));
    dialog->setProgress(0);
    dialog->show();
    QCoreApplication::processEvents();

    auto* launch = new GameLaunch(settings, engine, dialog, this, tray, this);
    connect(updater, &Updater::fileChecked, launch,
        [launch](int current, int total, const QString&) { launch->onFileChecked(current, total); });
    connect(updater, &Updater::waitingForFolder, launch, &GameLaunch::onWaitingForFolder);
    connect(updater, &Updater::folderBusy, launch, &GameLaunch::onFolderBusy);
    connect(updater, &Updater::verificationFinished, launch, [updater, launch](bool ok) {
        const VerificationResult& result = updater->lastVerification();
        launch->onVerificationFinished(ok, result.failure, result.localFault);
    });
    // The run's objects go with it, whatever its outcome; the updater's
    // transfers still under way (a play the player cancelled) with it.
    connect(launch, &GameLaunch::ended, this, [updater, dialog, launch] {
        updater->deleteLater();
        dialog->deleteLater();
        launch->deleteLater();
    });

    updater->verifyFiles(settings.gameDir, settings.manifestUrl);
}
