#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>

// One entry of the file manifest, as read (not yet checked against the disk).
struct ManifestEntry {
    QString path; // relative to the game folder, "/" separators
    QString hash; // SHA-1 as written in the manifest
    qint64 size = 0; // -1 when the value is not a number
    QString url; // where the file is downloaded from
};

// The file manifest the update server publishes:
// {"baseUrl": "...", "files": [{"path", "size", "hash", ["url"]}, ...]}.
struct FileManifest {
    bool ok = false;
    QString error; // why the document was refused
    QString baseUrl;
    QVector<ManifestEntry> entries;

    static FileManifest parse(const QByteArray& json);
};
