#include "commands.h"
#include "digest.h"
#include "filemanifest.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>
#include <QVector>
#include <QtConcurrent>

#include <cstdio>

namespace {

struct ListedFile {
    QString relativePath;
    QString absolutePath;
    qint64 size = -1;
    QByteArray sha1; // empty when unreadable
};

ListedFile hashFile(ListedFile file)
{
    QFile in(file.absolutePath);
    if (!in.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return file;
    QByteArray buffer(1024 * 1024, Qt::Uninitialized);
    Digest hash;
    qint64 size = 0;
    for (;;) {
        const qint64 n = in.read(buffer.data(), buffer.size());
        if (n < 0)
            return file;
        if (n == 0)
            break;
        hash.addData(buffer.constData(), n);
        size += n;
    }
    file.size = size;
    file.sha1 = hash.hexResult();
    return file;
}

} // namespace

// manifest DIR --base-url URL: the file manifest of DIR on stdout, in the
// form the launcher reads. Hidden files, links and a "Backup" folder are left
// out: the launcher itself never looks at them.
int runManifest(const QStringList& args)
{
    QTextStream err(stderr);
    QString dir;
    QString baseUrl;
    bool bad = false;
    for (int i = 0; i < args.size(); ++i) {
        if (args.at(i) == QLatin1String("--base-url") && i + 1 < args.size())
            baseUrl = args.at(++i);
        else if (dir.isEmpty() && !args.at(i).startsWith(QLatin1Char('-')))
            dir = args.at(i);
        else
            bad = true;
    }
    if (bad || dir.isEmpty() || baseUrl.isEmpty()) {
        err << "usage: vendramoria-tool manifest DIR --base-url URL\n";
        return 2;
    }
    const QDir root(dir);
    if (!root.exists()) {
        err << "not a folder: " << dir << '\n';
        return 1;
    }
    // Entries without their own "url" are fetched from baseUrl + path.
    if (!baseUrl.endsWith(QLatin1Char('/')))
        baseUrl += QLatin1Char('/');

    QVector<ListedFile> files;
    QDirIterator it(
        root.absolutePath(), QDir::Files | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        ListedFile file;
        file.absolutePath = it.filePath();
        file.relativePath = root.relativeFilePath(it.filePath()).replace(QLatin1Char('\\'), QLatin1Char('/'));
        if (file.relativePath.startsWith(QLatin1String("Backup/"), Qt::CaseInsensitive)) {
            err << "left out (the launcher's backup folder): " << file.relativePath << '\n';
            continue;
        }
        files.append(file);
    }
    std::sort(files.begin(), files.end(),
        [](const ListedFile& a, const ListedFile& b) { return a.relativePath < b.relativePath; });
    files = QtConcurrent::blockingMapped(files, hashFile);

    QJsonArray entries;
    for (const ListedFile& file : qAsConst(files)) {
        if (file.sha1.isEmpty()) {
            err << "cannot read " << file.absolutePath << '\n';
            return 1;
        }
        QJsonObject entry;
        entry.insert(QStringLiteral("path"), file.relativePath);
        entry.insert(QStringLiteral("size"), double(file.size));
        entry.insert(QStringLiteral("hash"), QString::fromLatin1(file.sha1));
        entries.append(entry);
    }
    QJsonObject manifest;
    manifest.insert(QStringLiteral("baseUrl"), baseUrl);
    manifest.insert(QStringLiteral("files"), entries);
    const QByteArray json = QJsonDocument(manifest).toJson(QJsonDocument::Indented);
    // Names that differ only in letter case are one file on the players'
    // disks: the launcher refuses such a manifest, so it is never published.
    const FileManifest check = FileManifest::parse(json);
    if (!check.ok) {
        err << "the launcher would refuse this manifest: " << check.error << '\n';
        return 1;
    }
    std::fwrite(json.constData(), 1, size_t(json.size()), stdout);
    std::fflush(stdout);
    return 0;
}
