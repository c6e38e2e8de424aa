#pragma once

#include <QHash>
#include <QString>

// Decides whether a relative path from the file manifest may be touched:
// it must name a place inside the game folder, also after every symbolic
// link or junction on the way has been resolved. Not thread-safe (it caches
// the folders it has resolved).
class PathGuard final {
public:
    // gameDir must exist.
    explicit PathGuard(const QString& gameDir);

    bool isValid() const { return !m_root.isEmpty(); }
    QString root() const { return m_root; } // the game folder, resolved

    // Empty when a manifest entry may write at relativePath, otherwise why not.
    QString check(const QString& relativePath);
    // The same for the launcher's own moves into the Backup folder, which
    // only the sweep may write to.
    QString checkBackupTarget(const QString& relativePath);
    QString localPath(const QString& relativePath) const { return m_root + QLatin1Char('/') + relativePath; }

    // The rules on the text alone: not empty, relative, no drive letter or
    // ":", no empty, "." or ".." component, not in Backup.
    static QString checkText(const QString& relativePath);

    // The path as Windows compares names: letter case ignored, trailing dots
    // and spaces of every component dropped. Equal keys name one file there.
    static QString comparisonKey(const QString& relativePath);
    // The Backup folder itself or anything under it, compared as above.
    static bool isInBackup(const QString& relativePath);

private:
    static QString checkPlainText(const QString& relativePath);
    QString checkFolders(const QString& relativePath);
    bool folderInside(const QString& relativeFolder);

    QString m_root;
    QHash<QString, bool> m_folders;
};
