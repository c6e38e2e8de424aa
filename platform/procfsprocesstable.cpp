#include "procfsprocesstable.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <csignal>
#include <sys/types.h>
#include <unistd.h>

ProcFsProcessTable::ProcFsProcessTable(const QString &procRoot)
    : m_procRoot(procRoot)
{
}

QStringList ProcFsProcessTable::imageNames(const QString &exeTarget, const QByteArray &cmdline)
{
    QStringList names;
    if (!exeTarget.isEmpty()) {
        QString exe = exeTarget;
        // The kernel marks a replaced executable with " (deleted)".
        exe.remove(QStringLiteral(" (deleted)"));
        names << imageNameOf(exe);
    }
    const int nul = cmdline.indexOf('\0');
    const QString argv0 = QString::fromLocal8Bit(nul < 0 ? cmdline : cmdline.left(nul));
    if (!argv0.isEmpty())
        names << imageNameOf(argv0);
    return names;
}

QList<qint64> ProcFsProcessTable::find(const QString &imageName, bool ownOnly) const
{
    QList<qint64> pids;
    const QDir root(m_procRoot);
    const uint uid = static_cast<uint>(::getuid());
    const auto entries = root.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (!numeric || pid == ::getpid())
            continue;
        const QString dir = root.filePath(entry);
        if (ownOnly && QFileInfo(dir).ownerId() != uid)
            continue;
        QFile cmdlineFile(dir + QStringLiteral("/cmdline"));
        const QByteArray cmdline = cmdlineFile.open(QIODevice::ReadOnly) ? cmdlineFile.read(4096) : QByteArray();
        const QStringList names = imageNames(QFileInfo(dir + QStringLiteral("/exe")).symLinkTarget(), cmdline);
        for (const QString &name : names) {
            if (name.compare(imageName, Qt::CaseInsensitive) == 0) {
                pids << pid;
                break;
            }
        }
    }
    return pids;
}

bool ProcFsProcessTable::isRunning(const QString &imageName)
{
    return !find(imageName, false).isEmpty();
}

void ProcFsProcessTable::endAll(const QString &imageName)
{
    const auto pids = find(imageName, true);
    for (const qint64 pid : pids)
        ::kill(static_cast<pid_t>(pid), SIGKILL);
}
