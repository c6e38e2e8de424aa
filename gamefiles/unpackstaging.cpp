/*
 * Keeps an extraction apart from the real files until it is whole: prepare() empties and creates
 * the staging folder, the caller fills path(), and publish() moves the contents into the output
 * folder. publish() keeps a fixed order of flush, folders, files, flush, removal, and stops at the
 * first failure up to the second flush. After such a stop some files may already have their real
 * names, and the next prepare() clears the rest.
 */
#include "gamefiles/unpackstaging.h"

#include "platform/filereplace.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QStringList>

#include <algorithm>

UnpackStaging::UnpackStaging(const QString& outputDir)
    : m_outputDir(QDir(outputDir).absolutePath())
    , m_path(m_outputDir + QLatin1Char('/') + folderName())
{
}

QString UnpackStaging::folderName()
{
    return QStringLiteral(".vendramoria-unpack");
}

bool UnpackStaging::isStagingPath(const QString& relativePath)
{
    // The slash keeps neighbours out: ".vendramoria-unpack/a" matches, ".vendramoria-unpack2" does
    // not.
    const QString name = folderName();
    return relativePath == name || relativePath.startsWith(name + QLatin1Char('/'));
}

void UnpackStaging::removeLeftover(const QString& outputDir)
{
    const QFileInfo info(QDir(outputDir).absolutePath() + QLatin1Char('/') + folderName());
    // Links are tested first, as isDir() follows them: the link goes, not the folder it points to.
    if (info.isSymLink() || info.isFile())
        QFile::remove(info.filePath());
    else if (info.isDir())
        QDir(info.filePath()).removeRecursively();
}

bool UnpackStaging::prepare(QString* error)
{
    removeLeftover(m_outputDir);
    // mkpath() also succeeds on a folder that is already there, so what removeLeftover() could not
    // remove has to be caught first.
    if (QFileInfo::exists(m_path) || !QDir().mkpath(m_path)) {
        if (error)
            *error = QStringLiteral("cannot create %1").arg(QDir::toNativeSeparators(m_path));
        return false;
    }
    return true;
}

bool UnpackStaging::publish(QString* error)
{
    // The data before the names: a name made durable must name data that is.
    if (!syncFileSystem(m_path, error))
        return false;

    QStringList files;
    QStringList folders;
    QDirIterator it(
        m_path, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QString relative = it.filePath().mid(m_path.size() + 1);
        // A link to a folder counts as a file and is itself renamed; the iterator does not descend
        // into it.
        if (it.fileInfo().isDir() && !it.fileInfo().isSymLink())
            folders.append(relative);
        else
            files.append(relative);
    }
    // Deeper files first; those at the top level last.
    std::stable_sort(files.begin(), files.end(),
        [](const QString& a, const QString& b) { return a.count(QLatin1Char('/')) > b.count(QLatin1Char('/')); });
    // Made before the renames, which need their target folder; empty folders are carried over this
    // way too.
    for (const QString& folder : qAsConst(folders)) {
        const QString target = m_outputDir + QLatin1Char('/') + folder;
        if (!QDir().mkpath(target)) {
            if (error)
                *error = QStringLiteral("cannot create %1").arg(QDir::toNativeSeparators(target));
            return false;
        }
    }
    for (const QString& file : qAsConst(files)) {
        QString reason;
        const QString target = m_outputDir + QLatin1Char('/') + file;
        if (!replaceFile(m_path + QLatin1Char('/') + file, target, &reason, FlushFirst::No)) {
            if (error)
                *error = QStringLiteral("%1: %2").arg(QDir::toNativeSeparators(target), reason);
            return false;
        }
    }
    // The renames themselves.
    if (!syncFileSystem(m_outputDir, error))
        return false;
    QDir(m_path).removeRecursively();
    return true;
}
