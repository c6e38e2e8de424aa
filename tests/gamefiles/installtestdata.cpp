/*
 * Makes input for the installer tests: repeatable bytes that hardly compress, and extractor files
 * signed with the development key.
 */
#include "tests/gamefiles/installtestdata.h"

#include "tests/support/devkey.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

QByteArray randomBytes(int size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    // Xorshift never leaves zero; the added 1 lets seed 0 start from 1.
    quint32 x = seed * 2654435761u + 1;
    for (int i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes[i] = static_cast<char>(x);
    }
    return bytes;
}

bool putSignedExtractor(const QString& dir, bool exe, bool dll)
{
    QDir().mkpath(dir);
    if (exe) {
        const QString path = dir + QStringLiteral("/7z.exe");
        // QFile::copy() does not overwrite, so an earlier copy has to go first.
        QFile::remove(path);
        if (!QFile::copy(sevenZipPath(), path) || !signWithDevKey(path))
            return false;
    }
    if (dll) {
        const QString path = dir + QStringLiteral("/7z.dll");
        if (!writeFile(path, "not needed by the POSIX 7-Zip\n") || !signWithDevKey(path))
            return false;
    }
    return true;
}
