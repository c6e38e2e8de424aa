/*
 * Decides in two stages whether a relative path stays inside the game folder: by its text, then by
 * resolving its folders on disk. The text rules come first, so the disk stage gets only
 * "/"-separated paths without ".." parts. Both public checks share these stages and differ in
 * whether Backup is refused or required. Folder answers are cached in the object and kept for its
 * lifetime.
 */
#include "gamefiles/pathguard.h"

#include "platform/gamelayout.h"

#include <QFileInfo>
#include <QStringList>
#include <QVector>

// canonicalFilePath() gives an empty string for a folder that does not exist, which is what
// isValid() tests. The root must be resolved because folderInside compares it with resolved
// folders.
PathGuard::PathGuard(const QString& gameDir)
    : m_root(QFileInfo(gameDir).canonicalFilePath())
{
}

QString PathGuard::comparisonKey(const QString& relativePath)
{
    QStringList parts = relativePath.split(QLatin1Char('/'));
    for (QString& part : parts) {
        // "Backup. /A.TXT." becomes "backup/a.txt"; a component of dots alone becomes empty.
        int end = part.size();
        while (end > 0 && (part.at(end - 1) == QLatin1Char('.') || part.at(end - 1) == QLatin1Char(' ')))
            --end;
        part = part.left(end).toCaseFolded();
    }
    return parts.join(QLatin1Char('/'));
}

bool PathGuard::isInBackup(const QString& relativePath)
{
    const QString key = comparisonKey(relativePath);
    const QString folder = GameLayout::backupFolder().toCaseFolded();
    // The added slash keeps a sibling out: with the folder key "backup", "backups/a" does not
    // match.
    return key == folder || key.startsWith(folder + QLatin1Char('/'));
}

QString PathGuard::checkText(const QString& relativePath)
{
    const QString error = checkPlainText(relativePath);
    if (!error.isEmpty())
        return error;
    // The player's earlier files live there; the server never writes into it.
    if (isInBackup(relativePath))
        return QStringLiteral("path inside Backup");
    return QString();
}

QString PathGuard::checkPlainText(const QString& relativePath)
{
    if (relativePath.isEmpty())
        return QStringLiteral("empty path");
    if (relativePath.startsWith(QLatin1Char('/')) || relativePath.startsWith(QLatin1Char('\\')))
        return QStringLiteral("absolute path");
    // Covers drive letters ("C:") and alternate data streams ("a:b").
    if (relativePath.contains(QLatin1Char(':')))
        return QStringLiteral("\":\" in path");
    // Windows also separates folders at a backslash, which the split at "/" below would miss.
    if (relativePath.contains(QLatin1Char('\\')) || relativePath.contains(QChar(0)))
        return QStringLiteral("invalid character in path");
    const QVector<QStringRef> parts = relativePath.splitRef(QLatin1Char('/'));
    for (const QStringRef& part : parts) {
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String(".."))
            return QStringLiteral("\"%1\" component in path").arg(part.toString());
    }
    return QString();
}

QString PathGuard::check(const QString& relativePath)
{
    const QString textError = checkText(relativePath);
    return textError.isEmpty() ? checkFolders(relativePath) : textError;
}

QString PathGuard::checkBackupTarget(const QString& relativePath)
{
    // "Backup/../x" gets past this test and is stopped by the ".." rule in checkPlainText.
    // checkText cannot be used here, as it refuses whatever lies in Backup.
    if (!isInBackup(relativePath))
        return QStringLiteral("path outside Backup");
    const QString textError = checkPlainText(relativePath);
    return textError.isEmpty() ? checkFolders(relativePath) : textError;
}

QString PathGuard::checkFolders(const QString& relativePath)
{
    if (!isValid())
        return QStringLiteral("game folder not found");
    const int slash = relativePath.lastIndexOf(QLatin1Char('/'));
    // A name without a slash lies directly in the root and has no folder to resolve.
    if (slash > 0 && !folderInside(relativePath.left(slash)))
        return QStringLiteral("path leads outside the game folder");
    return QString();
}

// Resolves the deepest folder of the chain that exists; everything below it
// will be created as plain folders.
bool PathGuard::folderInside(const QString& relativeFolder)
{
    const auto cached = m_folders.constFind(relativeFolder);
    if (cached != m_folders.constEnd())
        return cached.value();

    bool inside = true;
    const QFileInfo info(localPath(relativeFolder));
    if (info.isSymbolicLink() && !info.exists()) {
        inside = false; // a dangling link: creating the folder would follow it
    } else if (info.exists()) {
        const QString canonical = info.canonicalFilePath();
        // The slash keeps "C:/game2" from passing for a root of "C:/game".
        inside = canonical == m_root || canonical.startsWith(m_root + QLatin1Char('/'));
    } else {
        // With only "a" existing, "a/b/c" asks about "a/b", then "a", whose answer holds for all
        // three. A missing top-level folder will be created in the root itself.
        const int slash = relativeFolder.lastIndexOf(QLatin1Char('/'));
        inside = slash <= 0 || folderInside(relativeFolder.left(slash));
    }
    m_folders.insert(relativeFolder, inside);
    return inside;
}
