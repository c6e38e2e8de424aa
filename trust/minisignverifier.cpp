/*
 * Parses minisign signature texts and verifies them with libsodium against the keys decoded in the
 * constructor. Every check goes through prepare, which splits the text, fills a ParsedSignature
 * and picks the key by its id. Checks that cover content then go to finish, for the prehashed form
 * by way of finishPrehashed, with the BLAKE2b-512 digest standing in for the content. finish
 * verifies the content signature first and hands over to checkGlobal, the one place that sets ok.
 */
#include "trust/minisignverifier.h"

#include "trust/digest.h"

#include <QFile>
#include <QList>

#include <sodium.h>

#include <cstring>

namespace {

// Two algorithm letters, an 8-byte key id and the 32-byte public key: 42 bytes once decoded.
constexpr int KeyBytes = 2 + 8 + crypto_sign_PUBLICKEYBYTES;
// The same header before a 64-byte Ed25519 signature: 74 bytes once decoded.
constexpr int SignatureBytes = 2 + 8 + crypto_sign_BYTES;
constexpr int HashBytes = crypto_generichash_BYTES_MAX; // BLAKE2b-512
// A .minisig file is a few hundred bytes; anything far larger is not one.
constexpr int MaxSignatureFileBytes = 16 * 1024;
// The longest line decoded here, 74 bytes, takes 100 base64 characters, so this leaves room to
// spare.
constexpr int MaxBase64LineBytes = 256;
constexpr qint64 HashBlockBytes = 1024 * 1024;
// The legacy form signs the whole content at once, so the file has to fit in memory.
constexpr qint64 MaxLegacyFileBytes = 512 * 1024 * 1024;

bool sodiumReady()
{
    // sodium_init returns 1 when the library was already initialised, which is a success too; only
    // a negative value is a failure.
    static const bool ready = sodium_init() >= 0; // thread-safe static initialisation
    return ready;
}

// Gives the decoded bytes only when there are exactly expectedSize of them. Callers can therefore
// take an empty result as failure and copy from fixed offsets without further length checks.
QByteArray decodeBase64Line(const QByteArray& line, int expectedSize)
{
    if (line.isEmpty() || line.size() > MaxBase64LineBytes)
        return {};
    const auto result = QByteArray::fromBase64Encoding(line, QByteArray::AbortOnBase64DecodingErrors);
    if (!result || result.decoded.size() != expectedSize)
        return {};
    return result.decoded;
}

SignatureCheck failure(const QString& error, SignatureCheck::Refusal refusal = SignatureCheck::Refusal::Unusable)
{
    SignatureCheck check;
    check.refusal = refusal;
    check.error = error;
    return check;
}

} // namespace

// Filled by prepare from the signature text. Its fields are unverified input until finish or
// checkGlobal has accepted them.
struct MinisignVerifier::ParsedSignature {
    bool prehashed = false;
    std::array<unsigned char, 8> keyId {};
    std::array<unsigned char, crypto_sign_BYTES> signature {};
    std::array<unsigned char, crypto_sign_BYTES> globalSignature {};
    QByteArray trustedComment; // as signed: only the line end removed
};

MinisignVerifier::MinisignVerifier(const QStringList& publicKeys)
{
    // An entry can yield several keys, since each line is tried by itself. Lines that don't decode
    // to a key are skipped silently, so hasKeys is the way to learn that none was usable.
    for (const QString& entry : publicKeys) {
        // A key line, or a whole .pub file whose comment line is skipped.
        const QList<QByteArray> lines = entry.toUtf8().split('\n');
        for (const QByteArray& rawLine : lines) {
            const QByteArray line = rawLine.trimmed();
            if (line.isEmpty() || line.startsWith("untrusted comment:"))
                continue;
            const QByteArray decoded = decodeBase64Line(line, KeyBytes);
            if (decoded.isEmpty() || !decoded.startsWith("Ed"))
                continue;
            Key key;
            // The id sits at bytes 2 to 9 and the key at bytes 10 to 41, after the two letters
            // "Ed".
            std::memcpy(key.id.data(), decoded.constData() + 2, key.id.size());
            std::memcpy(key.publicKey.data(), decoded.constData() + 10, key.publicKey.size());
            m_keys.append(key);
        }
    }
}

bool MinisignVerifier::hasKeys() const
{
    return !m_keys.isEmpty();
}

// Success is signalled by *key being set, not by the returned check, whose ok is false in either
// case. Callers start with a null key and return the check as it is when the key is still null.
// *key points into m_keys and is valid only as long as that list is unchanged.
SignatureCheck MinisignVerifier::prepare(const QByteArray& text, ParsedSignature* signature, const Key** key) const
{
    if (m_keys.isEmpty())
        return failure(QStringLiteral("no trusted signing key is configured"), SignatureCheck::Refusal::UntrustedKey);
    if (!sodiumReady())
        return failure(QStringLiteral("the signature library could not be initialised"));
    if (text.size() > MaxSignatureFileBytes)
        return failure(QStringLiteral("malformed signature file: too large"));

    // Expected: "untrusted comment:" line, signature, "trusted comment: " line,
    // global signature. Blank lines, CR line ends and trailing blanks are tolerated.
    QList<QByteArray> lines;
    for (const QByteArray& line : text.split('\n')) {
        QByteArray stripped = line;
        // Only line ends are removed, not blanks: the trusted comment is signed byte for byte, and
        // trailing blanks may be part of it.
        while (stripped.endsWith('\r') || stripped.endsWith('\n'))
            stripped.chop(1);
        if (!stripped.trimmed().isEmpty())
            lines.append(stripped);
    }
    static const QByteArray trustedPrefix("trusted comment: ");
    // Blank lines are gone by now, so exactly four lines must be left; a fifth line of any kind
    // makes the file malformed.
    if (lines.size() != 4 || !lines.at(0).startsWith("untrusted comment:") || !lines.at(2).startsWith(trustedPrefix))
        return failure(QStringLiteral("malformed signature file"));

    const QByteArray sig = decodeBase64Line(lines.at(1).trimmed(), SignatureBytes);
    if (sig.isEmpty())
        return failure(QStringLiteral("malformed signature file: bad signature line"));
    const QByteArray global = decodeBase64Line(lines.at(3).trimmed(), crypto_sign_BYTES);
    if (global.isEmpty())
        return failure(QStringLiteral("malformed signature file: bad trusted comment signature"));

    // The case of the second letter alone tells the forms apart: "ED" signs the digest, "Ed" the
    // content itself.
    if (sig.startsWith("ED"))
        signature->prehashed = true;
    else if (sig.startsWith("Ed"))
        signature->prehashed = false;
    else
        return failure(QStringLiteral("unsupported signature algorithm"));
    // The line was decoded to exactly 74 bytes, so the id at 2 to 9 and the signature at 10 to 73
    // are both there.
    std::memcpy(signature->keyId.data(), sig.constData() + 2, signature->keyId.size());
    std::memcpy(signature->signature.data(), sig.constData() + 10, signature->signature.size());
    std::memcpy(signature->globalSignature.data(), global.constData(), signature->globalSignature.size());
    signature->trustedComment = lines.at(2).mid(trustedPrefix.size());

    // The id only selects which key to try and proves nothing; the signature must still verify
    // with that key.
    for (const Key& candidate : m_keys) {
        if (candidate.id == signature->keyId) {
            *key = &candidate;
            // An empty check, with ok still false: parsing has succeeded but nothing is verified
            // yet.
            return {};
        }
    }
    return failure(QStringLiteral("signed with an untrusted key"), SignatureCheck::Refusal::UntrustedKey);
}

SignatureCheck MinisignVerifier::finish(
    const ParsedSignature& signature, const Key& key, const unsigned char* message, unsigned long long messageSize)
{
    // Content comes before the comment, so a changed file is reported as OtherContent even if the
    // comment does not match either.
    if (crypto_sign_verify_detached(signature.signature.data(), message, messageSize, key.publicKey.data()) != 0)
        return failure(QStringLiteral("signature does not match the content"), SignatureCheck::Refusal::OtherContent);
    return checkGlobal(signature, key);
}

SignatureCheck MinisignVerifier::checkGlobal(const ParsedSignature& signature, const Key& key)
{
    // The global signature covers the signature and the trusted comment. An
    // editor may have stripped or added trailing blanks, so the trimmed
    // comment is tried as well.
    QByteArray comments[2] = { signature.trustedComment, signature.trustedComment };
    while (!comments[1].isEmpty() && (comments[1].endsWith(' ') || comments[1].endsWith('\t')))
        comments[1].chop(1);
    for (int i = 0; i < 2; ++i) {
        // Nothing was trimmed, so a second attempt would repeat the first.
        if (i == 1 && comments[1] == comments[0])
            break;
        // The signed message is the bare 64-byte signature, without its letters and key id,
        // followed directly by the comment. A 20-byte comment thus gives 84 bytes.
        QByteArray signedPart(
            reinterpret_cast<const char*>(signature.signature.data()), int(signature.signature.size()));
        signedPart += comments[i];
        if (crypto_sign_verify_detached(signature.globalSignature.data(),
                reinterpret_cast<const unsigned char*>(signedPart.constData()),
                static_cast<unsigned long long>(signedPart.size()), key.publicKey.data())
            == 0) {
            SignatureCheck check;
            check.ok = true;
            check.refusal = SignatureCheck::Refusal::None;
            // Reports the variant that verified, with or without its trailing blanks, so the
            // caller gets the text the key really signed.
            check.trustedComment = QString::fromUtf8(comments[i]);
            check.prehashed = signature.prehashed;
            check.keyId = QByteArray(reinterpret_cast<const char*>(key.id.data()), int(key.id.size()));
            return check;
        }
    }
    return failure(QStringLiteral("trusted comment signature does not match"), SignatureCheck::Refusal::OtherComment);
}

SignatureCheck MinisignVerifier::verify(const QByteArray& data, const QByteArray& signatureFileText) const
{
    ParsedSignature signature;
    const Key* key = nullptr;
    SignatureCheck prepared = prepare(signatureFileText, &signature, &key);
    if (!key)
        return prepared;

    // The legacy form signs the raw bytes, so they go to finish unhashed.
    if (!signature.prehashed) {
        return finish(signature, *key, reinterpret_cast<const unsigned char*>(data.constData()),
            static_cast<unsigned long long>(data.size()));
    }
    Digest hash(Digest::Algorithm::Blake2b512);
    hash.addData(data.constData(), data.size());
    return finishPrehashed(signature, *key, hash.result());
}

SignatureCheck MinisignVerifier::finishPrehashed(
    const ParsedSignature& signature, const Key& key, const QByteArray& blake2b512)
{
    // Also catches the empty array that Digest::result gives on failure, as well as a digest of
    // the wrong length from a caller.
    if (blake2b512.size() != HashBytes)
        return failure(QStringLiteral("the content could not be hashed"));
    // The 64 raw digest bytes are themselves the signed message, not their hex form.
    return finish(signature, key, reinterpret_cast<const unsigned char*>(blake2b512.constData()),
        static_cast<unsigned long long>(blake2b512.size()));
}

SignatureCheck MinisignVerifier::verifyDigest(const QByteArray& blake2b512, const QByteArray& signatureFileText) const
{
    ParsedSignature signature;
    const Key* key = nullptr;
    SignatureCheck prepared = prepare(signatureFileText, &signature, &key);
    if (!key)
        return prepared;
    // A legacy signature covers the content itself, which can't be recovered from a digest, so it
    // is refused here.
    if (!signature.prehashed)
        return failure(QStringLiteral("legacy signature: sign with minisign's default (prehashed) form"));
    return finishPrehashed(signature, *key, blake2b512);
}

SignatureCheck MinisignVerifier::verifyTrustedComment(const QByteArray& signatureFileText) const
{
    ParsedSignature signature;
    const Key* key = nullptr;
    SignatureCheck prepared = prepare(signatureFileText, &signature, &key);
    if (!key)
        return prepared;
    // Skips finish, as there is no content to check. The comment is proven to belong to this
    // signature, but whether the signature fits a file stays open.
    return checkGlobal(signature, *key);
}

SignatureCheck MinisignVerifier::verifyFile(
    const QString& path, const QByteArray& signatureFileText, const QByteArray& knownBlake2b512) const
{
    ParsedSignature signature;
    const Key* key = nullptr;
    SignatureCheck prepared = prepare(signatureFileText, &signature, &key);
    if (!key)
        return prepared;
    // With a usable digest the file is not even opened, so the answer is about the bytes that were
    // hashed, not those on disk now. A digest of another size, such as the default empty one, is
    // ignored and the file is read.
    if (signature.prehashed && knownBlake2b512.size() == HashBytes)
        return finishPrehashed(signature, *key, knownBlake2b512);

    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return failure(QStringLiteral("cannot read \"%1\": %2").arg(path, file.errorString()));

    if (!signature.prehashed) {
        // Tested before readAll, which would otherwise load a file of any size into memory.
        if (file.size() > MaxLegacyFileBytes)
            return failure(QStringLiteral("file too large for a legacy signature"));
        const QByteArray data = file.readAll();
        // readAll returns what it got even when it fails midway. Without this test a read error
        // would show up as a signature that does not match.
        if (file.error() != QFileDevice::NoError)
            return failure(QStringLiteral("cannot read \"%1\": %2").arg(path, file.errorString()));
        return finish(signature, *key, reinterpret_cast<const unsigned char*>(data.constData()),
            static_cast<unsigned long long>(data.size()));
    }

    Digest hash(Digest::Algorithm::Blake2b512);
    // Left uninitialised because read fills it; only the n bytes just read are hashed, so a short
    // last block adds no leftovers.
    QByteArray block(int(HashBlockBytes), Qt::Uninitialized);
    for (;;) {
        const qint64 n = file.read(block.data(), HashBlockBytes);
        // Negative is a read error and 0 the end of the file; they must stay apart, or a broken
        // read would pass for a shorter file.
        if (n < 0)
            return failure(QStringLiteral("cannot read \"%1\": %2").arg(path, file.errorString()));
        if (n == 0)
            break;
        hash.addData(block.constData(), n);
    }
    return finishPrehashed(signature, *key, hash.result());
}

SignatureCheck MinisignVerifier::verifyFileWithSignatureFile(
    const QString& path, const QString& signaturePath, const QByteArray& knownBlake2b512) const
{
    // The signature is read first, so a missing one is reported before the signed file is opened.
    QFile signatureFile(signaturePath);
    if (!signatureFile.open(QIODevice::ReadOnly))
        return failure(
            QStringLiteral("cannot read signature \"%1\": %2").arg(signaturePath, signatureFile.errorString()));
    // One byte more than allowed, so an oversized file is reported as such.
    const QByteArray text = signatureFile.read(MaxSignatureFileBytes + 1);
    // An oversized text arrives with 16385 bytes, one over the limit, and prepare refuses it as
    // too large instead of parsing a cut-off text.
    return verifyFile(path, text, knownBlake2b512);
}
