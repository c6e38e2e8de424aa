#pragma once

#include <QByteArray>

// Data for the tests' files.

// size bytes that look random and compress badly; the same for the same seed,
// different for another.
QByteArray pattern(int size, int seed = 1);

// The SHA-1 digest of data in lower-case hex, as the manifests give it.
QByteArray sha1Hex(const QByteArray& data);

// The SHA-256 digest of data in lower-case hex, as the manifests give it.
QByteArray sha256Hex(const QByteArray& data);
