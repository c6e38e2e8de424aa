#pragma once

#include "platform/filereplace.h"
#include "trust/digest.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>

class BackgroundDigest;
class QFile;

// A download's bytes on their way to the target: a hidden temporary file in
// the target's folder, hashed as it is written. commit() flushes it to disk
// and renames it over the target once the caller's checks pass; until then
// the target is untouched. A symbolic link at the target is replaced, never
// written through.
//
// With a resume key (the address the body comes from) the temporary file has
// one fixed name per target (TemporaryName), and a small ".info" file beside
// it keeps the key and the validator of what it holds. A process killed half
// way leaves both behind, and the next PartialFile for that target and key
// takes the bytes up again. Without a key, or when another one of this
// process already writes to that name, the name is a unique one.
//
// Dropped without commit(), a unique name is removed; the fixed name is kept
// with its info whenever it holds bytes (a failed download, a cancel, a quit
// all leave what the next run may take up): call discard() first for bytes
// known to be of no use.
class PartialFile final {
public:
    // digest: the algorithm digestHex() gives, worked out as the bytes are written; none: no digest.
    PartialFile(const QString& targetPath, std::optional<Digest::Algorithm> digest, bool blake2b512,
        const QByteArray& resumeKey = QByteArray());
    ~PartialFile(); // keeps the fixed name's bytes (see above), removes the rest unless committed
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;

    // With a key, takes up a partial file an earlier run left for this target
    // and key: written() then counts its bytes, which are hashed again. One
    // larger than largestBytes (>= 0) is dropped unread, as is one whose info
    // holds a validator no request could carry (a line break, a control byte).
    bool open(QString* error, qint64 largestBytes = -1);
    qint64 resumedBytes() const { return m_resumedBytes; }
    // The validator (ETag or Last-Modified) of the bytes taken up; empty when none was known.
    QByteArray validator() const { return m_validator; }
    // The validator of the body now written; kept beside the partial file
    // from its first block on disk.
    void setValidator(const QByteArray& validator);
    // sizeHint: the whole file's size when known (-1), so a small file gets no large buffer.
    bool write(const char* data, qint64 size, qint64 sizeHint);
    void startOver(); // drops everything written
    // Nothing written is worth keeping: dropped now, and the temporary file
    // is removed at the end even under the fixed name.
    void discard();
    qint64 written() const { return m_written; }
    QByteArray digestHex(); // of everything written, lowercase; call once, before commit()
    QByteArray blake2b512(); // likewise, when asked for
    // Writes out the rest, flushes it to disk (unless flush says No), closes
    // every handle on the temporary file and renames it over the target.
    bool commit(QString* error, FlushFirst flush = FlushFirst::Yes);
    // Instead of commit(), for a caller that makes many files durable in a
    // batch (see startWriteOut): writes out the rest, starts its write-out to
    // disk, closes every handle and leaves the complete file under its
    // temporary name, which it returns; the caller flushes it
    // (finishWriteOut) and renames it over the target. Empty on failure, as
    // commit() fails.
    QString stage(QString* error);
    QString errorString() const;

    // A download of this process is writing to path.
    static bool isInUse(const QString& path);

private:
    bool openPartial(qint64 largestBytes);
    bool takeUpPartial(qint64 largestBytes);
    void keepForNextRun();
    bool openUnique(const QString& dir, QString* error);
    bool writePending();
    // Writes out the rest, passes the descriptor to toDisk (when given), takes
    // the target's permissions and closes the file.
    bool close(QString* error, bool (*toDisk)(int fd, QString* error));
    void writeInfo();
    void removeInfo();

    QString m_targetPath;
    QByteArray m_resumeKey;
    std::unique_ptr<QFile> m_file;
    QString m_tempPath;
    QString m_infoPath; // for a fixed name only
    std::unique_ptr<Digest> m_digest;
    std::unique_ptr<BackgroundDigest> m_blake2b;
    QByteArray m_pending; // the end of what was written, not yet in the file
    QByteArray m_validator;
    qint64 m_written = 0;
    qint64 m_resumedBytes = 0;
    bool m_infoWritten = false;
    bool m_discarded = false;
    bool m_torn = false; // a write failed half way: the file does not hold what was counted
};
