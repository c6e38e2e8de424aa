#pragma once

#include "trust/expecteddigest.h"

#include <QByteArray>
#include <QString>

// One manifest entry's place on disk, as a check on a pool thread sees it.
struct LocalFileCheck {
    QString localPath;
    qint64 size = 0;
    ExpectedDigest digest; // ManifestEntry::fileDigest
    qint64 blockSize = 0; // > 0: the entry lists block digests
    bool skip = false; // the entry may not be touched: nothing is read
};

// What the disk holds at one entry's place.
struct LocalFile {
    enum class State { Skipped, Missing, NotAFile, SizeDiffers, Hashed, Unreadable };
    State state = State::Skipped;
    QByteArray digest; // lowercase hex, of the check's algorithm, for Hashed
    qint64 size = -1; // for Hashed and SizeDiffers
    // The copy's block digests, when its entry lists blocks and the copy
    // turned out wrong: what a block repair may keep of it.
    QByteArray blockDigests;
};

// Reads the file once for its digest (of the algorithm the check names) and,
// when the entry lists them, its block digests; never through a link. Runs on
// pool threads: large unbuffered reads keep the cores on the digest rather
// than on copying.
LocalFile checkLocalFile(const LocalFileCheck& item);
