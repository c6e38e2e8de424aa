/*
 * Writes, reads and packs files for tests, reporting failure through the return value alone.
 */
#include "tests/support/testfiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

bool writeFile(const QString& path, const QByteArray& data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    // Fails on a short write, and also when the folder could not be made, since the open then
    // fails.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray readFileOrMissing(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArrayLiteral("<missing>");
}

QString sevenZipPath()
{
    return QStandardPaths::findExecutable(QStringLiteral("7zz"));
}

bool make7zArchive(const QString& sourceDir, const QString& archivePath, const QStringList& switches)
{
    // The a command adds to an archive that exists, so an old one would keep its entries.
    QFile::remove(archivePath);
    QProcess zip;
    // The dot passed below is taken from here, which keeps sourceDir itself out of the entries'
    // paths.
    zip.setWorkingDirectory(sourceDir);
    zip.start(sevenZipPath(),
        QStringList { QStringLiteral("a"), QStringLiteral("-bd"), QStringLiteral("-y") } + switches
            + QStringList { archivePath, QStringLiteral(".") });
    zip.closeWriteChannel();
    return zip.waitForFinished(120000) && zip.exitStatus() == QProcess::NormalExit && zip.exitCode() == 0;
}
