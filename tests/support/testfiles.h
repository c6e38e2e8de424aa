#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// Small file helpers shared by the tests.

// Writes data to path (replacing what was there), making the parent folders first.
bool writeFile(const QString& path, const QByteArray& data);

// The file's contents; empty when it is missing or can't be read.
QByteArray readFile(const QString& path);

// The file's contents; "<missing>" when it is missing or can't be read, so a
// comparison tells an absent file from an empty one.
QByteArray readFileOrMissing(const QString& path);

// Debian's 7-Zip console (7zz); empty when it isn't installed.
QString sevenZipPath();

// Packs the content of sourceDir into archivePath (made afresh) with "7zz a".
bool make7zArchive(const QString& sourceDir, const QString& archivePath, const QStringList& switches = {});
