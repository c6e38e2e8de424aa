/*
 * Wraps one OpenSSL digest context: the constructor picks the algorithm and calls reset, addData
 * feeds bytes in, and result finalises. The context and algorithm are kept, so reset can start the
 * next digest without allocating another context.
 */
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
    switch (algorithm) {
    case Algorithm::Sha1:
        m_context->algorithm = EVP_sha1();
        break;
    case Algorithm::Sha256:
        m_context->algorithm = EVP_sha256();
        break;
    case Algorithm::Blake2b512:
        m_context->algorithm = EVP_blake2b512();
        break;
    }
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
    // A failed finalisation gives an empty array, which a caller can tell from a digest by its
    // size.
    if (EVP_DigestFinal_ex(m_context->ctx, digest, &length) != 1)
        return QByteArray();
    return QByteArray(reinterpret_cast<const char*>(digest), int(length));
}
