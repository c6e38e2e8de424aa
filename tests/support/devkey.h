#pragma once

#include <QString>

// Signing in minisign's formats, for tests (in-process, with libsodium).

// The base64 key line of tests/fixtures/devkey/dev.pub (for UpdaterSettings::trustedKeys).
QString devPublicKey();
QString devSecretKeyPath();

// Writes path + ".minisig" with the development key (prehashed form).
bool signWithDevKey(const QString& path, const QString& trustedComment = {});
// The same for a file the launcher fetches from servedPath under the update
// server's root ("models/models.7z"): the trusted comment claims that path
// and the file's size, as an operator signs with minisign -t.
bool signServedFile(const QString& path, const QString& servedPath);

// Writes path + ".minisig" (or signaturePath when given) with any secret key
// (no password); legacy: the non-prehashed form (minisign -l). Without a
// trusted comment it claims the file's name and size, as a file at the
// update server's root is signed.
bool signWithKey(const QString& secretKeyPath, const QString& path, const QString& trustedComment = {},
    bool legacy = false, const QString& signaturePath = {});

// A fresh key pair in dir (made when missing), as "minisign -G -W" writes it:
// another signer than the dev key.
struct TestKeyPair {
    QString publicKey; // base64 key line
    QString publicKeyPath; // dir + "/test.pub"
    QString secretKeyPath; // dir + "/test.key"
};
bool makeKeyPair(const QString& dir, TestKeyPair* keyPair);
