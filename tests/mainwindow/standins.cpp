/*
 * Fakes external programs with shell scripts and copies of /bin/sleep, exchanging small note files
 * with them through one state folder. The mode and stale pid notes are read once by the client
 * script, so they have to be written before it starts; the go note may come later, as a waiting
 * client polls for it. The scripts write their own notes back, and the getters return false or an
 * empty result until those exist. Sleepers are child processes that live no longer than this
 * object.
 */
#include "tests/mainwindow/standins.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

bool writeExecutable(const QString& path, const QByteArray& text)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size())
        return false;
    // Closing flushes the text and ends write access, since Linux refuses to execute a file that
    // is still open for writing.
    file.close();
    return file.setPermissions(file.permissions() | QFileDevice::ExeOwner);
}

QByteArray quoted(const QString& path)
{
    return "'" + path.toUtf8() + "'";
}

} // namespace

StandIns::StandIns(const QString& stateDir)
    : m_state(stateDir)
{
    QDir().mkpath(m_state);
}

StandIns::~StandIns()
{
    // Waiting after the kill reaps each child before its QProcess is destroyed, for at most five
    // seconds apiece.
    for (const auto& sleeper : m_sleepers) {
        sleeper->kill();
        sleeper->waitForFinished(5000);
    }
}

bool StandIns::writeGameFolder(const QString& dir, bool withClient, bool withHelper) const
{
    const QByteArray state = quoted(m_state);
    // The start note is touched after the arguments, folder and stale pids are written, so once it
    // exists those are complete. A stale pid counts as alive if its stat line is non-empty and
    // doesn't show state Z. In release mode 3000 sleeps of 0.02 s give about 60 seconds, after
    // which the game starts even without the go note. A missing or other mode starts it at once,
    // and exec makes the client's own process become the game.
    const QByteArray client = "#!/bin/sh\n"
                              "state="
        + state
        + "\n"
          "printf '%s\\n' \"$#\" \"$@\" > \"$state/client-args\"\n"
          "pwd > \"$state/client-folder\"\n"
          "for pid in $(cat \"$state/stale-pids\" 2>/dev/null); do\n"
          "  stat=$(cat /proc/$pid/stat 2>/dev/null)\n"
          "  case \"$stat\" in ''|*') Z '*) ;; *) echo $pid >> \"$state/stale-alive\" ;; esac\n"
          "done\n"
          "touch \"$state/client-started\"\n"
          "case \"$(cat \"$state/game-mode\" 2>/dev/null)\" in\n"
          "  never) exit 0 ;;\n"
          "  release) n=0; while [ ! -e \"$state/go\" ] && [ $n -lt 3000 ]; do sleep 0.02; n=$((n+1)); done ;;\n"
          "esac\n"
          "exec \"$(dirname \"$0\")/gta_sa.exe\" 300\n";
    // Written aside and renamed, so the note never exists half-written.
    const QByteArray helper = "#!/bin/sh\npwd > " + state + "/helper-folder.part && mv " + state
        + "/helper-folder.part " + state + "/helper-folder\n";

    QDir().mkpath(dir);
    if (withClient && !writeExecutable(dir + QStringLiteral("/samp.exe"), client))
        return false;
    if (withHelper && !writeExecutable(dir + QStringLiteral("/VendraPresence.exe"), helper))
        return false;
    const QString game = dir + QStringLiteral("/gta_sa.exe");
    // QFile::copy() doesn't overwrite, so a second call for the same folder would fail without
    // this.
    QFile::remove(game);
    return QFile::copy(QStringLiteral("/bin/sleep"), game);
}

bool StandIns::setGameMode(const QString& mode) const
{
    QFile file(note(QStringLiteral("game-mode")));
    return file.open(QIODevice::WriteOnly) && file.write(mode.toUtf8()) > 0;
}

bool StandIns::releaseGame() const
{
    QFile file(note(QStringLiteral("go")));
    // Opening for writing creates the file, and its existence is all the client checks.
    return file.open(QIODevice::WriteOnly);
}

qint64 StandIns::startSleeper(const QString& imageName)
{
    // Numbered folders let two sleepers share an image name: the first goes to sleepers/0, the
    // second to sleepers/1.
    const QString dir = m_state + QStringLiteral("/sleepers/") + QString::number(m_sleepers.size());
    QDir().mkpath(dir);
    const QString program = dir + QLatin1Char('/') + imageName;
    if (!QFile::copy(QStringLiteral("/bin/sleep"), program))
        return -1;
    auto process = std::make_unique<QProcess>();
    process->start(program, { QStringLiteral("300") });
    if (!process->waitForStarted(10000))
        return -1;
    const qint64 pid = process->processId();
    m_sleepers.push_back(std::move(process));
    return pid;
}

bool StandIns::setStalePids(const QList<qint64>& pids) const
{
    QByteArray text;
    for (const qint64 pid : pids)
        text += QByteArray::number(pid) + '\n';
    QFile file(note(QStringLiteral("stale-pids")));
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
}

bool StandIns::clientStarted() const
{
    return QFile::exists(note(QStringLiteral("client-started")));
}

QStringList StandIns::clientArguments() const
{
    QFile file(note(QStringLiteral("client-args")));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    // Only the piece after the final newline goes, so an empty last argument survives: "1\n\n"
    // gives "1" and "".
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

QString StandIns::clientFolder() const
{
    QFile file(note(QStringLiteral("client-folder")));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).trimmed() : QString();
}

QStringList StandIns::staleAliveAtClientStart() const
{
    QFile file(note(QStringLiteral("stale-alive")));
    // An empty list can also mean that the client hasn't run yet; clientStarted() tells the two
    // apart.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

bool StandIns::helperStarted() const
{
    return QFile::exists(note(QStringLiteral("helper-folder")));
}

QString StandIns::helperFolder() const
{
    QFile file(note(QStringLiteral("helper-folder")));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).trimmed() : QString();
}

void StandIns::clearNotes() const
{
    // A leftover go note would release the next game at once, and the client appends to
    // stale-alive, so old pids would mix with new ones.
    for (const char* name : { "game-mode", "go", "stale-pids", "client-args", "client-folder", "stale-alive",
             "client-started", "helper-folder" })
        QFile::remove(note(QLatin1String(name)));
}

QString StandIns::note(const QString& name) const
{
    return m_state + QLatin1Char('/') + name;
}
