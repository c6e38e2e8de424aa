/*
 * Builds a block map by feeding the same bytes to the digest hasher and to a buffer of one block,
 * from which the weak checksum is taken. result joins both lists record by record behind the
 * header, which needs the total size and so comes last.
 */
#include "gamefiles/blockmapwriter.h"

#include "gamefiles/blockmap.h"

#include <QtEndian>

BlockMapWriter::BlockMapWriter(qint64 blockSize)
    : m_blockSize(blockSize)
    , m_strong(blockSize)
{
    m_block.reserve(int(blockSize));
}

void BlockMapWriter::addData(const char* data, qint64 size)
{
    m_strong.addData(data, size);
    m_size += size;
    while (size > 0) {
        const qint64 n = qMin(size, m_blockSize - m_block.size());
        m_block.append(data, int(n));
        data += n;
        size -= n;
        if (m_block.size() == m_blockSize)
            finishBlock();
    }
}

void BlockMapWriter::finishBlock()
{
    uchar weak[4];
    qToLittleEndian<quint32>(RollingChecksum(m_block.constData(), m_block.size()).value(), weak);
    m_weak.append(reinterpret_cast<const char*>(weak), 4);
    m_block.clear();
}

QByteArray BlockMapWriter::result()
{
    // The short last block needs its weak checksum too, or the map would lack the record for its
    // digest.
    if (!m_block.isEmpty())
        finishBlock();
    const QByteArray strong = m_strong.result();
    QByteArray map;
    map.reserve(int(BlockMap::bytesFor(m_size, m_blockSize)));
    map.append(BlockMap::header(m_blockSize, m_size));
    // 12 bytes of weak checksums mean 3 records; record 2 takes weak bytes from 8 and digest bytes
    // from 32.
    const int count = m_weak.size() / 4;
    for (int i = 0; i < count; ++i) {
        map.append(m_weak.constData() + i * 4, 4);
        map.append(strong.constData() + i * BlockHasher::DigestBytes, BlockHasher::DigestBytes);
    }
    return map;
}
