#pragma once

#include <QByteArray>

#include <memory>

// SHA-1 through OpenSSL's libcrypto, which Qt's TLS already brings along: it
// uses the processor's SHA instructions where there are some, and so hashes
// several times faster than QCryptographicHash. Game files are hashed before
// every game start, and while they download.
class Sha1Digest final {
public:
    Sha1Digest();
    ~Sha1Digest();
    Sha1Digest(const Sha1Digest&) = delete;
    Sha1Digest& operator=(const Sha1Digest&) = delete;

    void addData(const char* data, qint64 size);
    void reset();
    QByteArray hexResult(); // 40 lowercase hex digits; ends this digest until reset()

private:
    struct Context;
    std::unique_ptr<Context> m_context;
};
