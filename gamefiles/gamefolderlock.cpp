/*
 * Holds a lock file inside a folder for as long as a run works on it, and retries from a timer
 * instead of blocking when another holder has it. acquire() tries once, then polls until the lock
 * is had or the wait limit passes. release() ends the polling as well as the lock, so it fits any
 * state, and the destructor relies on that.
 */
#include "gamefiles/gamefolderlock.h"

#include "gamefiles/pathguard.h"
#include "platform/filelock.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QTimer>

GameFolderLock::GameFolderLock(const QString& gameDir, QObject* parent)
    : QObject(parent)
    , m_gameDir(gameDir)
{
}

GameFolderLock::~GameFolderLock()
{
    release();
}

QString GameFolderLock::fileName()
{
    return QStringLiteral(".vendramoria.lock");
}

bool GameFolderLock::isLockFile(const QString& relativePath)
{
    return PathGuard::comparisonKey(relativePath) == PathGuard::comparisonKey(fileName());
}

void GameFolderLock::acquire()
{
    if (!QFileInfo::exists(m_gameDir))
        m_madeFolder = QDir().mkpath(m_gameDir);
    m_file.reset(new FileLock(m_gameDir + QLatin1Char('/') + fileName()));
    if (tryLock()) {
        emit acquired();
        return;
    }
    qDebug() << "[INFO] Otra verificación o instalación usa la carpeta, esperando a que termine:" << m_gameDir;
    m_waited.start();
    m_poll = new QTimer(this);
    connect(m_poll, &QTimer::timeout, this, [this] {
        if (tryLock()) {
            stopPolling();
            emit acquired();
        } else if (m_waited.elapsed() >= m_waitLimitMs) {
            stopPolling();
            qWarning().noquote() << QStringLiteral("[ERROR] La carpeta del juego sigue en uso por otra verificación o "
                                                   "instalación después de %1 s: \"%2\"")
                                        .arg(m_waitLimitMs / 1000)
                                        .arg(m_file->path());
            emit gaveUp();
        }
    });
    m_poll->start(PollMs);
    emit waiting();
}

// False only while another holder has it.
bool GameFolderLock::tryLock()
{
    QString error;
    switch (m_file->tryLock(&error)) {
    case FileLock::Result::Locked:
        m_held = true;
        return true;
    case FileLock::Result::Busy:
        return false;
    case FileLock::Result::Failed:
        break;
    }
    // Going on without a lock counts as success here, but m_held stays false, so release() then
    // neither unlocks nor removes the folder.
    qWarning().noquote()
        << QStringLiteral("[ERROR] No se pudo crear el bloqueo de la carpeta: \"%1\": %2").arg(m_file->path(), error);
    return true;
}

void GameFolderLock::stopPolling()
{
    if (!m_poll)
        return;
    m_poll->stop();
    // Not deleted at once: the call may come from this timer's own timeout handler.
    m_poll->deleteLater();
    m_poll = nullptr;
}

void GameFolderLock::release()
{
    stopPolling();
    if (m_held) {
        m_file->unlock();
        m_held = false;
        // rmdir() removes only an empty folder, so whatever the run put there stays.
        if (m_madeFolder)
            QDir().rmdir(m_gameDir);
    }
    m_file.reset();
    m_madeFolder = false;
}
