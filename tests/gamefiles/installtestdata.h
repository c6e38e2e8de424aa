#pragma once

#include "tests/support/testfiles.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

// Test data for the installer and its dialog.

// Reproducible incompressible bytes.
QByteArray randomBytes(int size, quint32 seed);

// Debian's 7-Zip console (7zz) as "7z.exe" and a small "7z.dll" in dir, each
// signed with the development key.
bool putSignedExtractor(const QString& dir, bool exe = true, bool dll = true);
