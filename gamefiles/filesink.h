#pragma once

#include "digest.h"

#include <QByteArray>
#include <QString>

#include <memory>

class BackgroundDigest;
class QFile;

// Where a download's body goes: a new hidden temporary file in the target's
// folder, hashed as it is written. commit() renames it over the target once
// the caller's checks pass; until then the target is untouched, and a sink
// dropped without commit() leaves nothing behind. A symbolic link at the
// target is replaced, never written through.
class FileSink final {
public:
    FileSink(const QString& targetPath, bool sha1, bool blake2b512);
    ~FileSink(); // removes the temporary file unless committed
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;

    bool open(QString* error);
    // sizeHint: the whole file's size when known (-1), so a small file gets no large buffer.
    bool write(const char* data, qint64 size, qint64 sizeHint);
    void startOver(); // drops everything written
    qint64 written() const { return m_written; }
    QByteArray sha1Hex(); // of everything written; call once, before commit()
    QByteArray blake2b512(); // likewise, when asked for
    // Writes out the rest, closes every handle on the temporary file and
    // renames it over the target.
    bool commit(QString* error);
    QString errorString() const;

private:
    bool writePending();

    QString m_targetPath;
    std::unique_ptr<QFile> m_file;
    QString m_tempPath;
    Digest m_sha1;
    bool m_hashSha1;
    std::unique_ptr<BackgroundDigest> m_blake2b;
    QByteArray m_pending; // the end of what was written, not yet in the file
    qint64 m_written = 0;
};
