#include "gamefiles/blockhasher.h"
#include "gamefiles/blockmap.h"
#include "gamefiles/blockmapwriter.h"
#include "gamefiles/filemanifest.h"
#include "gamefiles/pathguard.h"
#include "net/serverchoice.h"
#include "tools/commands.h"
#include "trust/digest.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QSet>
#include <QTextStream>
#include <QVector>
#include <QtConcurrent>

#include <cstdio>
#include <memory>

namespace {

constexpr qint64 MiB = 1024 * 1024;
constexpr qint64 DefaultBlocksFromBytes = 8 * MiB;
constexpr qint64 DefaultBlockBytes = MiB;
// Blocks of the block maps: see "Publishing game files" in the README for
// the measurements behind the default.
constexpr qint64 DefaultMapBlockBytes = 16 * 1024;
constexpr qint64 DefaultExpiryDays = 30;
constexpr qint64 MaxExpiryDays = 100 * 365;
// JSON numbers hold every whole number up to 2^53.
constexpr qint64 MaxVersion = 9007199254740992LL;

struct ListedFile {
    QString relativePath;
    QString absolutePath;
    qint64 size = -1;
    QByteArray sha1; // empty when unreadable
    QByteArray sha256;
    qint64 blockSize = 0; // > 0: list block digests when the file is large enough
    qint64 blocksFrom = 0;
    QByteArray blockDigests;
    qint64 mapBlockSize = 0; // > 0: write a block map beside the file when it is large enough
    qint64 mapSize = 0; // of the block map written
    QByteArray mapDigest; // BLAKE2b-512 of it
    QString mapError; // why it could not be written
};

// Beside the file, replacing an older map in one rename: a player never
// fetches half of one.
void writeBlockMap(ListedFile& file, const QByteArray& map)
{
    QSaveFile out(file.absolutePath + QLatin1String(BlockMap::Suffix));
    if (out.open(QIODevice::WriteOnly) && out.write(map) == map.size() && out.commit()) {
        Digest digest(Digest::Algorithm::Blake2b512);
        digest.addData(map.constData(), map.size());
        file.mapSize = map.size();
        file.mapDigest = digest.hexResult();
    } else {
        file.mapError = out.errorString();
    }
}

ListedFile hashFile(ListedFile file)
{
    QFile in(file.absolutePath);
    if (!in.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return file;
    QByteArray buffer(int(MiB), Qt::Uninitialized);
    Digest hash;
    Digest strong(Digest::Algorithm::Sha256);
    std::unique_ptr<BlockHasher> blocks;
    if (file.blockSize > 0 && in.size() >= file.blocksFrom)
        blocks.reset(new BlockHasher(file.blockSize));
    std::unique_ptr<BlockMapWriter> map;
    if (file.mapBlockSize > 0 && in.size() >= file.blocksFrom && in.size() > 0)
        map.reset(new BlockMapWriter(file.mapBlockSize));
    qint64 size = 0;
    for (;;) {
        const qint64 n = in.read(buffer.data(), buffer.size());
        if (n < 0)
            return file;
        if (n == 0)
            break;
        hash.addData(buffer.constData(), n);
        strong.addData(buffer.constData(), n);
        if (blocks)
            blocks->addData(buffer.constData(), n);
        if (map)
            map->addData(buffer.constData(), n);
        size += n;
    }
    file.size = size;
    file.sha1 = hash.hexResult();
    file.sha256 = strong.hexResult();
    if (blocks && size >= file.blocksFrom && size > 0)
        file.blockDigests = blocks->result();
    if (map && size >= file.blocksFrom && size > 0 && BlockMap::bytesFor(size, file.mapBlockSize) <= BlockMap::MaxBytes)
        writeBlockMap(file, map->result());
    return file;
}

// A whole number of MiB or KiB from an option's text; -1 when it is not one.
qint64 readCount(const QString& text, qint64 unit, qint64 max)
{
    bool ok = false;
    const qint64 n = text.toLongLong(&ok);
    return ok && n >= 0 && n <= max ? n * unit : -1;
}

} // namespace

// manifest DIR --base-url URL [--mirror URL]... [--blocks-from MIB] [--block-size KIB]
//     [--map-block-size KIB] [--no-blocks] [--version N] [--expires-days N]:
// the file manifest of DIR on stdout, in the form the launcher reads. Each
// --mirror names the base URL of a mirror of the update server (http or
// https), listed in the order given; launchers remember the list. Files
// of at least --blocks-from MiB (8) also list the digests of their blocks of
// --block-size KiB (1024), so that a launcher fetches only the changed blocks
// of a large file, and get a block map of blocks of --map-block-size KiB (16)
// written beside them as FILE.blocks (listed with its size and digest), so
// that a launcher also keeps what moved. Hidden files, links, a "Backup"
// folder and the block maps themselves are left out: the launcher itself
// never looks at them.
// The manifest's "version" is --version, by default the seconds since 1970
// (UTC), so each manifest made is newer than the one before; launchers
// refuse a version lower than one they accepted. It "expires" --expires-days
// (30) from now, 0: at once; mirrors then no longer serve it to launchers.
int runManifest(const QStringList& args)
{
    QTextStream err(stderr);
    QString dir;
    QString baseUrl;
    QStringList mirrors;
    qint64 blocksFrom = DefaultBlocksFromBytes;
    qint64 blockSize = DefaultBlockBytes;
    qint64 mapBlockSize = DefaultMapBlockBytes;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    qint64 version = now.toSecsSinceEpoch();
    qint64 expiryDays = DefaultExpiryDays;
    bool bad = false;
    for (int i = 0; i < args.size(); ++i) {
        const QString& arg = args.at(i);
        const bool hasValue = i + 1 < args.size();
        if (arg == QLatin1String("--base-url") && hasValue)
            baseUrl = args.at(++i);
        else if (arg == QLatin1String("--mirror") && hasValue) {
            const QString mirror = ServerChoice::normalizedBaseUrl(args.at(++i));
            if (mirror.isEmpty()) {
                err << "not an http or https base URL: " << args.at(i) << '\n';
                bad = true;
            } else if (!mirrors.contains(mirror)) {
                mirrors.append(mirror);
            }
        } else if (arg == QLatin1String("--blocks-from") && hasValue)
            blocksFrom = readCount(args.at(++i), MiB, 1024 * 1024);
        else if (arg == QLatin1String("--block-size") && hasValue)
            blockSize = readCount(args.at(++i), 1024, FileManifest::MaxBlockBytes / 1024);
        else if (arg == QLatin1String("--map-block-size") && hasValue)
            mapBlockSize = readCount(args.at(++i), 1024, BlockMap::MaxBlockBytes / 1024);
        else if (arg == QLatin1String("--version") && hasValue)
            version = readCount(args.at(++i), 1, MaxVersion);
        else if (arg == QLatin1String("--expires-days") && hasValue)
            expiryDays = readCount(args.at(++i), 1, MaxExpiryDays);
        else if (arg == QLatin1String("--no-blocks"))
            blockSize = mapBlockSize = 0;
        else if (dir.isEmpty() && !arg.startsWith(QLatin1Char('-')))
            dir = arg;
        else
            bad = true;
    }
    if ((blockSize != 0 && blockSize < FileManifest::MinBlockBytes)
        || (mapBlockSize != 0 && mapBlockSize < BlockMap::MinBlockBytes))
        bad = true;
    if (bad || dir.isEmpty() || baseUrl.isEmpty() || blocksFrom < 0 || version < 0 || expiryDays < 0) {
        err << "usage: vendramoria-tool manifest DIR --base-url URL [--mirror URL]... [--blocks-from MIB] "
               "[--block-size KIB] [--map-block-size KIB] [--no-blocks] [--version N] [--expires-days N]\n"
            << "       (block sizes from " << FileManifest::MinBlockBytes / 1024 << " to "
            << FileManifest::MaxBlockBytes / 1024 << " KiB, block map blocks from " << BlockMap::MinBlockBytes / 1024
            << " to " << BlockMap::MaxBlockBytes / 1024 << " KiB)\n";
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
        file.blockSize = blockSize;
        file.mapBlockSize = mapBlockSize;
        file.blocksFrom = blocksFrom;
        if (PathGuard::isInBackup(file.relativePath)) {
            err << "left out (the launcher's backup folder): " << file.relativePath << '\n';
            continue;
        }
        files.append(file);
    }
    // FILE.blocks beside FILE is a block map of an earlier run: written anew
    // or, for a file no longer large enough, left where it is, never listed.
    QSet<QString> paths;
    for (const ListedFile& file : qAsConst(files))
        paths.insert(file.relativePath);
    const QLatin1String suffix(BlockMap::Suffix);
    files.erase(std::remove_if(files.begin(), files.end(),
                    [&](const ListedFile& file) {
                        return file.relativePath.endsWith(suffix)
                            && paths.contains(file.relativePath.left(file.relativePath.size() - suffix.size()));
                    }),
        files.end());
    std::sort(files.begin(), files.end(),
        [](const ListedFile& a, const ListedFile& b) { return a.relativePath < b.relativePath; });
    files = QtConcurrent::blockingMapped(files, hashFile);

    QJsonArray entries;
    for (const ListedFile& file : qAsConst(files)) {
        if (file.sha1.isEmpty()) {
            err << "cannot read " << file.absolutePath << '\n';
            return 1;
        }
        if (!file.mapError.isEmpty()) {
            err << "cannot write " << file.absolutePath << suffix << ": " << file.mapError << '\n';
            return 1;
        }
        QJsonObject entry;
        entry.insert(QStringLiteral("path"), file.relativePath);
        entry.insert(QStringLiteral("size"), double(file.size));
        entry.insert(QStringLiteral("hash"), QString::fromLatin1(file.sha1));
        // Launchers that know it check it instead of the SHA-1; older ones read "hash".
        entry.insert(QStringLiteral("sha256"), QString::fromLatin1(file.sha256));
        if (!file.blockDigests.isEmpty()) {
            QJsonObject blocks;
            blocks.insert(QStringLiteral("size"), double(file.blockSize));
            blocks.insert(QStringLiteral("xxh128"), QString::fromLatin1(file.blockDigests.toHex()));
            entry.insert(QStringLiteral("blocks"), blocks);
        }
        if (!file.mapDigest.isEmpty()) {
            QJsonObject map;
            map.insert(QStringLiteral("size"), double(file.mapSize));
            map.insert(QStringLiteral("blake2b"), QString::fromLatin1(file.mapDigest));
            entry.insert(QStringLiteral("blockMap"), map);
        }
        entries.append(entry);
    }
    QJsonObject manifest;
    manifest.insert(QStringLiteral("baseUrl"), baseUrl);
    manifest.insert(QStringLiteral("files"), entries);
    if (!mirrors.isEmpty())
        manifest.insert(QStringLiteral("mirrors"), QJsonArray::fromStringList(mirrors));
    manifest.insert(QStringLiteral("version"), double(version));
    manifest.insert(QStringLiteral("expires"), FileManifest::expiryText(now.addDays(expiryDays)));
    const QByteArray json = QJsonDocument(manifest).toJson(QJsonDocument::Indented);
    // Names that differ only in letter case are one file on the players'
    // disks: the launcher refuses such a manifest, so it is never published.
    const FileManifest check = FileManifest::parse(json);
    if (!check.ok || json.size() > FileManifest::MaxBytes) {
        err << "the launcher would refuse this manifest: "
            << (check.ok ? QStringLiteral("larger than %1 bytes").arg(FileManifest::MaxBytes) : check.error) << '\n';
        return 1;
    }
    std::fwrite(json.constData(), 1, size_t(json.size()), stdout);
    std::fflush(stdout);
    return 0;
}
