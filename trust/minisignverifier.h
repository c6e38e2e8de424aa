#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>

#include <array>

// Outcome of a signature check. trustedComment, prehashed and keyId are set only when ok.
struct SignatureCheck {
    // Why a check failed, as far as it tells the operator what to do.
    enum class Refusal {
        None,
        Unusable, // no signature to speak of: malformed, legacy, no key configured, unreadable
        UntrustedKey, // signed with a key the launcher does not carry
        OtherContent, // a trusted key signed other bytes: the file changed after it was signed
        OtherComment, // the trusted comment is not the one the key signed
    };
    bool ok = false;
    Refusal refusal = Refusal::Unusable; // None when ok
    QString error;
    QString trustedComment;
    bool prehashed = false; // the default "ED" form, not the legacy "Ed"
    QByteArray keyId; // the 8-byte id of the key that signed, when ok
};

// Checks minisign signatures (Ed25519, prehashed BLAKE2b-512 "ED" and legacy
// "Ed" forms) against a fixed set of trusted public keys. Without any valid
// key every check fails.
class MinisignVerifier final {
public:
    // Base64 key lines as in a minisign .pub file (second line); a whole .pub
    // text also works. Malformed keys are ignored.
    explicit MinisignVerifier(const QStringList& publicKeys);

    bool hasKeys() const;

    // signatureFileText: the whole content of a .minisig file.
    SignatureCheck verify(const QByteArray& data, const QByteArray& signatureFileText) const;
    // Streams the file; only the prehashed form is read in blocks, a legacy
    // signature needs the whole file in memory. knownBlake2b512, the file's
    // BLAKE2b-512 computed while it was written, spares reading it again for
    // a prehashed signature.
    SignatureCheck verifyFile(const QString& path, const QByteArray& signatureFileText,
        const QByteArray& knownBlake2b512 = QByteArray()) const;
    // For a file whose BLAKE2b-512 is already known (hashed while it was
    // downloaded): only the prehashed form can be checked this way.
    SignatureCheck verifyDigest(const QByteArray& blake2b512, const QByteArray& signatureFileText) const;
    // Checks the trusted comment alone, before the file it signs is there: its
    // signature by a trusted key covers the comment. ok says nothing of a file.
    SignatureCheck verifyTrustedComment(const QByteArray& signatureFileText) const;
    // Reads the signature from signaturePath (usually path + ".minisig").
    SignatureCheck verifyFileWithSignatureFile(
        const QString& path, const QString& signaturePath, const QByteArray& knownBlake2b512 = QByteArray()) const;

    // const methods are thread-safe.

private:
    struct Key {
        std::array<unsigned char, 8> id;
        std::array<unsigned char, 32> publicKey;
    };
    struct ParsedSignature;

    SignatureCheck prepare(const QByteArray& signatureFileText, ParsedSignature* signature, const Key** key) const;
    static SignatureCheck finish(
        const ParsedSignature& signature, const Key& key, const unsigned char* message, unsigned long long messageSize);
    static SignatureCheck checkGlobal(const ParsedSignature& signature, const Key& key);
    static SignatureCheck finishPrehashed(
        const ParsedSignature& signature, const Key& key, const QByteArray& blake2b512);

    QVector<Key> m_keys;
};
