#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// Test data for the installer and its dialog.

// Reproducible incompressible bytes.
QByteArray randomBytes(int size, quint32 seed);
bool writeFile(const QString& path, const QByteArray& bytes); // creates the folders
QByteArray readFile(const QString& path);

// Debian's 7-Zip console (7zz) as "7z.exe" and a small "7z.dll" in dir, each
// signed with the development key.
bool putSignedExtractor(const QString& dir, bool exe = true, bool dll = true);
QString sevenZipPath();

// Packs the content of sourceDir into archivePath with "7zz a".
bool make7zArchive(const QString& sourceDir, const QString& archivePath, const QStringList& switches = {});
