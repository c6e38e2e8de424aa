/*
 * Holds a listed digest and judges its form. The hex is lowercased on the way in, so that matches
 * can compare plain bytes once length and characters are checked.
 */
#include "trust/expecteddigest.h"

ExpectedDigest ExpectedDigest::of(Digest::Algorithm algorithm, const QByteArray& hex)
{
    ExpectedDigest digest;
    digest.algorithm = algorithm;
    digest.hex = hex.toLower();
    return digest;
}

int ExpectedDigest::hexDigits(Digest::Algorithm algorithm)
{
    switch (algorithm) {
    case Digest::Algorithm::Sha1:
        return 40;
    case Digest::Algorithm::Sha256:
        return 64;
    case Digest::Algorithm::Blake2b512:
        return 128;
    }
    return 0;
}

bool ExpectedDigest::isWellFormed() const
{
    // An empty value fails here too. A 40-digit value passes for SHA-1 but not for SHA-256.
    if (hex.size() != hexDigits(algorithm))
        return false;
    for (const char c : hex) {
        // Uppercase is refused; it can only come from setting hex without going through of.
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

QString ExpectedDigest::name() const
{
    switch (algorithm) {
    case Digest::Algorithm::Sha1:
        return QStringLiteral("SHA-1");
    case Digest::Algorithm::Sha256:
        return QStringLiteral("SHA-256");
    case Digest::Algorithm::Blake2b512:
        return QStringLiteral("BLAKE2b-512");
    }
    return QString();
}
