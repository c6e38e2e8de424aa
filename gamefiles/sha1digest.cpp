/*
 * Computes a SHA-1 over data fed in pieces, with one OpenSSL context for the object's whole life.
 * The constructor already starts a digest, so addData() may follow at once; after hexResult(),
 * reset() must come before new data.
 */
#include "sha1digest.h"

#include <openssl/evp.h>

struct Sha1Digest::Context {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(ctx); }
};

Sha1Digest::Sha1Digest()
    : m_context(new Context)
{
    reset();
}

Sha1Digest::~Sha1Digest() = default;

void Sha1Digest::reset()
{
    EVP_DigestInit_ex(m_context->ctx, EVP_sha1(), nullptr);
}

void Sha1Digest::addData(const char* data, qint64 size)
{
    if (size > 0)
        EVP_DigestUpdate(m_context->ctx, data, size_t(size));
}

QByteArray Sha1Digest::hexResult()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(m_context->ctx, digest, &length) != 1)
        return QByteArray();
    return QByteArray(reinterpret_cast<const char*>(digest), int(length)).toHex();
}
