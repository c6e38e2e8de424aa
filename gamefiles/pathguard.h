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

    // Empty when relativePath is safe, otherwise why not.
    QString check(const QString& relativePath);
    QString localPath(const QString& relativePath) const { return m_root + QLatin1Char('/') + relativePath; }

    // The rules on the text alone: not empty, relative, no drive letter or
    // ":", no empty, "." or ".." component.
    static QString checkText(const QString& relativePath);

private:
    bool folderInside(const QString& relativeFolder);

    QString m_root;
    QHash<QString, bool> m_folders;
};
