#include "gamefiles/backupsweep.h"

#include "gamefiles/gamefolderlock.h"
#include "gamefiles/pathguard.h"
#include "gamefiles/unpackstaging.h"
#include "net/filesink.h"
#include "net/temporaryname.h"
#include "platform/filereplace.h"
#include "platform/gamelayout.h"

#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>

namespace {

constexpr int MaxBackupNumber = 10000;

// Moves a file to its own path under Backup. Nothing there is ever
// replaced: a taken name gets the first free "name (2).ext", "name (3).ext"...
// beside it.
void moveToBackup(PathGuard& guard, const QString& relative)
{
    const QString target = GameLayout::backupFolder() + QLatin1Char('/') + relative;
    if (!guard.checkBackupTarget(target).isEmpty() || !QDir().mkpath(QFileInfo(guard.localPath(target)).absolutePath()))
        return;
    const int slash = target.lastIndexOf(QLatin1Char('/'));
    const QString folder = target.left(slash + 1);
    const QString name = target.mid(slash + 1);
    int dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0)
        dot = name.size();
    const QString source = guard.localPath(relative);
    for (int n = 1; n <= MaxBackupNumber; ++n) {
        const QString candidate
            = n == 1 ? target : folder + name.left(dot) + QStringLiteral(" (%1)").arg(n) + name.mid(dot);
        bool taken = false;
        if (moveFileNoReplace(source, guard.localPath(candidate), &taken) || !taken)
            return;
    }
}

} // namespace

PreparedFolder prepareFolder(const QString& gameDir, const QStringList& paths)
{
    PreparedFolder prepared;
    QDir().mkpath(gameDir + QLatin1Char('/') + GameLayout::backupFolder());
    // What an installation killed while unpacking left; the folder's lock keeps any other out meanwhile.
    UnpackStaging::removeLeftover(gameDir);
    PathGuard guard(gameDir);
    prepared.root = guard.root();
    QSet<QString> expected;
    QHash<QString, QString> expectedByLowerCase;
    prepared.refusals.reserve(paths.size());
    for (const QString& path : paths) {
        QString refusal = guard.check(path);
        if (refusal.isEmpty() && GameFolderLock::isLockFile(path))
            refusal = QStringLiteral("the launcher's lock file");
        // A download's own temporary name: listing it would let a repair write through another's partial file.
        if (refusal.isEmpty() && TemporaryName::isTemporaryName(path.mid(path.lastIndexOf(QLatin1Char('/')) + 1)))
            refusal = QStringLiteral("a download's temporary name");
        prepared.refusals.append(refusal);
        if (refusal.isEmpty()) {
            expected.insert(path);
            expectedByLowerCase.insert(path.toLower(), path);
        }
    }
    if (!guard.isValid())
        return prepared;

    const QString root = guard.root();
    QStringList found;
    QDirIterator it(root, QDir::Files | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        found.append(it.filePath().mid(root.size() + 1).replace(QLatin1Char('\\'), QLatin1Char('/')));
    }
    const QSet<QString> present(found.cbegin(), found.cend());
    for (const QString& relative : qAsConst(found)) {
        if (expected.contains(relative) || PathGuard::isInBackup(relative) || GameFolderLock::isLockFile(relative))
            continue;
        // The downloads' own temporary files (not hidden on Windows): taken
        // up by a repair, kept for the next run by a failed one, or removed
        // at the end of the run; never moved to the backup.
        if (TemporaryName::isTemporaryName(relative.mid(relative.lastIndexOf(QLatin1Char('/')) + 1)))
            continue;
        // A folder that ignores letter case shows a listed path under
        // another case: it is the listed file, not an extra one.
        const QString listed = expectedByLowerCase.value(relative.toLower());
        if (!listed.isEmpty() && !present.contains(listed) && QFileInfo::exists(guard.localPath(listed)))
            continue;
        moveToBackup(guard, relative);
        qDebug() << "[BACKUP]" << relative << "-> movido a Backup/";
    }

    // Temporary files a run killed half way left: hidden on POSIX, so a walk of their own.
    QDirIterator partials(root, TemporaryName::nameFilters(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (partials.hasNext()) {
        partials.next();
        const QString relative = partials.filePath().mid(root.size() + 1).replace(QLatin1Char('\\'), QLatin1Char('/'));
        if (!PathGuard::isInBackup(relative) && !expected.contains(relative)
            && TemporaryName::isTemporaryName(partials.fileName()))
            prepared.temporaries.append(partials.filePath());
    }
    return prepared;
}

void finishFolder(const QStringList& temporaries, const QStringList& folders)
{
    for (const QString& path : temporaries) {
        if (!FileSink::isInUse(path))
            QFile::remove(path);
    }
    for (const QString& folder : folders) {
        QString error;
        if (!syncFolder(folder, &error))
            qWarning() << "[ERROR] No se pudo sincronizar la carpeta:" << folder << error;
    }
}
