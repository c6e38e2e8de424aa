#pragma once

#include "trust/expecteddigest.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QVector>

// One entry of the file manifest, as read (not yet checked against the disk).
struct ManifestEntry {
    QString path; // relative to the game folder, "/" separators
    QString hash; // SHA-1 as written in the manifest
    QByteArray sha256; // "sha256", lowercase hex; empty when the entry lists none
    qint64 size = 0; // -1 when the value is not a number
    // The entry's own "url" (any value counts, read as text); without one the
    // file comes from the manifest's baseUrl + path, which is only put
    // together when needed: a long baseUrl copied into every entry would cost
    // far more memory than the manifest's size cap lets the document take.
    QString url;
    bool hasOwnUrl = false;
    // Optional digests of the file's fixed-size blocks (BlockHasher), for
    // fetching only the changed parts of a large file. Empty when the entry
    // has none or they do not fit its size.
    qint64 blockSize = 0;
    QByteArray blockDigests; // BlockHasher::DigestBytes per block, in file order

    // Optional block map published beside the file (BlockMap), fetched only
    // when the file needs repair: its size and BLAKE2b-512 digest. Zero and
    // empty when the entry lists none or it cannot be the map of this file.
    qint64 blockMapSize = 0;
    QByteArray blockMapDigest; // raw

    // What vouches for the whole file: the SHA-256 where listed (a SHA-1
    // twin can be made to order), else the SHA-1 of older manifests. The
    // check on disk and every repair ask this, never "hash" directly.
    ExpectedDigest fileDigest() const;
    bool hasBlocks() const { return !blockDigests.isEmpty(); }
    bool hasBlockMap() const { return !blockMapDigest.isEmpty(); }
    QString downloadUrl(const QString& baseUrl) const { return hasOwnUrl ? url : baseUrl + path; }
    QString blockMapUrl(const QString& baseUrl) const;
};

// The file manifest the update server publishes:
// {"baseUrl": "...", "files": [{"path", "size", "hash", ["sha256"], ["url"], ["blocks"], ["blockMap"]}, ...],
//  ["mirrors": [...]], ["version": N], ["expires": "YYYY-MM-DDTHH:MM:SSZ"]}
// where "hash" is the file's SHA-1 and "sha256" its SHA-256 (64 hex digits;
// any other value refuses the whole manifest), "blocks" is {"size": BLOCK_BYTES, "xxh128": "HEX..."}, 32 hex digits
// per block, "blockMap" is {"size": BYTES, "blake2b": "HEX"} (128 hex digits)
// for the file's block map at its URL + ".blocks", and "mirrors" the base
// URLs of the update server's mirrors. "version" (a whole number) grows with
// each manifest published and "expires" says when it goes stale (UTC);
// ManifestAcceptance judges both. Launchers that know none of them read
// such a manifest as before.
struct FileManifest {
    bool ok = false;
    QString error; // why the document was refused
    QString baseUrl;
    QVector<ManifestEntry> entries;
    // The usable http and https bases of "mirrors", in order, each once;
    // anything else in the array is left out.
    QStringList mirrors;
    qint64 version = -1; // -1: the manifest has no "version"
    QDateTime expires; // UTC; invalid: the manifest has no "expires"

    bool hasVersion() const { return version >= 0; }

    // A real game lists about 3,000 files in about 500 KB. Past these caps a
    // manifest is refused whole: the verification's memory grows with both.
    static constexpr qint64 MaxBytes = 8 * 1024 * 1024;
    static constexpr int MaxEntries = 50000;

    static constexpr qint64 MinBlockBytes = 64 * 1024;
    static constexpr qint64 MaxBlockBytes = 64 * 1024 * 1024;

    static FileManifest parse(const QByteArray& json);
    // Where the file manifest lies under the update server's base URL.
    static QString urlUnder(const QString& baseUrl) { return baseUrl + QStringLiteral("/manifest.json"); }
    // "expires" both ways: ISO 8601 in UTC with its "Z"; invalid for anything else.
    static QDateTime parseExpiry(const QString& text);
    static QString expiryText(const QDateTime& time);
};
