#include "gamelaunch.h"

#include "jobreports.h"
#include "loadingdialog.h"
#include "modelcache.h"
#include "processtable.h"
#include "styledmessage.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>
#include <QtConcurrent>

namespace {
const QString GameImage = QStringLiteral("gta_sa.exe");
const QString ClientImage = QStringLiteral("samp.exe");
const QString DiscordImage = QStringLiteral("Discord.exe");
} // namespace

GameLaunch::GameLaunch(const PlaySettings& settings, LoadingDialog* dialog, QWidget* mainWindow,
    QSystemTrayIcon* trayIcon, QObject* parent)
    : QObject(parent)
    , m_settings(settings)
    , m_dialog(dialog)
    , m_mainWindow(mainWindow)
    , m_trayIcon(trayIcon)
    , m_reports(std::make_shared<JobReports>(this, dialog))
{
    // A model download must not keep a closing launcher alive.
    connect(qApp, &QCoreApplication::aboutToQuit, this, [this] { m_reports->requestStop(); });
}

GameLaunch::~GameLaunch()
{
    m_reports->detach();
}

int GameLaunch::verificationProgress(int current, int total)
{
    const int percent = total > 0 ? current * 100 / total : 0;
    return percent * 30 / 100;
}

void GameLaunch::onVerificationFinished(bool ok)
{
    if (!ok) {
        qWarning() << "[ERROR] No se pudieron verificar los archivos del juego";
        closeDialog();
        if (m_mainWindow)
            m_mainWindow->show();
        showStyledMessage(m_mainWindow, QStringLiteral("Error"),
            QStringLiteral("No se pudieron verificar los archivos del juego. Revisa tu conexión e "
                           "inténtalo de nuevo."),
            QMessageBox::Critical);
        finish();
        return;
    }

    auto* watcher = new QFutureWatcher<void>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher] { launchGame(watcher); });
    watcher->setFuture(QtConcurrent::run(&fetchModelCache, m_settings.modelCache, m_settings.gameDir, m_reports));
}

void GameLaunch::stopGameProcesses(ProcessTable& table)
{
    table.endAll(GameImage);
    table.endAll(ClientImage);
}

void GameLaunch::launchGame(QFutureWatcher<void>* watcher)
{
    watcher->deleteLater();

    const std::shared_ptr<ProcessTable> table = m_settings.processTable;
    const QFuture<void> stopJob = QtConcurrent::run([table] { stopGameProcesses(*table); });

    if (!QFileInfo::exists(m_settings.gameDir + QLatin1Char('/') + ClientImage)) {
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

    // The client starts only once the stale processes are gone, so that the
    // stop job can never end the game this launch starts.
    auto* stopWatcher = new QFutureWatcher<void>(this);
    connect(stopWatcher, &QFutureWatcherBase::finished, this, [this, stopWatcher] {
        stopWatcher->deleteLater();
        startClient();
    });
    stopWatcher->setFuture(stopJob);
}

void GameLaunch::startClient()
{
    const QString client = m_settings.gameDir + QLatin1Char('/') + ClientImage;
    // A failed start shows up as a game that never appears.
    QProcess::startDetached(client, { m_settings.serverArgument, QString() }, m_settings.gameDir);
    m_queries = 0;
    lookForGame();
}

void GameLaunch::lookForGame()
{
    ++m_queries;
    if (m_settings.processTable->isRunning(GameImage)) {
        gameRunning();
        return;
    }
    if (m_queries >= m_settings.gameQueries) {
        gameMissing();
        return;
    }
    // The pause runs in the event loop, so the dialog stays painted meanwhile.
    QTimer::singleShot(m_settings.queryPauseMs, this, &GameLaunch::lookForGame);
}

void GameLaunch::gameRunning()
{
    const QString helper = m_settings.gameDir + QStringLiteral("/VendraPresence.exe");
    if (m_settings.processTable->isRunning(DiscordImage) && QFileInfo::exists(helper))
        QProcess::startDetached(helper, {});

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

void GameLaunch::closeDialog()
{
    if (m_dialog)
        m_dialog->close();
}

void GameLaunch::finish()
{
    if (m_ended)
        return;
    m_ended = true;
    emit ended();
}
