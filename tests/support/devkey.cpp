/*
 * Produces minisign key pairs and detached signatures as files. Signing reads the secret key file,
 * checks its form and checksum, signs the file's bytes or their hash, then signs that signature
 * together with the trusted comment, which ties the two to each other. The dev key functions only
 * choose paths and comments for signWithKey(). makeKeyPair() writes the layout that
 * readSecretKey() takes apart, so the field sizes in both must stay in step. Failures come back as
 * false, some of them with a logged warning.
 */
#include "tests/support/devkey.h"

#include "trust/fileclaim.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringList>

#include <sodium.h>

// Minisign's file formats, written in-process with libsodium so that the
// tests need no minisign program (there is none on Windows):
//   public key:  "Ed" | key id (8) | Ed25519 public key (32)
//   secret key:  "Ed" | kdf "\0\0" (no password) | "B2" | salt (32) | opslimit (8) | memlimit (8)
//                | key id (8) | Ed25519 secret key (64) | BLAKE2b-256 of "Ed" | key id | secret key
//   signature:   "ED" (BLAKE2b-512 of the file signed) or "Ed" (the file itself) | key id | signature,
//                then the trusted comment and the signature of signature | comment.

namespace {

constexpr int KeyIdBytes = 8;
// 2 + 2 + 2 + 32 + 8 + 8 + 8 + 64 + 32 = 158 bytes once decoded from base64; another size is
// refused.
constexpr int SecretKeyFileBytes = 2 + 2 + 2 + 32 + 8 + 8 + KeyIdBytes + crypto_sign_SECRETKEYBYTES + 32;

QString devKeyDir()
{
    return QStringLiteral(VENDRAMORIA_SOURCE_DIR "/tests/fixtures/devkey");
}

bool sodiumReady()
{
    // A static local is initialised once, even when threads race for it. sodium_init() gives 0 the
    // first time, 1 when it was done before and -1 on failure.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Gives the first line that is neither blank nor an untrusted comment, trimmed so that CRLF files
// work too; empty when the file cannot be opened or has no such line.
QByteArray keyDataOf(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    for (const QByteArray& line : file.readAll().split('\n')) {
        const QByteArray trimmed = line.trimmed();
        if (!trimmed.isEmpty() && !trimmed.startsWith("untrusted comment:"))
            return trimmed;
    }
    return {};
}

QString keyLineOf(const QString& publicKeyPath)
{
    return QString::fromLatin1(keyDataOf(publicKeyPath));
}

const unsigned char* bytes(const QByteArray& data)
{
    return reinterpret_cast<const unsigned char*>(data.constData());
}

// data() detaches a shared QByteArray, so writing through this pointer leaves other copies alone.
unsigned char* bytes(QByteArray& data)
{
    return reinterpret_cast<unsigned char*>(data.data());
}

// No key is passed, so this is the plain hash; size is the digest length in bytes, 32 for key
// checksums and 64 for prehashing a file.
QByteArray blake2b(const QByteArray& data, int size)
{
    QByteArray digest(size, Qt::Uninitialized);
    crypto_generichash(bytes(digest), size_t(size), bytes(data), size_t(data.size()), nullptr, 0);
    return digest;
}

QByteArray sign(const QByteArray& message, const QByteArray& secretKey)
{
    QByteArray signature(crypto_sign_BYTES, Qt::Uninitialized);
    crypto_sign_detached(bytes(signature), nullptr, bytes(message), size_t(message.size()), bytes(secretKey));
    return signature;
}

// QSaveFile writes to a temporary file that commit() renames over path, so a failed write leaves
// an existing file as it was.
bool writeText(const QString& path, const QByteArray& text)
{
    QSaveFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size() && file.commit();
}

// The key id and secret key of an unencrypted minisign secret key file.
bool readSecretKey(const QString& path, QByteArray* keyId, QByteArray* secretKey)
{
    // fromBase64() skips invalid characters instead of failing, so the size and the tags have to
    // show whether this is a key file.
    const QByteArray data = QByteArray::fromBase64(keyDataOf(path));
    if (data.size() != SecretKeyFileBytes || !data.startsWith("Ed") || data.mid(2, 2) != QByteArray(2, '\0')) {
        qWarning().noquote() << "not an unencrypted minisign secret key:" << path;
        return false;
    }
    // The sum is 54: the key id takes bytes 54 to 61, the secret key 62 to 125 and the checksum
    // 126 to 157.
    const int keyAt = 2 + 2 + 2 + 32 + 8 + 8;
    *keyId = data.mid(keyAt, KeyIdBytes);
    *secretKey = data.mid(keyAt + KeyIdBytes, crypto_sign_SECRETKEYBYTES);
    // Keys saved without a password may carry an empty (all-zero) checksum.
    const QByteArray checksum = data.right(32);
    // The checksum covers the leading tag, the key id and the secret key, but not the fields
    // between the tag and the key id.
    if (checksum != QByteArray(32, '\0') && blake2b(data.left(2) + *keyId + *secretKey, 32) != checksum) {
        qWarning().noquote() << "minisign secret key checksum mismatch:" << path;
        return false;
    }
    return true;
}

} // namespace

QString devPublicKey()
{
    return keyLineOf(devKeyDir() + QStringLiteral("/dev.pub"));
}

QString devSecretKeyPath()
{
    return devKeyDir() + QStringLiteral("/dev.key");
}

bool signWithDevKey(const QString& path, const QString& trustedComment)
{
    return signWithKey(devSecretKeyPath(), path, trustedComment);
}

bool signServedFile(const QString& path, const QString& servedPath)
{
    // The size is read now, so the file must have its final content before it is signed.
    return signWithDevKey(path, FileClaim::comment(servedPath, QFileInfo(path).size()));
}

bool signWithKey(const QString& secretKeyPath, const QString& path, const QString& trustedComment, bool legacy,
    const QString& signaturePath)
{
    QByteArray keyId;
    QByteArray secretKey;
    if (!sodiumReady() || !readSecretKey(secretKeyPath, &keyId, &secretKey))
        return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning().noquote() << "cannot read" << path;
        return false;
    }
    const QByteArray message = file.readAll();
    const QByteArray signature = legacy ? QByteArray("Ed") + keyId + sign(message, secretKey)
                                        : QByteArray("ED") + keyId + sign(blake2b(message, 64), secretKey);
    QByteArray comment = trustedComment.toUtf8();
    if (comment.isEmpty())
        comment = FileClaim::comment(QFileInfo(path).fileName(), message.size()).toUtf8();
    // Dropping the tag and key id leaves the 64 raw signature bytes. The comment follows them as
    // the same UTF-8 bytes that are written to the file below.
    const QByteArray globalSignature = sign(signature.mid(2 + KeyIdBytes) + comment, secretKey);
    // This has to come after the second signature, the last use of the key.
    sodium_memzero(secretKey.data(), size_t(secretKey.size()));
    const QByteArray text = "untrusted comment: signature from minisign secret key\n" + signature.toBase64()
        + "\ntrusted comment: " + comment + '\n' + globalSignature.toBase64() + '\n';
    return writeText(signaturePath.isEmpty() ? path + QStringLiteral(".minisig") : signaturePath, text);
}

bool makeKeyPair(const QString& dir, TestKeyPair* keyPair)
{
    if (!sodiumReady() || !QDir().mkpath(dir))
        return false;
    QByteArray publicKey(crypto_sign_PUBLICKEYBYTES, Qt::Uninitialized);
    QByteArray secretKey(crypto_sign_SECRETKEYBYTES, Qt::Uninitialized);
    QByteArray keyId(KeyIdBytes, Qt::Uninitialized);
    crypto_sign_keypair(bytes(publicKey), bytes(secretKey));
    randombytes_buf(keyId.data(), size_t(keyId.size()));

    const QByteArray keyHex = QByteArray(keyId).toHex().toUpper();
    // The 48 zero bytes fill salt, opslimit and memlimit, which have no use without a password.
    // The checksum is a real one, so readSecretKey() does compare it.
    const QByteArray secretFile = QByteArray("Ed") + QByteArray(2, '\0') + "B2" + QByteArray(32 + 8 + 8, '\0') + keyId
        + secretKey + blake2b(QByteArray("Ed") + keyId + secretKey, 32);
    // Built aside and handed over only when both files are written, so a failure leaves *keyPair
    // untouched.
    TestKeyPair pair;
    pair.publicKeyPath = dir + QStringLiteral("/test.pub");
    pair.secretKeyPath = dir + QStringLiteral("/test.key");
    const QByteArray publicKeyData = QByteArray("Ed") + keyId + publicKey;
    pair.publicKey = QString::fromLatin1(publicKeyData.toBase64());
    if (!writeText(pair.publicKeyPath,
            "untrusted comment: minisign public key " + keyHex + '\n' + pair.publicKey.toLatin1() + '\n')
        || !writeText(pair.secretKeyPath, "untrusted comment: minisign secret key\n" + secretFile.toBase64() + '\n'))
        return false;
    *keyPair = pair;
    return true;
}
