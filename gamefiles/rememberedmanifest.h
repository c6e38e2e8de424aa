#pragma once

#include "gamefiles/filemanifest.h"
#include "gamefiles/manifestacceptance.h"
#include "trust/minisignverifier.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

// The newest file manifest accepted, with its signature, kept per signing
// key in the launcher's data folder ("manifest-KEYID.signed"): the high-water
// mark that older manifests are judged against, the mirrors known at the next
// start, and the files a player may play with while no server answers.
// Written atomically; checked again (signature, key, content) whenever it is
// read, so a file changed on disk is ignored, with a log line, never trusted.
// Blocking file I/O: small files, read and written once per run.
class RememberedManifest final {
public:
    struct Loaded {
        bool ok = false; // false: none kept, or it failed the check
        QByteArray bytes;
        QByteArray signature;
        QByteArray keyId;
        FileManifest manifest;
    };

    // dir empty: nothing is kept and nothing is found.
    RememberedManifest(const QString& dir, const QStringList& trustedKeys);

    // The manifest's own signature check, for one fetched and one read back alike.
    static SignatureCheck checkSignature(
        const QStringList& trustedKeys, const QByteArray& manifest, const QByteArray& signature);

    // The one kept for the key with this id.
    Loaded load(const QByteArray& keyId) const;
    // The highest version kept for any trusted key (an unversioned one only
    // when there is nothing else).
    Loaded newest() const;
    // Judges a manifest whose signature checked out (made with keyId) against
    // the one kept for that key (ManifestAcceptance), and keeps it when it is
    // accepted and new; a failure to keep it is logged, not a refusal.
    ManifestJudgement admit(const FileManifest& manifest, const QByteArray& bytes, const QByteArray& signature,
        const QByteArray& keyId, bool fromMirror) const;
    // Replaces the one kept for keyId; false with *error when it could not be written.
    bool store(const QByteArray& keyId, const QByteArray& manifest, const QByteArray& signature, QString* error) const;

    QString pathFor(const QByteArray& keyId) const;

private:
    Loaded read(const QString& path, const QByteArray& keyId) const;

    QString m_dir;
    QStringList m_trustedKeys;
};
