#pragma once

#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

// Stand-ins for the programs the launcher starts and looks for. The game and
// Discord are copies of /bin/sleep, so the process table sees them under
// their image names; the client and the presence helper are shell scripts
// that note what they were given in the state folder.
//
// "samp.exe" starts "gta_sa.exe" from its folder, as the game mode says:
// "now", "never", or "release" (once releaseGame() has been called).
class StandIns final {
public:
    explicit StandIns(const QString& stateDir);
    ~StandIns();

    bool writeGameFolder(const QString& dir, bool withClient = true, bool withHelper = true) const;
    bool setGameMode(const QString& mode) const;
    bool releaseGame() const;

    // A copy of /bin/sleep under that image name in its own folder, started as a child.
    qint64 startSleeper(const QString& imageName);
    // The client notes which of these were still alive when it started.
    bool setStalePids(const QList<qint64>& pids) const;

    bool clientStarted() const;
    QStringList clientArguments() const; // the count, then each argument
    QString clientFolder() const;
    QStringList staleAliveAtClientStart() const;
    bool helperStarted() const;
    QString helperFolder() const;

    void clearNotes() const;

private:
    QString note(const QString& name) const;

    QString m_state;
    std::vector<std::unique_ptr<QProcess>> m_sleepers;
};
