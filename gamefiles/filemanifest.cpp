/*
 * Turns the JSON text of a manifest into a FileManifest: the server list, an optional version and
 * expiry, and one ManifestEntry for each listed file. Parsing runs in a single pass, and a fault
 * in the top-level fields or in an entry's path or SHA-256 ends it with an error text and without
 * ok. Block data is treated more leniently: the two block readers fill their fields or leave the
 * entry as it was. They judge the data against the entry's size, so that has to be read first.
 */
#include "gamefiles/filemanifest.h"

#include "gamefiles/blockhasher.h"
#include "gamefiles/blockmap.h"
#include "gamefiles/pathguard.h"
#include "net/serverchoice.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

namespace {

// An absent value counts as 0, while one that is present but unusable gives -1, so callers can
// tell the two apart. Both 1500 and "1500" are read as 1500.
qint64 readSize(const QJsonValue& value)
{
    if (value.isUndefined())
        return 0;
    if (value.isDouble()) {
        // The range is tested before the cast, because converting a double that qint64 cannot hold
        // is undefined. A fraction fails the last test: 12.5 casts to 12, which differs, so the
        // result is -1.
        const double number = value.toDouble();
        // Beyond 2^53 a double no longer holds every integer.
        if (number < 0 || number > 9007199254740992.0 || number != qint64(number))
            return -1;
        return qint64(number);
    }
    if (value.isString()) {
        const QString text = value.toString();
        if (text.isEmpty())
            return -1;
        // toLongLong() would also take a sign or surrounding spaces; with this loop "+5" and " 5"
        // give -1.
        for (const QChar c : text) {
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return -1;
        }
        bool ok = false;
        const qint64 number = text.toLongLong(&ok);
        // Digits alone can still overflow: a number above 2^63 - 1 clears ok and gives -1.
        return ok ? number : -1;
    }
    return -1;
}

// Needed before QByteArray::fromHex(), which skips characters that are not hex and would return a
// shorter digest. Empty text passes, so callers check the length as well.
bool isHex(const QByteArray& text)
{
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    }
    return true;
}

// Block digests that do not fit the entry are dropped, never trusted in part:
// the entry is then repaired whole, as by a launcher that knows no blocks.
void readBlocks(const QJsonValue& value, ManifestEntry* entry)
{
    const QJsonObject blocks = value.toObject();
    const qint64 blockSize = readSize(blocks.value(QLatin1String("size")));
    if (entry->size <= 0 || blockSize < FileManifest::MinBlockBytes || blockSize > FileManifest::MaxBlockBytes)
        return;
    const QJsonValue digests = blocks.value(QLatin1String("xxh128"));
    if (!digests.isString())
        return;
    const QByteArray hex = digests.toString().toLatin1();
    const qint64 count = BlockHasher::blockCount(entry->size, blockSize);
    // The digests stand in one string without separators, so its length must match the block count
    // exactly: three blocks need 3 * DigestBytes * 2 digits.
    if (hex.size() != count * BlockHasher::DigestBytes * 2 || !isHex(hex))
        return;
    // Both fields are set together after the last check, so an entry never gets a block size
    // without its digests.
    entry->blockSize = blockSize;
    entry->blockDigests = QByteArray::fromHex(hex);
}

// A block map that cannot be the map of this file, whatever its block size,
// is dropped before anything is fetched.
void readBlockMap(const QJsonValue& value, ManifestEntry* entry)
{
    const QJsonObject map = value.toObject();
    const qint64 size = readSize(map.value(QLatin1String("size")));
    // Larger blocks mean fewer digests, so the largest block size gives the lower bound for the
    // map and the smallest gives the upper one.
    if (entry->size <= 0 || size < BlockMap::bytesFor(entry->size, BlockMap::MaxBlockBytes)
        || size > BlockMap::bytesFor(entry->size, BlockMap::MinBlockBytes) || size > BlockMap::MaxBytes)
        return;
    const QByteArray hex = map.value(QLatin1String("blake2b")).toString().toLatin1();
    // A BLAKE2b-512 digest is 64 bytes, hence 128 hex digits.
    if (hex.size() != 128 || !isHex(hex))
        return;
    entry->blockMapSize = size;
    entry->blockMapDigest = QByteArray::fromHex(hex);
}

} // namespace

ExpectedDigest ManifestEntry::fileDigest() const
{
    // The SHA-256 wins whenever the entry has one; the SHA-1 serves entries listed without it.
    return sha256.isEmpty() ? ExpectedDigest::sha1(hash.toLatin1()) : ExpectedDigest::sha256(sha256);
}

QString ManifestEntry::blockMapUrl(const QString& baseUrl) const
{
    return downloadUrl(baseUrl) + QLatin1String(BlockMap::Suffix);
}

QDateTime FileManifest::parseExpiry(const QString& text)
{
    // UTC only, as the tool writes it: a local time would move with the player's zone.
    if (!text.endsWith(QLatin1Char('Z')))
        return QDateTime();
    QDateTime time = QDateTime::fromString(text, Qt::ISODate);
    if (!time.isValid())
        return QDateTime();
    return time.toUTC();
}

QString FileManifest::expiryText(const QDateTime& time)
{
    // The Z in the format is literal text, so the time must be converted to UTC first.
    // parseExpiry() reads this form back, to the whole second.
    return time.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ssZ"));
}

// Callers must look at ok before using the rest: after an error, fields read earlier, such as
// baseUrl, stay filled.
FileManifest FileManifest::parse(const QByteArray& json)
{
    FileManifest manifest;
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        manifest.error = parseError.errorString();
        return manifest;
    }
    if (!document.isObject()) {
        manifest.error = QStringLiteral("the top level is not an object");
        return manifest;
    }
    const QJsonObject top = document.object();
    manifest.baseUrl = top.value(QLatin1String("baseUrl")).toString();
    QStringList mirrors;
    for (const QJsonValue& mirror : top.value(QLatin1String("mirrors")).toArray())
        mirrors.append(mirror.toString());
    manifest.mirrors = ServerChoice::normalizedList(mirrors);
    const QJsonValue version = top.value(QLatin1String("version"));
    if (!version.isUndefined()) {
        // A number only: "12" next to 9 must not compare as text.
        manifest.version = version.isDouble() ? readSize(version) : -1;
        if (manifest.version < 0) {
            manifest.error = QStringLiteral("\"version\" is not a whole number");
            return manifest;
        }
    }
    const QJsonValue expires = top.value(QLatin1String("expires"));
    if (!expires.isUndefined()) {
        // A value that is not a string becomes empty text here, which lacks the final Z and so is
        // refused too.
        manifest.expires = parseExpiry(expires.toString());
        if (!manifest.expires.isValid()) {
            manifest.error = QStringLiteral("\"expires\" is not a UTC date and time");
            return manifest;
        }
    }
    const QJsonArray files = top.value(QLatin1String("files")).toArray();
    // Checked before memory is reserved for the entries. A missing list reads as an empty array
    // and parses as a manifest without files.
    if (files.size() > MaxEntries) {
        manifest.error = QStringLiteral("more than %1 files listed").arg(MaxEntries);
        return manifest;
    }
    manifest.entries.reserve(files.size());
    QSet<QString> seen;
    for (const QJsonValue& item : files) {
        const QJsonObject object = item.toObject();
        ManifestEntry entry;
        entry.path = object.value(QLatin1String("path")).toString();
        // Done before the comparison key is made, so "a\b" and "a/b" are stored alike.
        entry.path.replace(QLatin1Char('\\'), QLatin1Char('/'));
        entry.hash = object.value(QLatin1String("hash")).toString();
        // A missing size is kept as 0 and an unreadable one as -1; neither fails the manifest
        // here, but both make the block readers skip the entry.
        entry.size = readSize(object.value(QLatin1String("size")));
        const QJsonValue sha256 = object.value(QLatin1String("sha256"));
        if (!sha256.isUndefined()) {
            // A strong digest that cannot be checked must not quietly fall back to the SHA-1.
            const ExpectedDigest listed = ExpectedDigest::sha256(sha256.toString().toLatin1());
            if (!sha256.isString() || !listed.isWellFormed()) {
                // Entries already read are dropped, so an error never comes with half a list.
                manifest.entries.clear();
                manifest.error = QStringLiteral("\"sha256\" of %1 is not 64 hex digits").arg(entry.path);
                return manifest;
            }
            entry.sha256 = listed.hex;
        }
        const QJsonValue url = object.value(QLatin1String("url"));
        // Kept apart from the text, since an empty "url" and an absent one both read as an empty
        // string.
        entry.hasOwnUrl = !url.isUndefined();
        entry.url = url.toString();
        const QJsonValue blocks = object.value(QLatin1String("blocks"));
        if (!blocks.isUndefined())
            readBlocks(blocks, &entry);
        const QJsonValue blockMap = object.value(QLatin1String("blockMap"));
        if (!blockMap.isUndefined())
            readBlockMap(blockMap, &entry);
        // Two entries for one file (as Windows names files) would fight over it
        // on every run; a manifest like that is broken as a whole.
        const QString key = PathGuard::comparisonKey(entry.path);
        if (seen.contains(key)) {
            manifest.entries.clear();
            manifest.error = QStringLiteral("path listed twice: %1").arg(entry.path);
            return manifest;
        }
        seen.insert(key);
        manifest.entries.append(entry);
    }
    // Reached only when every entry has passed.
    manifest.ok = true;
    return manifest;
}
