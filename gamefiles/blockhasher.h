#pragma once

#include <QByteArray>

#include <memory>

// Digests of the fixed-size blocks of a file, as the file manifest lists them
// for large files: XXH3-128 of each block (the last one may be shorter), 16
// bytes each in xxHash's canonical byte order. They only say which blocks of
// an old copy can stay; whether a file is good is decided by the whole file's
// digest alone (SHA-256, or SHA-1 in older manifests). XXH3 hashes an order
// of magnitude faster, so working them out in the same read costs the
// verification next to nothing.
class BlockHasher final {
public:
    static constexpr int DigestBytes = 16;

    explicit BlockHasher(qint64 blockSize);
    ~BlockHasher();
    BlockHasher(const BlockHasher&) = delete;
    BlockHasher& operator=(const BlockHasher&) = delete;

    void addData(const char* data, qint64 size); // pieces of any size, in file order
    QByteArray result(); // the digests of every block so far, the last partial block included

    static qint64 blockCount(qint64 fileSize, qint64 blockSize);

private:
    void finishBlock();

    struct State;
    std::unique_ptr<State> m_state;
    qint64 m_blockSize;
    qint64 m_filled = 0; // bytes of the current block so far
    QByteArray m_digests;
};
