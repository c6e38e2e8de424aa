#include "installtestdata.h"

#include "devkey.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

QByteArray randomBytes(int size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    quint32 x = seed * 2654435761u + 1;
    for (int i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes[i] = static_cast<char>(x);
    }
    return bytes;
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString sevenZipPath()
{
    return QStandardPaths::findExecutable(QStringLiteral("7zz"));
}

bool putSignedExtractor(const QString& dir, bool exe, bool dll)
{
    QDir().mkpath(dir);
    if (exe) {
        const QString path = dir + QStringLiteral("/7z.exe");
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

bool make7zArchive(const QString& sourceDir, const QString& archivePath, const QStringList& switches)
{
    QFile::remove(archivePath);
    QProcess zip;
    zip.setWorkingDirectory(sourceDir);
    zip.start(sevenZipPath(),
        QStringList { QStringLiteral("a"), QStringLiteral("-bd"), QStringLiteral("-y") } + switches
            + QStringList { archivePath, QStringLiteral(".") });
    zip.closeWriteChannel();
    return zip.waitForFinished(120000) && zip.exitStatus() == QProcess::NormalExit && zip.exitCode() == 0;
}
