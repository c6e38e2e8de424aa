#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>

// The block map of a large file, published beside it as "PATH.blocks" and
// listed in the signed manifest with its size and digest: for each block of
// the file (the last one may be shorter), a weak rolling checksum to find it
// at any offset of an old copy and its XXH3-128 digest to confirm it. Lets a
// repair keep every part of the old copy that merely moved. The file:
//   "VMBLOCK1", block size (u32), file size (u64), then per block the weak
//   checksum (u32) and the 16-byte digest; little-endian, nothing else.
struct BlockMap {
    static constexpr int HeaderBytes = 20;
    static constexpr int RecordBytes = 20;
    // Smaller blocks find more of an old copy but cost more map and more
    // candidates to confirm; larger ones than this find little in a rebuilt
    // archive.
    static constexpr qint64 MinBlockBytes = 4 * 1024;
    static constexpr qint64 MaxBlockBytes = 1024 * 1024;
    // The whole map is held in memory while a file is repaired: a map past
    // this is refused (about 6 GiB of file at the smallest blocks).
    static constexpr qint64 MaxBytes = 32 * 1024 * 1024;
    static constexpr char Suffix[] = ".blocks";

    qint64 blockSize = 0;
    qint64 fileSize = 0;
    QVector<quint32> weak; // per block
    QByteArray strong; // BlockHasher::DigestBytes per block

    qint64 blockCount() const { return weak.size(); }
    qint64 blockLength(qint64 index) const { return qMin(blockSize, fileSize - index * blockSize); }

    // The map's size for a file of fileSize in blocks of blockSize.
    static qint64 bytesFor(qint64 fileSize, qint64 blockSize);
    // What comes before the records.
    static QByteArray header(qint64 blockSize, qint64 fileSize);
    // Empty error when bytes are a well-formed map of a file of fileSize.
    static BlockMap parse(const QByteArray& bytes, qint64 fileSize, QString* error);
};
