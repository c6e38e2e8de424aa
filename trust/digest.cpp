#include "trust/digest.h"

#include <openssl/evp.h>

struct Digest::Context {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const EVP_MD* algorithm = nullptr;
    ~Context() { EVP_MD_CTX_free(ctx); }
};

Digest::Digest(Algorithm algorithm)
    : m_context(new Context)
{
    m_context->algorithm = algorithm == Algorithm::Sha1 ? EVP_sha1() : EVP_blake2b512();
    reset();
}

Digest::~Digest() = default;

void Digest::reset()
{
    EVP_DigestInit_ex(m_context->ctx, m_context->algorithm, nullptr);
}

void Digest::addData(const char* data, qint64 size)
{
    if (size > 0)
        EVP_DigestUpdate(m_context->ctx, data, size_t(size));
}

QByteArray Digest::result()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(m_context->ctx, digest, &length) != 1)
        return QByteArray();
    return QByteArray(reinterpret_cast<const char*>(digest), int(length));
}
