/*
 * Writes the header of a block map and reads a whole map back into weak checksums and digests.
 * parse checks size, magic, bounds and file size before it allocates or copies, and the first
 * failed check returns an empty map with the reason in error. The records are then split into two
 * arrays that share the block index.
 */
#include "gamefiles/blockmap.h"

#include "gamefiles/blockhasher.h"

#include <QtEndian>

#include <cstring>

namespace {

constexpr char Magic[] = "VMBLOCK1";
constexpr int MagicBytes = 8;

} // namespace

// 10000 bytes in blocks of 4096 make 3 blocks, so 20 + 3 * 20 = 80 bytes.
qint64 BlockMap::bytesFor(qint64 fileSize, qint64 blockSize)
{
    return HeaderBytes + BlockHasher::blockCount(fileSize, blockSize) * RecordBytes;
}

QByteArray BlockMap::header(qint64 blockSize, qint64 fileSize)
{
    QByteArray header(Magic, MagicBytes);
    uchar sizes[12];
    qToLittleEndian<quint32>(quint32(blockSize), sizes);
    qToLittleEndian<quint64>(quint64(fileSize), sizes + 4);
    header.append(reinterpret_cast<const char*>(sizes), sizeof sizes);
    return header;
}

BlockMap BlockMap::parse(const QByteArray& bytes, qint64 fileSize, QString* error)
{
    BlockMap map;
    const auto refuse = [&](const QString& why) {
        *error = why;
        return BlockMap();
    };
    if (bytes.size() > MaxBytes)
        return refuse(QStringLiteral("block map larger than %1 bytes").arg(MaxBytes));
    // The length check comes first because the fixed-offset reads below need all 20 header bytes.
    if (bytes.size() < HeaderBytes || !bytes.startsWith(QByteArray::fromRawData(Magic, MagicBytes)))
        return refuse(QStringLiteral("not a block map"));
    const auto* data = reinterpret_cast<const uchar*>(bytes.constData());
    const qint64 blockSize = qFromLittleEndian<quint32>(data + MagicBytes);
    const qint64 mapFileSize = qint64(qFromLittleEndian<quint64>(data + MagicBytes + 4));
    if (blockSize < MinBlockBytes || blockSize > MaxBlockBytes)
        return refuse(QStringLiteral("block size %1 out of bounds").arg(blockSize));
    // A stored size above the qint64 range turns negative and fails here too, as fileSize must be
    // positive.
    if (mapFileSize != fileSize || fileSize <= 0)
        return refuse(QStringLiteral("block map of a file of %1 bytes, not %2").arg(mapFileSize).arg(fileSize));
    // The exact length keeps the record loop within bytes, and with MaxBytes it holds the count
    // below 1.7 million, so the int conversions below cannot overflow.
    if (bytes.size() != bytesFor(fileSize, blockSize))
        return refuse(QStringLiteral("block map of %1 bytes for %2 blocks")
                          .arg(bytes.size())
                          .arg(BlockHasher::blockCount(fileSize, blockSize)));
    const int count = int(BlockHasher::blockCount(fileSize, blockSize));
    map.blockSize = blockSize;
    map.fileSize = fileSize;
    map.weak.resize(count);
    map.strong.resize(count * BlockHasher::DigestBytes);
    const uchar* record = data + HeaderBytes;
    for (int i = 0; i < count; ++i, record += RecordBytes) {
        map.weak[i] = qFromLittleEndian<quint32>(record);
        std::memcpy(map.strong.data() + i * BlockHasher::DigestBytes, record + 4, BlockHasher::DigestBytes);
    }
    error->clear();
    return map;
}
