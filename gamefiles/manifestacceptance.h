#pragma once

#include "gamefiles/filemanifest.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

// Whether a file manifest whose signature checked out may be used, judged
// against the newest one accepted before with the same key (the high-water
// mark). An older manifest, or the same version with other bytes, is
// refused from any server: a host that kept yesterday's files must not roll
// players back. A manifest without "version" is taken only while no
// versioned one was ever accepted. An expired manifest is refused from a
// mirror; from the update server it is used, with a warning: there it only
// means that the operator forgot to sign again, and players must not be
// locked out for it.
struct ManifestJudgement {
    enum class Verdict {
        Accepted,
        AcceptedExpired, // from the update server, past its "expires"
        Older, // a lower version than the remembered one
        OtherBytes, // the remembered version, other content
        Unversioned, // no "version", after a versioned one
        Expired, // past its "expires", from a mirror
    };
    Verdict verdict = Verdict::Accepted;
    bool remember = false; // it becomes the remembered manifest
    QString reason; // why it was refused or warned about; empty otherwise

    bool accepted() const { return verdict == Verdict::Accepted || verdict == Verdict::AcceptedExpired; }
};

class ManifestAcceptance final {
public:
    // The remembered manifest as judged against.
    struct Remembered {
        bool known = false; // false: none is remembered for the key
        qint64 version = -1; // -1: it has no "version"
        QByteArray bytes;
    };

    static ManifestJudgement judge(const FileManifest& offered, const QByteArray& offeredBytes,
        const Remembered& remembered, bool fromMirror, const QDateTime& now);
};
