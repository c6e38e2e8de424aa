#pragma once

#include <QByteArray>

#include <memory>

// SHA-1, SHA-256 and BLAKE2b-512 through OpenSSL's libcrypto, which Qt's TLS
// already brings along. Its SHA-1 and SHA-256 use the processor's SHA
// instructions and hash several times faster than QCryptographicHash (SHA-256
// within 4 % of SHA-1 here, 2.7 times as fast as libsodium's BLAKE2b-256);
// its BLAKE2b measured twice as fast as libsodium's. Game files are hashed
// before every game start, and while they download.
class Digest final {
public:
    enum class Algorithm { Sha1, Sha256, Blake2b512 };

    explicit Digest(Algorithm algorithm = Algorithm::Sha1);
    ~Digest();
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;

    void addData(const char* data, qint64 size);
    void reset();
    QByteArray result(); // raw bytes; ends this digest until reset()
    QByteArray hexResult() { return result().toHex(); } // lowercase

private:
    struct Context;
    std::unique_ptr<Context> m_context;
};
