#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include <memory>

class FileLock;
class QTimer;

// Keeps the runs that change one game folder apart: verifications and
// installations, of this launcher, another one or the operator's tool. The
// lock is a FileLock on a file in the folder, which the operating system lets
// go of when its holder ends however it ends: a lock file left by a crash,
// empty, holding garbage or naming some other live process blocks nobody. A
// later run waits for the holder to let go, polling, so the thread it lives
// on (the GUI's) keeps running, and gives up after waitLimitMs.
class GameFolderLock final : public QObject {
    Q_OBJECT
public:
    explicit GameFolderLock(const QString& gameDir, QObject* parent = nullptr);
    ~GameFolderLock() override; // releases

    // Exactly one of acquired() or gaveUp() follows: acquired() from inside
    // this call when the folder is free, otherwise after one waiting(), once
    // the holder has let go, or gaveUp() when it has not within the limit. A
    // folder where no lock file can be made at all is worked on unlocked.
    void acquire();
    // Lets the next run in. The folder goes again when this lock made it
    // and it is still empty.
    void release();

    // The lock file's path relative to the game folder; the verification
    // never sweeps or repairs it.
    static QString fileName();
    static bool isLockFile(const QString& relativePath);

    static constexpr int PollMs = 250;
    // Another play's verification, the tool's repair or an installation of
    // the base package hold the folder for minutes; ten minutes cover a
    // repair of hundreds of megabytes on a slow line. Beyond that the holder
    // is more likely stuck than busy, and the player is better told than left
    // waiting in front of a bar that does not move.
    static constexpr int DefaultWaitLimitMs = 10 * 60 * 1000;
    void setWaitLimitMs(int ms) { m_waitLimitMs = ms; }

signals:
    void waiting();
    void acquired();
    void gaveUp();

private:
    bool tryLock();
    void stopPolling();

    QString m_gameDir;
    std::unique_ptr<FileLock> m_file;
    QTimer* m_poll = nullptr;
    QElapsedTimer m_waited;
    int m_waitLimitMs = DefaultWaitLimitMs;
    bool m_madeFolder = false;
    bool m_held = false;
};
