/*
 * Keeps one signed manifest per key id on disk and judges newly fetched ones against it. admit
 * loads the one kept under the same key, passes it to ManifestAcceptance and calls store only for
 * an accepted manifest that is to be remembered. store writes what pack lays out; read takes it
 * apart again and repeats the signature, key and parse checks before it sets ok. Reading ends in
 * an empty Loaded whether the file is absent or refused.
 */
#include "gamefiles/rememberedmanifest.h"

#include "net/downloadlimits.h"
#include "platform/filereplace.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QTemporaryFile>

namespace {

// pathFor builds the file names from these two, and newest searches by them and cuts them off
// again to get the key id.
const QString prefix = QStringLiteral("manifest-");
const QString suffix = QStringLiteral(".signed");

// The file: the signature's length in decimal and a line end, the signature,
// then the manifest exactly as it was signed.
QByteArray pack(const QByteArray& manifest, const QByteArray& signature)
{
    // A signature of 300 bytes gives "300", the line end, the signature from offset 4 and the
    // manifest from offset 304.
    return QByteArray::number(signature.size()) + '\n' + signature + manifest;
}

bool unpack(const QByteArray& file, QByteArray* manifest, QByteArray* signature)
{
    const int lineEnd = file.indexOf('\n');
    // At most 8 digits keep the number within an int and the sum below from overflowing. A file
    // without a line end gives -1 and is refused too.
    if (lineEnd <= 0 || lineEnd > 8)
        return false;
    bool ok = false;
    const int length = file.left(lineEnd).toInt(&ok);
    if (!ok || length <= 0 || length > DownloadLimits::SignatureBytes || lineEnd + 1 + length > file.size())
        return false;
    *signature = file.mid(lineEnd + 1, length);
    *manifest = file.mid(lineEnd + 1 + length);
    return true;
}

} // namespace

RememberedManifest::RememberedManifest(const QString& dir, const QStringList& trustedKeys)
    : m_dir(dir)
    , m_trustedKeys(trustedKeys)
{
}

SignatureCheck RememberedManifest::checkSignature(
    const QStringList& trustedKeys, const QByteArray& manifest, const QByteArray& signature)
{
    return MinisignVerifier(trustedKeys).verify(manifest, signature);
}

QString RememberedManifest::pathFor(const QByteArray& keyId) const
{
    // newest turns this hex back into the id, so an 8-byte id gives 16 digits.
    return m_dir + QLatin1Char('/') + prefix + QString::fromLatin1(keyId.toHex().toUpper()) + suffix;
}

RememberedManifest::Loaded RememberedManifest::load(const QByteArray& keyId) const
{
    if (m_dir.isEmpty() || keyId.isEmpty())
        return Loaded();
    return read(pathFor(keyId), keyId);
}

RememberedManifest::Loaded RememberedManifest::read(const QString& path, const QByteArray& keyId) const
{
    Loaded loaded;
    QFile file(path);
    if (!file.exists())
        return loaded;
    // Returns a fresh Loaded, not the half-filled one: admit copies bytes and version without
    // looking at ok first.
    const auto ignored = [&path](const QString& why) {
        qWarning() << "[ERROR] Manifest recordado ignorado:" << path << why;
        return Loaded();
    };
    // The 16 bytes leave room for the length line, at most 8 digits and a line end. The size is
    // tested before readAll() so that an oversized file is not loaded into memory.
    const qint64 maxBytes = FileManifest::MaxBytes + DownloadLimits::SignatureBytes + 16;
    if (!file.open(QIODevice::ReadOnly))
        return ignored(file.errorString());
    if (file.size() > maxBytes)
        return ignored(QStringLiteral("too large"));
    if (!unpack(file.readAll(), &loaded.bytes, &loaded.signature))
        return ignored(QStringLiteral("not in the launcher's format"));
    // Checked before parsing, so the parser sees only bytes signed with one of the trusted keys.
    const SignatureCheck check = checkSignature(m_trustedKeys, loaded.bytes, loaded.signature);
    if (!check.ok)
        return ignored(QStringLiteral("signature: ") + check.error);
    // Kept under one key, signed by another: not the mark of that key.
    if (check.keyId != keyId)
        return ignored(QStringLiteral("signed by another key"));
    loaded.manifest = FileManifest::parse(loaded.bytes);
    if (!loaded.manifest.ok)
        return ignored(loaded.manifest.error);
    loaded.keyId = keyId;
    loaded.ok = true;
    return loaded;
}

RememberedManifest::Loaded RememberedManifest::newest() const
{
    Loaded best;
    if (m_dir.isEmpty())
        return best;
    const QDir dir(m_dir);
    for (const QString& name : dir.entryList({ prefix + QLatin1Char('*') + suffix }, QDir::Files)) {
        // The search pattern guarantees both prefix and suffix, so the length passed to mid() is
        // not negative.
        const QByteArray keyId
            = QByteArray::fromHex(name.mid(prefix.size(), name.size() - prefix.size() - suffix.size()).toLatin1());
        if (keyId.size() != 8)
            continue;
        Loaded loaded = read(dir.filePath(name), keyId);
        // The first good one is taken whatever its version; after that only a strictly higher
        // version replaces it.
        if (loaded.ok && (!best.ok || loaded.manifest.version > best.manifest.version))
            best = std::move(loaded);
    }
    return best;
}

ManifestJudgement RememberedManifest::admit(const FileManifest& manifest, const QByteArray& bytes,
    const QByteArray& signature, const QByteArray& keyId, bool fromMirror) const
{
    // Must be read before store replaces it. With nothing usable kept, known is false and the
    // other fields come from an empty Loaded.
    const Loaded before = load(keyId);
    ManifestAcceptance::Remembered mark;
    mark.known = before.ok;
    mark.version = before.manifest.version;
    mark.bytes = before.bytes;
    const ManifestJudgement judgement
        = ManifestAcceptance::judge(manifest, bytes, mark, fromMirror, QDateTime::currentDateTimeUtc());
    QString error;
    if (judgement.accepted() && judgement.remember && !store(keyId, bytes, signature, &error))
        qWarning() << "[ERROR] No se pudo guardar el manifest:" << pathFor(keyId) << error;
    return judgement;
}

bool RememberedManifest::store(
    const QByteArray& keyId, const QByteArray& manifest, const QByteArray& signature, QString* error) const
{
    // Counts as success, so admit logs no error when keeping is turned off.
    if (m_dir.isEmpty())
        return true;
    if (!QDir().mkpath(m_dir)) {
        *error = QStringLiteral("cannot create %1").arg(m_dir);
        return false;
    }
    const QString target = pathFor(keyId);
    QString source;
    {
        // Made beside the target, so that the replacement stays on one volume.
        QTemporaryFile temporary(target + QStringLiteral(".XXXXXX"));
        // The file has to outlive this object to be moved into place, so each failure after open()
        // must delete it by hand.
        temporary.setAutoRemove(false);
        if (!temporary.open()) {
            *error = temporary.errorString();
            return false;
        }
        source = temporary.fileName();
        const QByteArray content = pack(manifest, signature);
        // Flushing here brings a late write error out while the old file is still untouched.
        if (temporary.write(content) != content.size() || !temporary.flush()) {
            *error = temporary.errorString();
            temporary.remove();
            return false;
        }
        // The handle goes with the object: Windows renames no open file.
    }
    if (!replaceFile(source, target, error)) {
        QFile::remove(source);
        return false;
    }
    syncFolder(m_dir);
    return true;
}
