#include "gamefiles/blockmatcher.h"

#include "gamefiles/blockhasher.h"
#include "gamefiles/rollingchecksum.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cstring>

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace {

constexpr qint64 ReadBytes = 4 * 1024 * 1024;
// Candidates whose digest then disagrees cost a block's digest each; past
// this many per block of the map (data the weak checksum spreads badly) the
// search gives up rather than take the time of a whole download.
constexpr qint64 FalseCandidatesPerBlock = 4;
constexpr qint64 FalseCandidatesAtLeast = 65536;

quint32 filterHash(quint32 weak)
{
    return weak * 0x9E3779B1u;
}

} // namespace

BlockMatcher::BlockMatcher(const BlockMap& map)
    : m_map(map)
{
    const int count = int(map.blockCount());
    const int full = map.fileSize % map.blockSize == 0 ? count : count - 1;
    m_byWeak.reserve(full);
    for (int i = 0; i < full; ++i)
        m_byWeak.append(qMakePair(map.weak.at(i), i));
    std::sort(m_byWeak.begin(), m_byWeak.end());
    // About 16 bits per block: one position in several thousand passes the filter by chance.
    int bits = 16;
    while (bits < 26 && (qint64(1) << bits) < qint64(full) * 16)
        ++bits;
    m_filter.fill(0, (1 << bits) / 64);
    m_filterShift = 32 - bits;
    for (const auto& entry : qAsConst(m_byWeak)) {
        const quint32 h = filterHash(entry.first) >> m_filterShift;
        m_filter[int(h / 64)] |= quint64(1) << (h % 64);
    }
}

bool BlockMatcher::mayHold(quint32 weak) const
{
    const quint32 h = filterHash(weak) >> m_filterShift;
    return (m_filter.at(int(h / 64)) >> (h % 64)) & 1;
}

bool BlockMatcher::holdsBlock(const char* data, qint64 length, qint64 index) const
{
    XXH128_canonical_t canonical;
    XXH128_canonicalFromHash(&canonical, XXH3_128bits(data, size_t(length)));
    return std::memcmp(
               canonical.digest, m_map.strong.constData() + index * BlockHasher::DigestBytes, BlockHasher::DigestBytes)
        == 0;
}

// Every block with this weak checksum and the digest of the full block at
// data is found at old offset at (a block may recur: runs of zeros do). The
// first such block's index, or -1.
int BlockMatcher::matchAt(const char* data, quint32 weak, QVector<qint64>& offsets, qint64 at, qint64* misses) const
{
    auto it = std::lower_bound(m_byWeak.cbegin(), m_byWeak.cend(), qMakePair(weak, 0));
    int first = -1;
    bool hashed = false;
    XXH128_canonical_t canonical;
    for (; it != m_byWeak.cend() && it->first == weak; ++it) {
        if (!hashed) {
            XXH128_canonicalFromHash(&canonical, XXH3_128bits(data, size_t(m_map.blockSize)));
            hashed = true;
        }
        if (std::memcmp(canonical.digest, m_map.strong.constData() + qint64(it->second) * BlockHasher::DigestBytes,
                BlockHasher::DigestBytes)
            != 0)
            continue;
        if (first < 0)
            first = it->second;
        if (offsets.at(it->second) < 0)
            offsets[it->second] = at;
    }
    if (hashed && first < 0)
        ++*misses;
    return first;
}

BlockMatches BlockMatcher::find(const QString& oldPath, const std::atomic_bool* stop) const
{
    BlockMatches result;
    const qint64 block = m_map.blockSize;
    const qint64 count = m_map.blockCount();
    const qint64 fullBlocks = m_byWeak.size();
    result.oldOffsets.fill(-1, int(count));
    const QFileInfo info(oldPath);
    // Never read through a link: the old copy must be the file itself.
    if (info.isSymLink() || info.isJunction() || !info.isFile()) {
        result.errorText = QStringLiteral("the old copy is not a plain file");
        return result;
    }
    QFile old(oldPath);
    if (!old.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        result.errorText = QStringLiteral("cannot read the old copy: %1").arg(old.errorString());
        return result;
    }
    const qint64 oldSize = old.size();
    // Holds old[bufferStart, bufferStart + filled): the window and what follows it.
    QByteArray buffer(int(ReadBytes + block + 1), Qt::Uninitialized);
    qint64 bufferStart = 0;
    qint64 filled = 0;
    const auto ensure = [&](qint64 at, qint64 bytes) {
        if (at + bytes <= bufferStart + filled)
            return true;
        qint64 keep = 0;
        if (at < bufferStart + filled) {
            keep = bufferStart + filled - at;
            std::memmove(buffer.data(), buffer.constData() + (at - bufferStart), size_t(keep));
        } else if (!old.seek(at)) {
            return false;
        }
        bufferStart = at;
        filled = keep;
        while (filled < bytes) {
            const qint64 n = old.read(buffer.data() + filled, buffer.size() - filled);
            if (n <= 0)
                return false;
            filled += n;
        }
        return true;
    };

    RollingChecksum weak;
    bool rolled = false; // weak holds the window at p
    qint64 expected = -1; // the block that follows the last one found
    qint64 misses = 0; // candidates the digest turned away
    const qint64 maxMisses = qMax(FalseCandidatesAtLeast, FalseCandidatesPerBlock * count);
    qint64 p = 0;
    while (p + block <= oldSize) {
        if (stop && stop->load()) {
            result.errorText = QStringLiteral("stopped");
            return result;
        }
        // The window, and the byte after it for the next roll.
        if (!ensure(p, qMin(block + 1, oldSize - p))) {
            result.errorText = QStringLiteral("the old copy changed while it was read");
            return result;
        }
        const char* window = buffer.constData() + (p - bufferStart);
        // Where the copy goes on as the new version does, one digest settles it.
        if (!rolled && expected >= 0 && expected < fullBlocks && holdsBlock(window, block, expected)) {
            if (result.oldOffsets.at(int(expected)) < 0)
                result.oldOffsets[int(expected)] = p;
            ++expected;
            p += block;
            continue;
        }
        if (!rolled) {
            weak.reset(window, block);
            rolled = true;
        }
        // Rolls on through what the buffer holds.
        const qint64 last = qMin(bufferStart + filled, oldSize) - block - 1;
        for (;;) {
            const quint32 value = weak.value();
            if (mayHold(value)) {
                const int found = matchAt(window, value, result.oldOffsets, p, &misses);
                if (found >= 0) {
                    expected = found + 1;
                    p += block;
                    rolled = false;
                    break;
                }
            }
            if (p > last)
                break;
            weak.roll(uchar(window[0]), uchar(window[block]));
            ++window;
            ++p;
        }
        if (misses > maxMisses) {
            result.errorText = QStringLiteral("too many false candidates in the old copy");
            return result;
        }
        // At the end of the copy; otherwise the buffer is refilled.
        if (rolled && p + block >= oldSize)
            break;
    }
    old.close();

    // The last block, when shorter, is looked for where it would lie if the
    // copy ended like the new version, or right after the block before it.
    const qint64 lastLength = m_map.blockLength(count - 1);
    if (lastLength < block && result.oldOffsets.at(int(count - 1)) < 0) {
        QVector<qint64> candidates { oldSize - lastLength };
        if (count > 1 && result.oldOffsets.at(int(count - 2)) >= 0)
            candidates.append(result.oldOffsets.at(int(count - 2)) + block);
        QFile again(oldPath);
        if (again.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
            QByteArray tail(int(lastLength), Qt::Uninitialized);
            for (const qint64 at : qAsConst(candidates)) {
                if (at < 0 || at + lastLength > oldSize || !again.seek(at)
                    || again.read(tail.data(), lastLength) != lastLength)
                    continue;
                if (holdsBlock(tail.constData(), lastLength, count - 1)) {
                    result.oldOffsets[int(count - 1)] = at;
                    break;
                }
            }
        }
    }
    for (const qint64 at : qAsConst(result.oldOffsets))
        result.foundBlocks += at >= 0 ? 1 : 0;
    result.ok = true;
    return result;
}
