/*
 * Builds a file's new version from pieces copied out of the old copy and pieces fetched from a
 * range source, then swaps it in. assemble() walks the plan in file order; copy() and fetch()
 * append to one temporary file, feed one running hash and advance one count, m_written. That count
 * decides where the next piece may start and whether the total is right before the digest is
 * compared. The rename comes last, so a failure before it leaves the old copy as it was.
 */
#include "gamefiles/blockrepair.h"

#include "net/temporaryname.h"
#include "platform/filereplace.h"
#include "trust/backgrounddigest.h"

#include <QFileInfo>
#include <QTemporaryFile>

#include <memory>

namespace {

constexpr qint64 CopyBytes = 1024 * 1024;

// Good for one run: the count, hash and error text are not reset. Entry, path and source are held
// by reference and must outlive the object.
class Assembly final {
public:
    Assembly(const ManifestEntry& entry, const QString& localPath, RangeSource& source)
        : m_entry(entry)
        , m_localPath(localPath)
        , m_source(source)
        , m_digest(entry.fileDigest())
        , m_hash(m_digest.algorithm)
    {
    }

    BlockRepairResult run(const BlockRepairPlan& plan)
    {
        BlockRepairResult result;
        result.ok = assemble(plan);
        result.errorText = m_error;
        result.localFailure = m_localFailure;
        result.fetchedBytes = m_source.bytesReceived();
        return result;
    }

private:
    bool fail(const QString& error)
    {
        m_error = error;
        return false;
    }
    // For faults in writing the new file. Trouble reading the old copy goes through fail()
    // instead, since a whole-file download does not need that copy.
    bool failLocally(const QString& error)
    {
        m_localFailure = true;
        return fail(error);
    }

    bool assemble(const BlockRepairPlan& plan)
    {
        if (!plan.worthwhile || plan.pieces.isEmpty())
            return fail(QStringLiteral("no block plan"));
        const QFileInfo local(m_localPath);
        // Never read through a link: the old copy must be the file itself.
        if (local.isSymLink() || local.isJunction() || !local.isFile())
            return fail(QStringLiteral("the old copy is not a plain file"));
        m_old.setFileName(m_localPath);
        if (!m_old.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
            return fail(QStringLiteral("cannot read the old copy: %1").arg(m_old.errorString()));
        // Hidden, beside the target, so the final rename stays on one volume.
        m_temp.reset(new QTemporaryFile(TemporaryName::uniqueTemplate(m_localPath)));
        if (!m_temp->open())
            return failLocally(QStringLiteral("cannot create a temporary file: %1").arg(m_temp->errorString()));
        for (const BlockRepairPlan::Piece& piece : plan.pieces) {
            // Bytes are appended without seeking, so a piece must start at the count written so
            // far: after pieces of 4 and 6 bytes, the next one starts at 10.
            if (piece.offset != m_written)
                return fail(QStringLiteral("the block plan has a gap"));
            if (!(piece.fetch ? fetch(piece) : copy(piece)))
                return false;
        }
        if (m_written != m_entry.size)
            return fail(QStringLiteral("size mismatch: built %1 bytes, expected %2").arg(m_written).arg(m_entry.size));
        // copy() and write() hand over the same bytes they write, in order, so the temporary file
        // need not be read back.
        const QByteArray built = m_hash.result().toHex();
        if (!m_digest.matches(built)) {
            return fail(QStringLiteral("%1 mismatch: built %2, expected %3")
                            .arg(m_digest.name(), QString::fromLatin1(built), QString::fromLatin1(m_digest.hex)));
        }
        QString error;
        // Empties Qt's own write buffer first; the sync below works on the system handle and would
        // miss bytes still held there.
        if (!m_temp->flush())
            return failLocally(QStringLiteral("write error: %1").arg(m_temp->errorString()));
        // Through the handle written with, before the copy may become read-only.
        if (!syncOpenFile(m_temp->handle(), &error))
            return failLocally(QStringLiteral("write error: %1").arg(error));
        m_temp->setPermissions(local.permissions());
        // Taken now because the object that knows the name is gone before the rename.
        const QString tempPath = m_temp->fileName();
        // Windows renames no file that is open, and QTemporaryFile::close()
        // keeps its handle: only destroying the object releases it.
        m_temp->setAutoRemove(false);
        m_temp.reset();
        m_old.close();
        if (!replaceFile(tempPath, m_localPath, &error, FlushFirst::No)) {
            // Automatic removal is already off, so a failed rename has to clear the file here.
            QFile::remove(tempPath);
            return failLocally(QStringLiteral("cannot replace %1: %2").arg(m_localPath, error));
        }
        return true;
    }

    bool copy(const BlockRepairPlan::Piece& piece)
    {
        // Skips the seek when the previous piece ended right where this one begins.
        if (m_old.pos() != piece.oldOffset && !m_old.seek(piece.oldOffset))
            return fail(QStringLiteral("cannot read the old copy: %1").arg(m_old.errorString()));
        for (qint64 left = piece.length; left > 0;) {
            QByteArray block = m_hash.spareBlock();
            block.resize(int(qMin(left, CopyBytes)));
            const qint64 n = m_old.read(block.data(), block.size());
            // A short read is fine, the loop asks for the rest; zero means the piece reaches past
            // the end of the old copy.
            if (n <= 0)
                return fail(QStringLiteral("the old copy changed while it was read"));
            block.resize(int(n));
            // Written before the block is moved into the hash, which leaves nothing to write from.
            if (m_temp->write(block.constData(), n) != n)
                return failLocally(QStringLiteral("write error: %1").arg(m_temp->errorString()));
            m_written += n;
            m_hash.addBlock(std::move(block));
            left -= n;
        }
        return true;
    }

    bool fetch(const BlockRepairPlan::Piece& piece)
    {
        const qint64 end = m_written + piece.length;
        bool tooLong = false;
        const bool ok = m_source.fetch(piece.offset, piece.length, [&](const char* data, qint64 size) {
            // Tested before writing, so an overlong chunk is refused whole: for a piece ending at
            // 600, a chunk of 20 bytes arriving at 590 adds nothing.
            if (m_written + size > end) {
                tooLong = true;
                return false;
            }
            return write(data, size);
        });
        // Any failure ends the run, so text found here was set by write() during this fetch. It is
        // tested first to keep the source's own error from replacing it.
        if (!m_error.isEmpty())
            return false; // a write error
        if (tooLong)
            return fail(QStringLiteral("the server sent more than the range"));
        if (!ok)
            return fail(m_source.errorText());
        if (m_written != end)
            return fail(QStringLiteral("the server sent less than the range"));
        return true;
    }

    bool write(const char* data, qint64 size)
    {
        // Handed to the hash in copy-sized blocks: the blocks it queues stay small
        // however large the pieces a server answer arrives in.
        while (size > 0) {
            const qint64 n = qMin(size, CopyBytes);
            QByteArray block = m_hash.spareBlock();
            block.append(data, int(n));
            m_hash.addBlock(std::move(block));
            if (m_temp->write(data, n) != n)
                return failLocally(QStringLiteral("write error: %1").arg(m_temp->errorString()));
            m_written += n;
            data += n;
            size -= n;
        }
        return true;
    }

    const ManifestEntry& m_entry;
    const QString& m_localPath;
    RangeSource& m_source;
    QFile m_old;
    std::unique_ptr<QTemporaryFile> m_temp;
    // Must stay declared before m_hash, whose constructor reads the algorithm from it: members are
    // initialised in declaration order.
    const ExpectedDigest m_digest;
    // The new file's digest on a thread of its own, as the blocks are written:
    // the copy then costs about the time of the hash alone.
    BackgroundDigest m_hash;
    qint64 m_written = 0;
    QString m_error;
    bool m_localFailure = false;
};

} // namespace

BlockRepairResult BlockRepair::run(
    const ManifestEntry& entry, const QString& localPath, const BlockRepairPlan& plan, RangeSource& source)
{
    return Assembly(entry, localPath, source).run(plan);
}
