#include "gamefiles/basepackageinstaller.h"

#include "gamefiles/extractorrunner.h"
#include "gamefiles/gamefolderlock.h"
#include "net/downloadlimits.h"
#include "net/filesink.h"
#include "net/transferengine.h"
#include "platform/filereplace.h"
#include "platform/installtempdir.h"
#include "trust/minisignverifier.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QUrl>
#include <QtConcurrent>

namespace {

const QString extractorName = QStringLiteral("7z.exe");
const QString libraryName = QStringLiteral("7z.dll");
const QString archiveName = QStringLiteral("base.7z");
const QString signatureSuffix = QStringLiteral(".minisig");
const QString badSignatureText = QStringLiteral("firma no válida");

// A signature file as it lies in the temporary folder (downloaded with its cap).
QByteArray readSignature(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.read(DownloadLimits::SignatureBytes);
}

bool hasGoodSignature(const MinisignVerifier& verifier, const QString& path, const QByteArray& blake2b512 = {})
{
    return verifier.verifyFileWithSignatureFile(path, path + signatureSuffix, blake2b512).ok;
}

// Creates (truncates) path and removes it again: the download itself goes
// through a temporary file, so this is how "cannot create" is told apart
// from a network failure.
bool canCreate(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    file.close();
    file.remove();
    return true;
}

} // namespace

BasePackageInstaller::BasePackageInstaller(const UpdaterSettings& settings, QObject* parent)
    : QObject(parent)
    , m_settings(settings)
    , m_engine(new TransferEngine)
    , m_extractor(new ExtractorRunner(this))
{
    connect(m_extractor, &ExtractorRunner::finished, this, &BasePackageInstaller::onExtractorEnded);
}

BasePackageInstaller::~BasePackageInstaller() = default;

void BasePackageInstaller::start(const QString& gameDir, const QString& packageUrl)
{
    // Callers connect to finished only after start() has returned, so an
    // ending found in here is signalled from the event loop.
    m_starting = true;
    m_lock = new GameFolderLock(gameDir, this);
    connect(m_lock, &GameFolderLock::waiting, this, &BasePackageInstaller::waitingForFolder);
    connect(m_lock, &GameFolderLock::acquired, this, [this, gameDir, packageUrl] { prepare(gameDir, packageUrl); });
    m_lock->acquire();
    m_starting = false;
}

void BasePackageInstaller::prepare(const QString& gameDir, const QString& packageUrl)
{
    m_gameDir = gameDir;
    m_packageUrl = packageUrl;
    qDebug() << "[UPDATER] Iniciando descarga y extracción...";
    QDir().mkpath(gameDir);

    m_tempDir = m_settings.tempDir.isEmpty() ? defaultInstallTempDir() : m_settings.tempDir;
    m_tempDirReady = prepareInstallTempDir(m_tempDir);
    if (m_tempDirReady)
        removeStalePartials();

    const QString logPath = gameDir + QStringLiteral("/install_log.txt");
    if (!m_log.open(logPath)) {
        qWarning() << "[UPDATER] No se pudo crear log en:" << logPath;
        finish(false);
        return;
    }
    m_log.write(QStringLiteral("=== Vendramoria Installer Log ===\n"));
    m_log.write(QStringLiteral("Directorio: ") + gameDir + QLatin1Char('\n'));
    m_log.write(QStringLiteral("URL del paquete: ") + packageUrl + QStringLiteral("\n\n"));
    m_log.flush();

    if (!fetchExtractor()) {
        finish(false);
        return;
    }
    startArchiveDownload();
}

bool BasePackageInstaller::fetchExtractor()
{
    // A file counts as present only with its signature, which is checked
    // right before the extractor runs.
    bool present = m_tempDirReady;
    for (const QString& name : { extractorName, libraryName }) {
        present = present && QFileInfo::exists(tempPath(name)) && QFileInfo::exists(tempPath(name + signatureSuffix));
    }
    if (present)
        return true;

    qDebug() << "[UPDATER] Descargando 7z.exe y 7z.dll...";
    m_log.write(QStringLiteral("[INFO] Descargando 7z.exe y 7z.dll...\n"));
    m_log.flush();
    if (!fetchExtractorFile(extractorName) || !fetchExtractorFile(libraryName))
        return false;
    m_log.write(QStringLiteral("\n[INFO] Archivos 7z listos. Continuando con la extracción...\n"));
    m_log.flush();
    return true;
}

bool BasePackageInstaller::fetchExtractorFile(const QString& name)
{
    for (const QString& file : QStringList { name, name + signatureSuffix }) {
        const QString target = tempPath(file);
        if (!m_tempDirReady || !canCreate(target)) {
            qWarning() << "[UPDATER] No se pudo crear:" << target;
            m_log.write(QStringLiteral("[ERROR] No se pudo crear archivo: ") + target + QLatin1Char('\n'));
            return false;
        }
        DownloadRequest request;
        request.url = QUrl(m_settings.updateServerBaseUrl + QLatin1Char('/') + file);
        request.targetPath = target;
        request.maxBytes
            = file.endsWith(signatureSuffix) ? DownloadLimits::SignatureBytes : DownloadLimits::ExtractorFileBytes;
        request.limits.maxAttempts = 1;
        request.limits.stallTimeoutMs = m_settings.stallTimeoutMs;
        const DownloadResult result = m_engine->downloadAndWait(request);
        if (!result.ok()) {
            qWarning() << "[UPDATER] Error descargando" << file << ":" << result.errorText;
            m_log.write(QStringLiteral("[ERROR] Falló la descarga de ") + file + QStringLiteral(": ") + result.errorText
                + QLatin1Char('\n'));
            QFile::remove(target);
            return false;
        }
    }
    m_log.write(QStringLiteral("[OK] ") + name + QStringLiteral(" descargado correctamente.\n"));
    qDebug() << "[UPDATER]" << name << "descargado correctamente.";
    return true;
}

// What killed runs left in the temporary folder, but for the archive's own
// partial file, which the download takes up again: gone before the free
// space is measured. Only the names of this installer's own files: on
// Windows the folder is the user's temporary folder, which others use too.
void BasePackageInstaller::removeStalePartials() const
{
    const QString archive = tempPath(archiveName);
    const QStringList keep { QFileInfo(FileSink::partialPath(archive)).fileName(),
        QFileInfo(FileSink::partialInfoPath(archive)).fileName() };
    const QDir dir(m_tempDir);
    for (const QString& file : { archiveName, extractorName, libraryName }) {
        const QString prefix = QLatin1Char('.') + file + QLatin1Char('.');
        for (const QString& name : dir.entryList({ prefix + QLatin1Char('*') }, QDir::Files | QDir::Hidden)) {
            const QString path = QFileInfo(dir.filePath(name)).absoluteFilePath();
            if (FileSink::isTemporaryName(name) && !keep.contains(name) && !FileSink::isInUse(path))
                QFile::remove(path);
        }
    }
}

void BasePackageInstaller::startArchiveDownload()
{
    const QString archive = tempPath(archiveName);
    const QString signature = tempPath(archiveName + signatureSuffix);
    if (!m_tempDirReady || !canCreate(archive) || !canCreate(signature)) {
        qWarning() << "[UPDATER] No se pudo crear archivo temporal:" << archive;
        m_log.write(QStringLiteral("[ERROR] No se pudo crear archivo temporal: ") + archive + QLatin1Char('\n'));
        finish(false);
        return;
    }

    // The signature first: a server without one fails before gigabytes.
    DownloadRequest signatureRequest;
    signatureRequest.url = QUrl(m_packageUrl + signatureSuffix);
    signatureRequest.targetPath = signature;
    signatureRequest.maxBytes = DownloadLimits::SignatureBytes;
    signatureRequest.limits.stallTimeoutMs = m_settings.stallTimeoutMs;
    const DownloadResult signatureResult = m_engine->downloadAndWait(signatureRequest);
    if (!signatureResult.ok()) {
        archiveFailed(signatureResult.errorText);
        return;
    }

    DownloadRequest request;
    request.url = QUrl(m_packageUrl);
    request.targetPath = archive;
    request.maxBytes = archiveLimit();
    request.resume = true;
    request.limits.maxAttempts = 3;
    // Hashed while it arrives: the signature check then needs no second pass.
    request.blake2b512 = true;
    request.limits.stallTimeoutMs = m_settings.stallTimeoutMs;
    // The outcome and the progress arrive from the event loop.
    m_engine->download(
        request, this, [this](const DownloadResult& result) { onArchiveDownloaded(result); },
        [this](qint64 received, qint64 total) { emit progress(received, total); });
}

// The archive's cap: its largest size, and never so much that less than the
// reserve would stay free on the disk it lands on. The bytes of an earlier
// run's partial archive are taken up (or removed): their room counts as free.
qint64 BasePackageInstaller::archiveLimit() const
{
    return DownloadLimits::keepingFree(
        m_tempDir, m_settings.maxArchiveBytes, m_settings.minFreeDiskBytes, partialArchiveBytes());
}

qint64 BasePackageInstaller::partialArchiveBytes() const
{
    return QFileInfo(FileSink::partialPath(tempPath(archiveName))).size();
}

void BasePackageInstaller::onArchiveDownloaded(const DownloadResult& result)
{
    if (!result.ok()) {
        archiveFailed(result.overMaxBytes ? DownloadLimits::tooLargeText(m_tempDir, result.totalBytes,
                          m_settings.maxArchiveBytes, m_settings.minFreeDiskBytes, partialArchiveBytes())
                                          : result.errorText);
        return;
    }

    // A legacy signature needs the whole archive read: kept off the GUI thread.
    const QStringList keys = m_settings.trustedKeys;
    const QByteArray archiveDigest = result.blake2b512;
    const QString archive = tempPath(archiveName);
    auto* watcher = new QFutureWatcher<bool>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher] {
        watcher->deleteLater();
        onArchiveChecked(watcher->result());
    });
    watcher->setFuture(QtConcurrent::run(
        [keys, archive, archiveDigest] { return hasGoodSignature(MinisignVerifier(keys), archive, archiveDigest); }));
}

void BasePackageInstaller::onArchiveChecked(bool good)
{
    if (!good) {
        archiveFailed(badSignatureText);
        return;
    }
    qDebug() << "[UPDATER] Descarga completada. Extrayendo con 7z...";
    m_log.write(QStringLiteral("[OK] Descarga completada. Extrayendo con 7z...\n"));
    m_log.flush();

    // Absolute: the extractor runs in the temporary folder, where relative
    // paths given by the caller would point elsewhere.
    ExtractorRequest request;
    request.extractorPath = QFileInfo(tempPath(extractorName)).absoluteFilePath();
    request.libraryPath = QFileInfo(tempPath(libraryName)).absoluteFilePath();
    request.extractorSignature = readSignature(tempPath(extractorName + signatureSuffix));
    request.librarySignature = readSignature(tempPath(libraryName + signatureSuffix));
    request.trustedKeys = m_settings.trustedKeys;
    request.arguments
        = QStringList { QStringLiteral("x"), QStringLiteral("-y"), QFileInfo(tempPath(archiveName)).absoluteFilePath(),
              QString(QStringLiteral("-o") + QDir(m_gameDir).absolutePath()), QStringLiteral("-aoa") };
    request.workingDirectory = m_tempDir;
    request.startTimeoutMs = 5000;
    // The window keeps painting while 7-Zip runs; the outcome arrives in onExtractorEnded.
    m_extractor->start(request);
}

void BasePackageInstaller::onExtractorEnded()
{
    const ExtractorResult& result = m_extractor->result();
    if (result.status == ExtractorResult::Status::NotTrusted) {
        // Never run it; the next installation fetches a fresh copy.
        removeFiles({ extractorName, extractorName + signatureSuffix, libraryName, libraryName + signatureSuffix });
        extractorNotStarted();
        return;
    }
    if (result.status != ExtractorResult::Status::Ended) {
        extractorNotStarted();
        return;
    }

    const int exitCode = result.exitCode;
    m_log.write(QStringLiteral("\n--- SALIDA 7z ---\n") + result.output + QLatin1Char('\n'));
    m_log.write(QStringLiteral("\n--- ERRORES 7z ---\n") + result.errors + QLatin1Char('\n'));
    m_log.write(QStringLiteral("Código de salida: ") + QString::number(exitCode) + QLatin1Char('\n'));
    m_log.flush();

    if (exitCode != 0) {
        qWarning() << "[UPDATER] Error al extraer paquete base.";
        m_log.write(QStringLiteral("[ERROR] Error al extraer paquete base. Código: ") + QString::number(exitCode)
            + QLatin1Char('\n'));
        m_log.write(QStringLiteral("Detalles: ") + result.errors + QLatin1Char('\n'));
        finish(false);
        return;
    }
    // Installed only once on disk: what 7-Zip wrote may still be in memory.
    const QString gameDir = m_gameDir;
    auto* watcher = new QFutureWatcher<QString>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher] {
        watcher->deleteLater();
        onGameFolderFlushed(watcher->result());
    });
    watcher->setFuture(QtConcurrent::run([gameDir] {
        QString error;
        return syncTree(gameDir, &error) ? QString() : error;
    }));
}

void BasePackageInstaller::onGameFolderFlushed(const QString& error)
{
    if (!error.isEmpty()) {
        qWarning() << "[UPDATER] No se pudo escribir en disco:" << error;
        m_log.write(QStringLiteral("[ERROR] No se pudo escribir en disco: ") + error + QLatin1Char('\n'));
        finish(false);
        return;
    }
    qDebug() << "[UPDATER] Extracción completada correctamente.";
    m_log.write(QStringLiteral("[OK] Extracción completada correctamente.\n"));
    removeFiles({ archiveName, archiveName + signatureSuffix, extractorName, extractorName + signatureSuffix,
        libraryName, libraryName + signatureSuffix });
    finish(true);
}

void BasePackageInstaller::archiveFailed(const QString& errorText)
{
    qWarning() << "[UPDATER] Error descargando paquete base:" << errorText;
    m_log.write(QStringLiteral("[ERROR] Fallo al descargar paquete base: ") + errorText + QLatin1Char('\n'));
    removeFiles({ archiveName, archiveName + signatureSuffix });
    finish(false);
}

void BasePackageInstaller::extractorNotStarted()
{
    qWarning() << "[UPDATER] No se pudo iniciar 7z.exe";
    m_log.write(QStringLiteral("[ERROR] No se pudo iniciar 7z.exe\n"));
    finish(false);
}

void BasePackageInstaller::finish(bool success)
{
    if (m_finished)
        return;
    m_finished = true;
    // Closed before the signal, so whoever reacts to it reads the whole record.
    m_log.close();
    if (m_lock)
        m_lock->release();
    if (m_starting)
        QMetaObject::invokeMethod(
            this, [this, success] { emit finished(success); }, Qt::QueuedConnection);
    else
        emit finished(success);
}

void BasePackageInstaller::removeFiles(const QStringList& names) const
{
    for (const QString& name : names)
        QFile::remove(tempPath(name));
}

QString BasePackageInstaller::tempPath(const QString& name) const
{
    return m_tempDir + QLatin1Char('/') + name;
}
