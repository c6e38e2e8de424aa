/*
 * Answers process queries by walking the numbered folders under the proc root. find() collects the
 * ids whose executable link or argv[0] matches; isRunning() asks it about the processes of all
 * users, endAll() only about the caller's own. endAll() then kills them and polls isAlive() until
 * they are gone or its time is up.
 */
#include "platform/procfsprocesstable.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <csignal>
#include <sys/types.h>
#include <unistd.h>

ProcFsProcessTable::ProcFsProcessTable(const QString& procRoot)
    : m_procRoot(procRoot)
{
}

QStringList ProcFsProcessTable::imageNames(const QString& exeTarget, const QByteArray& cmdline)
{
    QStringList names;
    if (!exeTarget.isEmpty()) {
        QString exe = exeTarget;
        // The kernel marks a replaced executable with " (deleted)".
        exe.remove(QStringLiteral(" (deleted)"));
        names << imageNameOf(exe);
    }
    // Arguments in cmdline are separated by NUL, so the first piece is argv[0]. It is empty for
    // kernel threads, which then add no name here.
    const int nul = cmdline.indexOf('\0');
    const QString argv0 = QString::fromLocal8Bit(nul < 0 ? cmdline : cmdline.left(nul));
    if (!argv0.isEmpty())
        names << imageNameOf(argv0);
    return names;
}

QList<qint64> ProcFsProcessTable::find(const QString& imageName, bool ownOnly) const
{
    QList<qint64> pids;
    const QDir root(m_procRoot);
    const uint uid = static_cast<uint>(::getuid());
    const auto entries = root.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        // Skips entries that are not process ids, and this process itself, so endAll() cannot kill
        // its caller.
        if (!numeric || pid == ::getpid())
            continue;
        const QString dir = root.filePath(entry);
        // The owner of a process's folder stands for the user it runs as.
        if (ownOnly && QFileInfo(dir).ownerId() != uid)
            continue;
        QFile cmdlineFile(dir + QStringLiteral("/cmdline"));
        const QByteArray cmdline = cmdlineFile.open(QIODevice::ReadOnly) ? cmdlineFile.read(4096) : QByteArray();
        // The link of another user's process may be unreadable; its target is then empty and
        // argv[0] alone decides.
        const QStringList names = imageNames(QFileInfo(dir + QStringLiteral("/exe")).symLinkTarget(), cmdline);
        for (const QString& name : names) {
            if (name.compare(imageName, Qt::CaseInsensitive) == 0) {
                pids << pid;
                // Both names often match; stopping at the first keeps each id in the list once.
                break;
            }
        }
    }
    return pids;
}

bool ProcFsProcessTable::isRunning(const QString& imageName)
{
    return !find(imageName, false).isEmpty();
}

void ProcFsProcessTable::endAll(const QString& imageName)
{
    const auto pids = find(imageName, true);
    for (const qint64 pid : pids)
        ::kill(static_cast<pid_t>(pid), SIGKILL);
    // Like "taskkill", return once they are gone, so that a query right after
    // does not see a dying process. A zombie waiting for its parent counts as gone.
    QElapsedTimer clock;
    // One clock for the whole list: the wait is about 5 s in total, not per process.
    clock.start();
    for (const qint64 pid : pids) {
        while (isAlive(pid) && clock.elapsed() < 5000)
            QThread::msleep(5);
    }
}

bool ProcFsProcessTable::isAlive(qint64 pid) const
{
    QFile stat(m_procRoot + QLatin1Char('/') + QString::number(pid) + QStringLiteral("/stat"));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    // "pid (comm) S ...": the state follows the last ')'.
    const QByteArray line = stat.readLine();
    // The name may itself contain parentheses: in "42 (a) b) S 1" the last ')' is at 8 and the
    // state at 10.
    const int close = line.lastIndexOf(')');
    return close >= 0 && line.size() > close + 2 && line.at(close + 2) != 'Z' && line.at(close + 2) != 'X';
}
