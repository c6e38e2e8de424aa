#pragma once

#include "trust/digest.h"

#include <QByteArray>

#include <memory>
#include <thread>

// A digest of a stream, computed on a thread of its own while the data still
// arrives: by default BLAKE2b-512 (the digest minisign signs in its
// prehashed form). The caller
// hands over the bytes as it writes them to disk; hashing a multi-gigabyte
// archive then costs no time of its own after the download. The caller's
// blocks are taken as they are, never copied; at most a few wait in memory,
// and a caller that runs ahead waits for the hash. A block repair uses it for
// the whole file's digest, which costs more than copying the blocks.
class BackgroundDigest final {
public:
    explicit BackgroundDigest(Digest::Algorithm algorithm = Digest::Algorithm::Blake2b512);
    ~BackgroundDigest();
    BackgroundDigest(const BackgroundDigest&) = delete;
    BackgroundDigest& operator=(const BackgroundDigest&) = delete;

    // Hands over the next block; spareBlock() gives back an emptied one
    // (capacity kept) to fill next, or an empty array.
    void addBlock(QByteArray block);
    QByteArray spareBlock();
    void reset(); // forgets everything added so far
    // The digest (64 bytes for BLAKE2b-512) of what was added since the last reset; waits for
    // the hashing thread to catch up. Then starts over as if reset.
    QByteArray result();

private:
    struct Shared;
    void run();

    std::unique_ptr<Shared> d;
    std::thread m_thread;
};
