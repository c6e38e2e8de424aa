/*
 * Flushes a whole folder tree in one walk, and goes on past a failure so that the rest still
 * reaches the disk.
 */
#include "platform/filereplace.h"

#include <QDirIterator>
#include <QStringList>

bool syncTree(const QString& dir, QString* error)
{
    bool ok = true;
    // Stores the first failure's reason only: ok must be tested before it is cleared.
    const auto keep = [&](bool done, const QString& reason) {
        if (!done && ok && error)
            *error = reason;
        ok = ok && done;
    };
    // Files before folders: a name made durable must name data that is.
    QStringList folders { dir };
    QDirIterator it(
        dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        // On POSIX syncFile() refuses to open a link, so one link would fail the whole tree.
        if (info.isSymLink())
            continue;
        QString reason;
        if (info.isDir())
            folders.append(info.filePath());
        else if (info.isFile())
            keep(syncFile(info.filePath(), &reason), reason);
    }
    for (const QString& folder : qAsConst(folders)) {
        QString reason;
        keep(syncFolder(folder, &reason), reason);
    }
    return ok;
}
