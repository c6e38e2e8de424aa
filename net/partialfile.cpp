#include "net/partialfile.h"

#include "net/temporaryname.h"
#include "platform/filereplace.h"
#include "trust/backgrounddigest.h"

#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QSet>
#include <QTemporaryFile>

namespace {

// The body is gathered into blocks of this size: the file is written from
// them, and the BLAKE2b thread takes them as they are, without another copy.
constexpr qint64 BlockBytes = 256 * 1024;
// Written in pieces of this size, as curl writes. Measured on Linux: an
// archive written in larger pieces lands in larger page-cache blocks, and
// 7-Zip then extracted it at half the speed.
constexpr qint64 WritePieceBytes = 16 * 1024;
constexpr qint64 MaxInfoBytes = 16 * 1024;

// Temporary files the downloads of this process write to: never shared, never
// taken for an earlier run's leftovers.
QMutex inUseMutex;
QSet<QString> inUsePaths;

bool claim(const QString& path)
{
    QMutexLocker lock(&inUseMutex);
    if (inUsePaths.contains(path))
        return false;
    inUsePaths.insert(path);
    return true;
}

void release(const QString& path)
{
    QMutexLocker lock(&inUseMutex);
    inUsePaths.remove(path);
}

} // namespace

PartialFile::PartialFile(
    const QString& targetPath, std::optional<Digest::Algorithm> digest, bool blake2b512, const QByteArray& resumeKey)
    : m_targetPath(targetPath)
    , m_resumeKey(resumeKey)
{
    if (digest)
        m_digest.reset(new Digest(*digest));
    if (blake2b512)
        m_blake2b.reset(new BackgroundDigest);
}

PartialFile::~PartialFile()
{
    if (m_file && !m_discarded && !m_infoPath.isEmpty() && m_written > 0)
        keepForNextRun();
    if (m_file) {
        m_file->close();
        m_file.reset();
        QFile::remove(m_tempPath);
        removeInfo();
    }
    if (!m_tempPath.isEmpty())
        release(m_tempPath);
}

bool PartialFile::isInUse(const QString& path)
{
    QMutexLocker lock(&inUseMutex);
    return inUsePaths.contains(path);
}

bool PartialFile::open(QString* error, qint64 largestBytes)
{
    const QFileInfo target(m_targetPath);
    const QString dir = target.absolutePath();
    if (m_targetPath.isEmpty() || !QDir().mkpath(dir)) {
        *error = QStringLiteral("cannot create folder %1").arg(dir);
        return false;
    }
    if (!m_resumeKey.isEmpty() && openPartial(largestBytes))
        return true;
    return openUnique(dir, error);
}

// The fixed name: an earlier run's partial file when it can be taken up,
// else a new one. False leaves the unique name to the caller.
bool PartialFile::openPartial(qint64 largestBytes)
{
    const QString path = TemporaryName::partialPath(m_targetPath);
    if (!claim(path))
        return false;
    m_tempPath = path;
    m_infoPath = TemporaryName::partialInfoPath(m_targetPath);
    if (takeUpPartial(largestBytes))
        return true;
    // Anything else at these names is an earlier run's leftover.
    QFile::remove(m_infoPath);
    QFile::remove(path);
    // Unbuffered: the blocks go straight to the file; QFile's own buffer would copy them once more.
    // NewOnly: nothing at the name, not even a link, and nobody else's file.
    m_file.reset(new QFile(path));
    if (m_file->open(QIODevice::ReadWrite | QIODevice::NewOnly | QIODevice::Unbuffered))
        return true;
    m_file.reset();
    release(path);
    m_tempPath.clear();
    m_infoPath.clear();
    return false;
}

// Takes up the partial file when its info names this key and the file is
// one this user wrote; its bytes go through the digests again.
bool PartialFile::takeUpPartial(qint64 largestBytes)
{
    QFile info(m_infoPath);
    if (!isOwnPlainFile(m_tempPath) || !isOwnPlainFile(m_infoPath) || !info.open(QIODevice::ReadOnly))
        return false;
    // Larger than the file it stands for: not worth reading, let alone hashing.
    if (largestBytes >= 0 && QFileInfo(m_tempPath).size() > largestBytes)
        return false;
    const QByteArray text = info.read(MaxInfoBytes);
    info.close();
    // Exactly two lines: the key, then the validator (maybe empty).
    const QList<QByteArray> lines = text.split('\n');
    if (lines.size() != 3 || !lines.at(2).isEmpty() || lines.at(0) != m_resumeKey)
        return false;
    const QByteArray validator = lines.at(1);
    for (const char c : validator) {
        if (uchar(c) < 0x20 || uchar(c) == 0x7f)
            return false;
    }

    m_file.reset(new QFile(m_tempPath));
    if (!m_file->open(QIODevice::ReadWrite | QIODevice::Unbuffered)) {
        m_file.reset();
        return false;
    }
    QByteArray block;
    for (;;) {
        block.resize(int(BlockBytes));
        const qint64 n = m_file->read(block.data(), BlockBytes);
        if (n < 0) {
            m_file.reset();
            startOver();
            return false;
        }
        if (n == 0)
            break;
        block.resize(int(n));
        if (m_digest)
            m_digest->addData(block.constData(), n);
        if (m_blake2b) {
            m_blake2b->addBlock(std::move(block));
            block = m_blake2b->spareBlock();
        }
        m_written += n;
    }
    m_resumedBytes = m_written;
    m_validator = validator;
    m_infoWritten = true;
    return true;
}

bool PartialFile::openUnique(const QString& dir, QString* error)
{
    // Hidden, next to the target (in dir), so the final rename stays on one
    // volume. The name is all QTemporaryFile is needed for: from here on a
    // plain file, so that nothing but this object holds a handle on it.
    QTemporaryFile temporary(TemporaryName::uniqueTemplate(m_targetPath));
    temporary.setAutoRemove(false);
    if (!temporary.open()) {
        *error = QStringLiteral("cannot create a temporary file in %1: %2").arg(dir, temporary.errorString());
        return false;
    }
    m_tempPath = temporary.fileName();
    temporary.close();
    claim(m_tempPath);
    m_file.reset(new QFile(m_tempPath));
    if (!m_file->open(QIODevice::ReadWrite | QIODevice::Unbuffered)) {
        *error = QStringLiteral("cannot open a temporary file in %1: %2").arg(dir, m_file->errorString());
        m_file.reset();
        QFile::remove(m_tempPath);
        return false;
    }
    return true;
}

void PartialFile::setValidator(const QByteArray& validator)
{
    if (validator == m_validator)
        return;
    m_validator = validator;
    if (m_infoWritten)
        writeInfo();
}

bool PartialFile::write(const char* data, qint64 size, qint64 sizeHint)
{
    m_discarded = false;
    if (m_digest)
        m_digest->addData(data, size);
    while (size > 0) {
        if (m_pending.capacity() < BlockBytes) {
            const qint64 left = sizeHint >= 0 ? sizeHint - m_written : BlockBytes;
            m_pending.reserve(int(qBound(qMin(size, BlockBytes), left, BlockBytes)));
        }
        const int n = int(qMin(size, BlockBytes - m_pending.size()));
        m_pending.append(data, n);
        data += n;
        size -= n;
        m_written += n;
        if (m_pending.size() >= BlockBytes && !writePending())
            return false;
    }
    return true;
}

bool PartialFile::writePending()
{
    const char* data = m_pending.constData();
    const qint64 size = m_pending.size();
    for (qint64 at = 0; at < size; at += WritePieceBytes) {
        const qint64 n = qMin(WritePieceBytes, size - at);
        if (m_file->write(data + at, n) != n) {
            m_torn = true;
            return false;
        }
    }
    if (m_blake2b && size > 0) {
        m_blake2b->addBlock(std::move(m_pending));
        m_pending = m_blake2b->spareBlock();
    }
    m_pending.resize(0); // keeps the reserved capacity for the next block
    // Worth taking up once a whole block is on disk; written after the
    // block, so the info never names bytes that are not there.
    if (size > 0 && !m_infoWritten && !m_infoPath.isEmpty())
        writeInfo();
    return true;
}

// Not atomic, and need not be: a torn or stale info names a key or a
// validator that fits nothing, and the bytes are fetched anew.
void PartialFile::writeInfo()
{
    QFile info(m_infoPath);
    if (info.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        info.write(m_resumeKey + '\n' + m_validator + '\n');
        info.close();
        m_infoWritten = true;
    }
}

// What was written goes to the file and the info names it, for the next run.
void PartialFile::keepForNextRun()
{
    if (m_torn || !writePending() || !m_file->flush())
        return; // what is on disk may be torn: the destructor removes it
    writeInfo();
    if (!m_infoWritten)
        return;
    m_file->close();
    m_file.reset();
}

void PartialFile::discard()
{
    startOver();
    m_discarded = true;
}

void PartialFile::removeInfo()
{
    if (!m_infoPath.isEmpty())
        QFile::remove(m_infoPath);
    m_infoWritten = false;
}

void PartialFile::startOver()
{
    // The info goes first: it must never outlive the bytes it names.
    removeInfo();
    m_validator.clear();
    m_pending.resize(0);
    if (m_file) {
        m_file->seek(0);
        m_file->resize(0);
    }
    if (m_digest)
        m_digest->reset();
    if (m_blake2b)
        m_blake2b->reset();
    m_written = 0;
    m_resumedBytes = 0;
    m_torn = false;
}

QByteArray PartialFile::digestHex()
{
    return m_digest ? m_digest->hexResult() : QByteArray();
}

QByteArray PartialFile::blake2b512()
{
    if (!m_blake2b || !writePending())
        return QByteArray();
    return m_blake2b->result();
}

bool PartialFile::close(QString* error, bool (*toDisk)(int, QString*))
{
    QString reason;
    if (!writePending() || !m_file->flush()) {
        *error = QStringLiteral("write error: %1").arg(m_file->errorString());
        return false;
    }
    // Through the handle written with, before the file may become read-only.
    if (toDisk && !toDisk(m_file->handle(), &reason)) {
        *error = QStringLiteral("write error: %1").arg(reason);
        return false;
    }
    // Keep the permissions of the file being replaced; a new one gets the usual ones
    // rather than the temporary file's owner-only mode.
    const QFileInfo existing(m_targetPath);
    QFileDevice::Permissions permissions = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser
        | QFileDevice::WriteUser | QFileDevice::ReadGroup | QFileDevice::ReadOther;
    if (existing.isFile() && !existing.isSymLink())
        permissions = existing.permissions();
    m_file->setPermissions(permissions);
    // Windows refuses to replace a file while any handle on it is open.
    m_file->close();
    m_file.reset();
    return true;
}

QString PartialFile::stage(QString* error)
{
    if (!close(error, &startWriteOut))
        return QString();
    // Complete: nothing to take up, and the caller gives it its name.
    removeInfo();
    return m_tempPath;
}

bool PartialFile::commit(QString* error, FlushFirst flush)
{
    if (!close(error, flush == FlushFirst::Yes ? &syncOpenFile : nullptr))
        return false;
    QString reason;
    const bool replaced = replaceFile(m_tempPath, m_targetPath, &reason, FlushFirst::No);
    if (!replaced)
        QFile::remove(m_tempPath);
    removeInfo();
    if (!replaced) {
        *error = QStringLiteral("cannot replace %1: %2").arg(m_targetPath, reason);
        return false;
    }
    return true;
}

QString PartialFile::errorString() const
{
    return m_file ? m_file->errorString() : QString();
}
