#include "gamefiles/gamefolderlock.h"

#include "gamefiles/pathguard.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QLockFile>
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
    // QLockFile takes over a dead holder's lock through a second lock file beside it.
    const QString key = PathGuard::comparisonKey(relativePath);
    const QString lock = PathGuard::comparisonKey(fileName());
    return key == lock || key == lock + QStringLiteral(".rmlock");
}

void GameFolderLock::acquire()
{
    if (!QFileInfo::exists(m_gameDir))
        m_madeFolder = QDir().mkpath(m_gameDir);
    m_file.reset(new QLockFile(m_gameDir + QLatin1Char('/') + fileName()));
    // Held as long as its holder lives, however long a repair takes.
    m_file->setStaleLockTime(0);
    if (tryLock()) {
        emit acquired();
        return;
    }
    qDebug() << "[INFO] Otra verificación o instalación usa la carpeta, esperando a que termine:" << m_gameDir;
    m_poll = new QTimer(this);
    connect(m_poll, &QTimer::timeout, this, [this] {
        if (!tryLock())
            return;
        m_poll->stop();
        m_poll->deleteLater();
        m_poll = nullptr;
        emit acquired();
    });
    m_poll->start(PollMs);
    emit waiting();
}

// False only while another holder has it.
bool GameFolderLock::tryLock()
{
    if (m_file->tryLock(0)) {
        m_held = true;
        return true;
    }
    if (m_file->error() == QLockFile::LockFailedError)
        return false;
    qWarning() << "[ERROR] No se pudo crear el bloqueo de la carpeta:" << m_gameDir + QLatin1Char('/') + fileName();
    return true;
}

void GameFolderLock::release()
{
    if (m_poll) {
        m_poll->stop();
        m_poll->deleteLater();
        m_poll = nullptr;
    }
    if (m_held) {
        m_file->unlock();
        m_held = false;
        if (m_madeFolder)
            QDir().rmdir(m_gameDir);
    }
    m_file.reset();
    m_madeFolder = false;
}
