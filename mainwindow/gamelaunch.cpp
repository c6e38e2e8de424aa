/*
 * Carries a play press from the verification's verdict to its end. A good verdict queues the model
 * job on the pool, that job's watcher calls launchGame, and ClientStart's finished signal leads to
 * gameRunning or gameMissing. A failure at any step closes the dialog, brings the main window back
 * and shows an error box. All endings meet in finish, which sets m_ended; the later steps test
 * that flag first, because the player can close the dialog while a job is still under way.
 */
#include "mainwindow/gamelaunch.h"

#include "gamefiles/jobreports.h"
#include "gamefiles/modelcache.h"
#include "mainwindow/loadingdialog.h"
#include "mainwindow/styledmessage.h"
#include "net/transferengine.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFutureWatcher>
#include <QSystemTrayIcon>
#include <QWidget>
#include <QtConcurrent>

GameLaunch::GameLaunch(const PlaySettings& settings, std::shared_ptr<TransferEngine> engine, LoadingDialog* dialog,
    QWidget* mainWindow, QSystemTrayIcon* trayIcon, QObject* parent)
    : QObject(parent)
    , m_settings(settings)
    , m_engine(std::move(engine))
    , m_dialog(dialog)
    , m_mainWindow(mainWindow)
    , m_trayIcon(trayIcon)
    , m_reports(std::make_shared<JobReports>(this, dialog))
{
    // A model download must not keep a closing launcher alive.
    connect(qApp, &QCoreApplication::aboutToQuit, this, [this] { m_reports->requestStop(); });
    // The dialog is optional, here and wherever m_dialog is used.
    if (dialog)
        connect(dialog, &LoadingDialog::closedByPlayer, this, &GameLaunch::cancel);
}

GameLaunch::~GameLaunch()
{
    // The model job shares m_reports and can outlive this object, so the reports must let go of
    // this object and the dialog first.
    m_reports->detach();
}

int GameLaunch::verificationProgress(int current, int total)
{
    // Both divisions round down: 10 of 30 gives 33 percent and then 9, while 1 of 30 gives 3
    // percent and still 0. A total of 0 gives 0 instead of dividing by it.
    const int percent = total > 0 ? current * 100 / total : 0;
    return percent * 30 / 100;
}

QString GameLaunch::verificationFailedText(VerificationFailure failure, LocalFault fault)
{
    switch (failure) {
    case VerificationFailure::NoAnswer:
        return QStringLiteral("No se pudo contactar con el servidor de Vendramoria para verificar los archivos del "
                              "juego. Si tu conexión a Internet funciona, el servidor no está disponible: inténtalo "
                              "de nuevo más tarde.");
    case VerificationFailure::ServerFiles:
        return QStringLiteral("El servidor de Vendramoria envió archivos del juego que no se pueden usar. No es un "
                              "problema de tu equipo: inténtalo de nuevo más tarde y, si sigue ocurriendo, avisa al "
                              "equipo de Vendramoria.");
    case VerificationFailure::LocalFiles:
        // A local fault that came without a reason is told as a failed write.
        return localFaultText(fault == LocalFault::None ? LocalFault::WriteFailed : fault);
    case VerificationFailure::None:
    case VerificationFailure::Other:
        break;
    }
    return QStringLiteral("No se pudieron verificar los archivos del juego. Inténtalo de nuevo más tarde.");
}

void GameLaunch::onFileChecked(int current, int total)
{
    if (!m_dialog)
        return;
    // Only the first file checked after a wait changes the text back; later calls just move the
    // bar.
    if (m_waitingForFolder) {
        m_waitingForFolder = false;
        m_dialog->setEstado(QStringLiteral("Verificando archivos..."));
    }
    m_dialog->setProgress(verificationProgress(current, total));
}

void GameLaunch::onWaitingForFolder()
{
    m_waitingForFolder = true;
    if (m_dialog)
        m_dialog->setEstado(QStringLiteral("Esperando a otra verificación en curso..."));
}

void GameLaunch::onFolderBusy()
{
    // Shows nothing yet: the failed verdict that follows reads the flag to choose its text.
    m_folderBusy = true;
}

void GameLaunch::onVerificationFinished(bool ok, VerificationFailure failure, LocalFault fault)
{
    // A verdict that arrives after the player cancelled must not start the game.
    if (m_ended)
        return;
    if (!ok) {
        qWarning() << "[ERROR] No se pudieron verificar los archivos del juego";
        closeDialog();
        if (m_mainWindow)
            m_mainWindow->show();
        // A busy folder outranks the failure and fault passed in.
        const QString text = m_folderBusy
            ? QStringLiteral("Otra verificación o instalación del juego sigue usando la carpeta del juego. Espera "
                             "a que termine e inténtalo de nuevo.")
            : verificationFailedText(failure, fault);
        showStyledMessage(m_mainWindow, QStringLiteral("Error"), text, QMessageBox::Critical);
        finish();
        return;
    }

    // Connected before the future is set, so that even a job that ends at once is noticed. The job
    // returns nothing, so the launch goes on however the download went.
    auto* watcher = new QFutureWatcher<void>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher] { launchGame(watcher); });
    watcher->setFuture(
        QtConcurrent::run(&fetchModelCache, m_engine, m_settings.modelCache, m_settings.gameDir, m_reports));
}

void GameLaunch::launchGame(QFutureWatcher<void>* watcher)
{
    // Comes before the m_ended test so that a cancelled run frees its watcher too; deleteLater,
    // because the watcher's own signal is being handled.
    watcher->deleteLater();
    if (m_ended)
        return;

    auto* start = new ClientStart(m_settings, this);
    if (!start->begin()) {
        // The player gets the window back, or nothing but the tray icon would remain.
        closeDialog();
        if (m_mainWindow)
            m_mainWindow->show();
        showStyledMessage(
            m_mainWindow, QStringLiteral("Error"), QStringLiteral("No se encontró samp.exe"), QMessageBox::Critical);
        finish();
        return;
    }

    if (m_dialog) {
        m_dialog->setTitulo(QStringLiteral("Entrando al servidor..."));
        m_dialog->setEstado(QStringLiteral("Lanzando cliente de SAMP..."));
        m_dialog->setProgress(100);
    }
    QCoreApplication::processEvents();

    connect(start, &ClientStart::finished, this, &GameLaunch::onClientStartFinished);
    start->launch();
}

void GameLaunch::onClientStartFinished(ClientStart::Outcome outcome)
{
    if (m_ended)
        return;
    if (outcome == ClientStart::Outcome::GameRunning)
        gameRunning();
    else
        gameMissing();
}

void GameLaunch::gameRunning()
{
    closeDialog();
    if (m_mainWindow)
        m_mainWindow->hide();
    if (m_trayIcon) {
        m_trayIcon->showMessage(QStringLiteral("Vendramoria Launcher"),
            QStringLiteral("Vendramoria launcher corre en segundo plano. Haz clic derecho para el menú de opciones."),
            QSystemTrayIcon::Information, 5000);
    }
    finish();
}

void GameLaunch::gameMissing()
{
    closeDialog();
    if (m_mainWindow)
        m_mainWindow->show();
    showStyledMessage(
        m_mainWindow, QStringLiteral("Error"), QStringLiteral("No se pudo ejecutar GTA:SA"), QMessageBox::Critical);
    finish();
}

// Leaves closeDialog out, as the dialog's closing is what leads here.
void GameLaunch::cancel()
{
    if (m_ended)
        return;
    // The owner drops the verification with the run (its transfers are
    // cancelled); the model job is asked to stop.
    qDebug() << "[INFO] Juego cancelado: se cerró la ventana de carga";
    m_reports->requestStop();
    if (m_mainWindow)
        m_mainWindow->show();
    finish();
}

// The disconnect has to precede close(): a closedByPlayer raised by it would run cancel and end
// the run before the caller has shown its message.
void GameLaunch::closeDialog()
{
    if (!m_dialog)
        return;
    // Not the player's close.
    disconnect(m_dialog, &LoadingDialog::closedByPlayer, this, &GameLaunch::cancel);
    m_dialog->close();
}

void GameLaunch::finish()
{
    if (m_ended)
        return;
    // Set before the signal, so that a slot which leads back here finds the run over and ended is
    // not emitted twice.
    m_ended = true;
    emit ended();
}
