/*
 * Cuts a byte stream into fixed-size blocks and collects one digest for each. Whole blocks that
 * start on a boundary are hashed straight from the caller's memory, while pieces gather in one
 * streaming state that is reset after each block.
 */
#include "gamefiles/blockhasher.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

struct BlockHasher::State {
    XXH3_state_t* xxh = XXH3_createState();
    ~State() { XXH3_freeState(xxh); }
};

// A block size below 1 becomes 1, since with 0 the loop in addData would never advance.
BlockHasher::BlockHasher(qint64 blockSize)
    : m_state(new State)
    , m_blockSize(qMax<qint64>(1, blockSize))
{
    XXH3_128bits_reset(m_state->xxh);
}

// Defined here because unique_ptr needs the complete State to delete it.
BlockHasher::~BlockHasher() = default;

qint64 BlockHasher::blockCount(qint64 fileSize, qint64 blockSize)
{
    if (fileSize <= 0 || blockSize <= 0)
        return 0;
    return fileSize / blockSize + (fileSize % blockSize != 0 ? 1 : 0);
}

void BlockHasher::addData(const char* data, qint64 size)
{
    while (size > 0) {
        if (m_filled == 0 && size >= m_blockSize) {
            // A whole block in one piece: the one-shot form is the fastest.
            XXH128_canonical_t canonical;
            XXH128_canonicalFromHash(&canonical, XXH3_128bits(data, size_t(m_blockSize)));
            m_digests.append(reinterpret_cast<const char*>(canonical.digest), DigestBytes);
            data += m_blockSize;
            size -= m_blockSize;
            continue;
        }
        // With blocks of 4 and 3 bytes pending, a 6-byte piece gives 1 byte here, then a whole
        // block above, and leaves 1 pending.
        const qint64 n = qMin(size, m_blockSize - m_filled);
        XXH3_128bits_update(m_state->xxh, data, size_t(n));
        m_filled += n;
        data += n;
        size -= n;
        if (m_filled == m_blockSize)
            finishBlock();
    }
}

void BlockHasher::finishBlock()
{
    XXH128_canonical_t canonical;
    XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(m_state->xxh));
    m_digests.append(reinterpret_cast<const char*>(canonical.digest), DigestBytes);
    XXH3_128bits_reset(m_state->xxh);
    m_filled = 0;
}

QByteArray BlockHasher::result()
{
    // Closes the short block, so data added afterwards would start a new one.
    if (m_filled > 0)
        finishBlock();
    return m_digests;
}
