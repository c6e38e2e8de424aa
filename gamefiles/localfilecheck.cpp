#include "gamefiles/localfilecheck.h"

#include "gamefiles/blockhasher.h"
#include "trust/digest.h"

#include <QFile>
#include <QFileInfo>

#include <memory>

namespace {

constexpr int HashBlockBytes = 1024 * 1024;

} // namespace

LocalFile checkLocalFile(const LocalFileCheck& item)
{
    using State = LocalFile::State;
    LocalFile result;
    if (item.skip)
        return result;
    const QFileInfo info(item.localPath);
    if (info.isSymbolicLink() || info.isJunction()) {
        // Never read through a link; the repair replaces the link itself.
        result.state = State::NotAFile;
        return result;
    }
    if (!info.exists()) {
        result.state = State::Missing;
        return result;
    }
    if (!info.isFile()) {
        result.state = State::NotAFile;
        return result;
    }
    result.size = info.size();
    const bool sizeMatches = info.size() == item.size;
    if (!sizeMatches) {
        result.state = State::SizeDiffers;
        if (item.blockSize <= 0)
            return result;
    }
    QFile file(item.localPath);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        if (sizeMatches)
            result.state = State::Unreadable;
        return result;
    }
    // The block digests come from the same read as the file's digest. Of a copy
    // of another size only the part the new file covers is read: that digest
    // would tell nothing new, and blocks past the new end are of no use.
    std::unique_ptr<BlockHasher> blocks(item.blockSize > 0 ? new BlockHasher(item.blockSize) : nullptr);
    qint64 left = sizeMatches ? item.size : qMin(info.size(), item.size);
    thread_local QByteArray buffer(HashBlockBytes, Qt::Uninitialized);
    Digest hash(item.digest.algorithm);
    for (;;) {
        const qint64 n = file.read(buffer.data(), sizeMatches ? buffer.size() : qMin<qint64>(buffer.size(), left));
        if (n < 0) {
            if (sizeMatches)
                result.state = State::Unreadable;
            return result;
        }
        if (n == 0)
            break;
        if (sizeMatches)
            hash.addData(buffer.constData(), n);
        if (blocks)
            blocks->addData(buffer.constData(), n);
        left -= n;
    }
    if (sizeMatches) {
        result.state = State::Hashed;
        result.digest = hash.hexResult();
        // A good file needs no block digests: only wrong ones keep theirs.
        if (item.digest.matches(result.digest))
            return result;
    }
    if (blocks)
        result.blockDigests = blocks->result();
    return result;
}
