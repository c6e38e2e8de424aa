#include "mainwindow/clientstart.h"

#include "platform/gamelayout.h"
#include "platform/processtable.h"

#include <QFileInfo>
#include <QFutureWatcher>
#include <QProcess>
#include <QTimer>
#include <QtConcurrent>

namespace {
const QString DiscordImage = QStringLiteral("Discord.exe");
} // namespace

ClientStart::ClientStart(const PlaySettings& settings, QObject* parent)
    : QObject(parent)
    , m_settings(settings)
{
}

void ClientStart::stopGameProcesses(ProcessTable& table)
{
    table.endAll(GameLayout::gameImage());
    table.endAll(GameLayout::clientImage());
}

bool ClientStart::begin()
{
    const std::shared_ptr<ProcessTable> table = m_settings.processTable;
    m_stopJob = QtConcurrent::run([table] { stopGameProcesses(*table); });
    return QFileInfo::exists(m_settings.gameDir + QLatin1Char('/') + GameLayout::clientImage());
}

void ClientStart::launch()
{
    // The client starts only once the stale processes are gone, so that the
    // stop job can never end the game this launch starts.
    auto* stopWatcher = new QFutureWatcher<void>(this);
    connect(stopWatcher, &QFutureWatcherBase::finished, this, [this, stopWatcher] {
        stopWatcher->deleteLater();
        startClient();
    });
    stopWatcher->setFuture(m_stopJob);
}

void ClientStart::startClient()
{
    const QString client = m_settings.gameDir + QLatin1Char('/') + GameLayout::clientImage();
    // A failed start shows up as a game that never appears.
    QProcess::startDetached(client, { m_settings.serverArgument, QString() }, m_settings.gameDir);
    m_queries = 0;
    lookForGame();
}

void ClientStart::lookForGame()
{
    ++m_queries;
    if (m_settings.processTable->isRunning(GameLayout::gameImage())) {
        gameRunning();
        return;
    }
    if (m_queries >= m_settings.gameQueries) {
        emit finished(Outcome::GameMissing);
        return;
    }
    // The pause runs in the event loop, so the dialog stays painted meanwhile.
    QTimer::singleShot(m_settings.queryPauseMs, this, &ClientStart::lookForGame);
}

void ClientStart::gameRunning()
{
    const QString helper = m_settings.gameDir + QLatin1Char('/') + GameLayout::presenceImage();
    if (m_settings.processTable->isRunning(DiscordImage) && QFileInfo::exists(helper))
        QProcess::startDetached(helper, {});
    emit finished(Outcome::GameRunning);
}
