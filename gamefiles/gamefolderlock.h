#pragma once

#include <QObject>
#include <QString>

#include <memory>

class QLockFile;
class QTimer;

// Keeps the runs that change one game folder apart: verifications and
// installations, of this launcher, another one or the operator's tool. A
// lock file in the folder names its holder; the lock of a holder that has
// died (a crash, a kill) is taken over. A later run waits for the holder to
// let go, polling, so the thread it lives on (the GUI's) keeps running.
class GameFolderLock final : public QObject {
    Q_OBJECT
public:
    explicit GameFolderLock(const QString& gameDir, QObject* parent = nullptr);
    ~GameFolderLock() override; // releases

    // acquired() follows exactly once: from inside this call when the folder
    // is free, otherwise after one waiting(), once the holder has let go. A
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

signals:
    void waiting();
    void acquired();

private:
    bool tryLock();

    QString m_gameDir;
    std::unique_ptr<QLockFile> m_file;
    QTimer* m_poll = nullptr;
    bool m_madeFolder = false;
    bool m_held = false;
};
