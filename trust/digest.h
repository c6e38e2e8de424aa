#pragma once

#include <QByteArray>

#include <memory>

// SHA-1 and BLAKE2b-512 through OpenSSL's libcrypto, which Qt's TLS already
// brings along. Its SHA-1 uses the processor's SHA instructions and hashes
// several times faster than QCryptographicHash; its BLAKE2b measured twice
// as fast as libsodium's here. Game files are hashed before every game
// start, and while they download.
class Digest final {
public:
    enum class Algorithm { Sha1, Blake2b512 };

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
