#pragma once

#include "trust/digest.h"

#include <QByteArray>
#include <QString>

// The digest a file must have: which algorithm, and its value as listed.
// Empty: nothing is checked. A value of the wrong length or with other
// characters than hex digits never matches anything.
struct ExpectedDigest {
    Digest::Algorithm algorithm = Digest::Algorithm::Sha1;
    QByteArray hex; // lowercase

    // hex in any letter case.
    static ExpectedDigest of(Digest::Algorithm algorithm, const QByteArray& hex);
    static ExpectedDigest sha1(const QByteArray& hex) { return of(Digest::Algorithm::Sha1, hex); }
    static ExpectedDigest sha256(const QByteArray& hex) { return of(Digest::Algorithm::Sha256, hex); }

    bool isEmpty() const { return hex.isEmpty(); }
    // As many hex digits as the algorithm gives.
    bool isWellFormed() const;
    // actualHex (lowercase, as Digest::hexResult gives it) is the expected value.
    bool matches(const QByteArray& actualHex) const { return isWellFormed() && actualHex == hex; }
    // "SHA-1" or "SHA-256", for messages.
    QString name() const;

    // Hex digits of a digest of algorithm.
    static int hexDigits(Digest::Algorithm algorithm);
};
