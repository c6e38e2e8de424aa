#include "filesink.h"

#include "backgrounddigest.h"
#include "filereplace.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryFile>

namespace {

// The body is gathered into blocks of this size: the file is written from
// them, and the BLAKE2b thread takes them as they are, without another copy.
constexpr qint64 BlockBytes = 256 * 1024;
// Written in pieces of this size, as curl writes. Measured on Linux: an
// archive written in larger pieces lands in larger page-cache blocks, and
// 7-Zip then extracted it at half the speed.
constexpr qint64 WritePieceBytes = 16 * 1024;

} // namespace

FileSink::FileSink(const QString& targetPath, bool sha1, bool blake2b512)
    : m_targetPath(targetPath)
    , m_hashSha1(sha1)
{
    if (blake2b512)
        m_blake2b.reset(new BackgroundDigest);
}

FileSink::~FileSink()
{
    if (m_file) {
        m_file->close();
        m_file.reset();
        QFile::remove(m_tempPath);
    }
}

bool FileSink::open(QString* error)
{
    const QFileInfo target(m_targetPath);
    const QString dir = target.absolutePath();
    if (m_targetPath.isEmpty() || !QDir().mkpath(dir)) {
        *error = QStringLiteral("cannot create folder %1").arg(dir);
        return false;
    }
    // Hidden, next to the target, so the final rename stays on one volume.
    // The name is all QTemporaryFile is needed for: from here on a plain
    // file, so that nothing but this object holds a handle on it.
    QTemporaryFile temporary(dir + QStringLiteral("/.") + target.fileName() + QStringLiteral(".XXXXXX.part"));
    temporary.setAutoRemove(false);
    if (!temporary.open()) {
        *error = QStringLiteral("cannot create a temporary file in %1: %2").arg(dir, temporary.errorString());
        return false;
    }
    m_tempPath = temporary.fileName();
    temporary.close();
    // Unbuffered: the blocks go straight to the file; QFile's own buffer would copy them once more.
    m_file.reset(new QFile(m_tempPath));
    if (!m_file->open(QIODevice::ReadWrite | QIODevice::Unbuffered)) {
        *error = QStringLiteral("cannot open a temporary file in %1: %2").arg(dir, m_file->errorString());
        m_file.reset();
        QFile::remove(m_tempPath);
        return false;
    }
    return true;
}

bool FileSink::write(const char* data, qint64 size, qint64 sizeHint)
{
    if (m_hashSha1)
        m_sha1.addData(data, size);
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

bool FileSink::writePending()
{
    const char* data = m_pending.constData();
    const qint64 size = m_pending.size();
    for (qint64 at = 0; at < size; at += WritePieceBytes) {
        const qint64 n = qMin(WritePieceBytes, size - at);
        if (m_file->write(data + at, n) != n)
            return false;
    }
    if (m_blake2b && size > 0) {
        m_blake2b->addBlock(std::move(m_pending));
        m_pending = m_blake2b->spareBlock();
    }
    m_pending.resize(0); // keeps the reserved capacity for the next block
    return true;
}

void FileSink::startOver()
{
    m_pending.resize(0);
    m_file->seek(0);
    m_file->resize(0);
    m_sha1.reset();
    if (m_blake2b)
        m_blake2b->reset();
    m_written = 0;
}

QByteArray FileSink::sha1Hex()
{
    return m_sha1.hexResult();
}

QByteArray FileSink::blake2b512()
{
    if (!m_blake2b || !writePending())
        return QByteArray();
    return m_blake2b->result();
}

bool FileSink::commit(QString* error)
{
    if (!writePending() || !m_file->flush()) {
        *error = QStringLiteral("write error: %1").arg(m_file->errorString());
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
    QString reason;
    if (!replaceFile(m_tempPath, m_targetPath, &reason)) {
        QFile::remove(m_tempPath);
        *error = QStringLiteral("cannot replace %1: %2").arg(m_targetPath, reason);
        return false;
    }
    return true;
}

QString FileSink::errorString() const
{
    return m_file ? m_file->errorString() : QString();
}
