#include "gamefiles/modelcache.h"

#include "gamefiles/extractorrunner.h"
#include "gamefiles/jobreports.h"
#include "net/filesink.h"
#include "net/transferengine.h"
#include "platform/builtinvalues.h"
#include "platform/filereplace.h"
#include "platform/installtempdir.h"
#include "trust/minisignverifier.h"
#include "trust/trustedkeys.h"

#include <QDebug>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>

namespace {

// How often a running transfer or extraction looks for a stop request.
constexpr int StopPollMs = 100;

struct Validators {
    QByteArray etag;
    QByteArray lastModified;
};

Validators readMarker(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > 4096)
        return {};
    const QJsonObject object = QJsonDocument::fromJson(file.readAll()).object();
    return { object.value(QLatin1String("etag")).toString().toLatin1(),
        object.value(QLatin1String("lastModified")).toString().toLatin1() };
}

void writeMarker(const QString& path, const Validators& validators)
{
    QJsonObject object;
    object.insert(QLatin1String("etag"), QString::fromLatin1(validators.etag));
    object.insert(QLatin1String("lastModified"), QString::fromLatin1(validators.lastModified));
    QSaveFile file(path);
    if (file.open(QIODevice::WriteOnly)) {
        file.write(QJsonDocument(object).toJson(QJsonDocument::Compact));
        file.commit();
    }
}

// One run of the job, on one pool thread: every network object, file and
// process it makes lives on that thread.
class ModelCacheJob final {
public:
    ModelCacheJob(const ModelCacheSettings& settings, const QString& gameDir, JobReports& reports)
        : m_settings(settings)
        , m_reports(reports)
        , m_extractor(gameDir + QStringLiteral("/7z.exe"))
        , m_library(gameDir + QStringLiteral("/7z.dll"))
        , m_marker(settings.cacheDir + QLatin1Char('/') + modelCacheMarkerName())
    {
    }

    ModelCacheResult run();

private:
    DownloadResult downloadToFile(const QString& url, const QString& target, qint64 maxBytes, int from, int to,
        const Validators& known = {}, bool blake2b512 = false);
    QByteArray fetchSignature(const QString& url);
    // The archive's cap: its largest size, and never so much that the disk it lands on fills up.
    qint64 archiveLimit() const;
    qint64 partialArchiveBytes() const;
    void removeStalePartials() const;
    // True when url + ".minisig" is a good signature of the file at path.
    bool isSigned(
        const QString& url, const QString& path, const MinisignVerifier& verifier, const QByteArray& blake2b512 = {});
    // Keeps the first failure of the run.
    void fail(ModelCacheResult::Outcome outcome, const QString& errorText)
    {
        if (m_result.ok()) {
            m_result.outcome = outcome;
            m_result.errorText = errorText;
        }
    }
    ModelCacheResult stoppedRun()
    {
        removeDownloads();
        return { ModelCacheResult::Outcome::Stopped, QStringLiteral("cancelado") };
    }
    bool fetchExtractorFile(const QString& url, const QString& path);
    // Fetches the extractor, has it checked and unpacks the archive with it; true when that worked.
    bool extractWithCheckedExtractor(const QString& baseUrl);
    bool extract(const ExtractorRequest& request);
    void removeDownloads();
    bool stopped() const { return m_reports.stopRequested(); }
    // Runs loop until `done`, or until a stop is requested; true when done.
    bool waitFor(QEventLoop& loop, const bool& done);
    // Reports a bar value only when it changes.
    void setProgress(int value)
    {
        if (value == m_lastBar)
            return;
        m_lastBar = value;
        m_reports.setProgress(value);
    }

    const ModelCacheSettings& m_settings;
    JobReports& m_reports;
    const QString m_extractor;
    const QString m_library;
    const QString m_marker;
    TransferEngine m_engine;
    int m_lastBar = -1;
    ModelCacheResult m_result { ModelCacheResult::Outcome::Extracted, {} };
};

ModelCacheResult ModelCacheJob::run()
{
    QDir().mkpath(m_settings.cacheDir);
    prepareInstallTempDir(QFileInfo(m_settings.archivePath).absolutePath());
    removeStalePartials();
    const QString base = m_settings.baseUrl;
    const QString archiveUrl = base + QStringLiteral("/models.7z");

    setProgress(35);
    m_reports.setEstado(QStringLiteral("Descargando caché de modelos (grandes archivos)..."));
    const DownloadResult archive
        = downloadToFile(archiveUrl, m_settings.archivePath, archiveLimit(), 35, 70, readMarker(m_marker), true);
    if (stopped())
        return stoppedRun();

    if (archive.status == DownloadResult::Status::NotModified) {
        qDebug() << "[INFO] Caché de modelos al día";
        m_result.outcome = ModelCacheResult::Outcome::UpToDate;
        setProgress(95);
    } else {
        setProgress(70);
        const MinisignVerifier verifier(m_settings.trustedKeys);
        if (!archive.ok()) {
            const QString error = archive.overMaxBytes
                ? DownloadLimits::tooLargeText(QFileInfo(m_settings.archivePath).absolutePath(), archive.totalBytes,
                    m_settings.maxArchiveBytes, m_settings.minFreeDiskBytes, partialArchiveBytes())
                : archive.errorText;
            qWarning() << "[ERROR] No se pudo descargar la caché de modelos:" << error;
            fail(ModelCacheResult::Outcome::DownloadFailed, QStringLiteral("models.7z: ") + error);
        }
        // Like a failed download, an archive nobody vouches for is never extracted.
        const bool trusted = archive.ok() && isSigned(archiveUrl, m_settings.archivePath, verifier, archive.blake2b512);
        if (stopped())
            return stoppedRun();
        if (trusted) {
            // From here on the folder no longer holds the archive the marker names.
            QFile::remove(m_marker);
            if (extractWithCheckedExtractor(base)) {
                // The marker vouches for the files: they go to disk before it.
                QString error;
                if (syncTree(m_settings.cacheDir, &error)) {
                    qDebug() << "[OK] Caché de modelos extraída en" << m_settings.cacheDir;
                    writeMarker(m_marker, { archive.etag, archive.lastModified });
                } else {
                    qWarning() << "[ERROR] No se pudo escribir en disco:" << error;
                    fail(ModelCacheResult::Outcome::ExtractionFailed, error);
                }
            }
            if (stopped())
                return stoppedRun();
        } else {
            m_reports.setEstado(QStringLiteral("Extrayendo caché, por favor espere..."));
        }
        setProgress(95);
    }

    removeDownloads();
    setProgress(100);
    return m_result;
}

DownloadResult ModelCacheJob::downloadToFile(const QString& url, const QString& target, qint64 maxBytes, int from,
    int to, const Validators& known, bool blake2b512)
{
    DownloadRequest request;
    request.maxBytes = maxBytes;
    request.blake2b512 = blake2b512;
    request.url = QUrl(url, QUrl::TolerantMode);
    request.targetPath = target;
    request.resume = true;
    request.ifNoneMatch = known.etag;
    request.ifModifiedSince = known.lastModified;
    request.limits.stallTimeoutMs = m_settings.stallTimeoutMs;

    TransferEngine::Progress progress;
    if (to > from) {
        progress = [this, from, to](qint64 received, qint64 total) {
            const int value = progressInRange(received, total, from, to);
            if (value >= 0)
                setProgress(value);
        };
    }
    // Stopped: the transfer is abandoned, temporary file and all.
    DownloadResult result = m_engine.downloadAndWait(request, progress, [this] { return stopped(); });
    if (stopped())
        result.errorText = QStringLiteral("cancelado");
    return result;
}

bool ModelCacheJob::waitFor(QEventLoop& loop, const bool& done)
{
    QTimer poll;
    poll.setInterval(StopPollMs);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (stopped())
            loop.quit();
    });
    poll.start();
    while (!done && !stopped())
        loop.exec();
    return done;
}

// As the file manifest's signature: the bytes as sent, never inflated, and
// capped as they arrive.
QByteArray ModelCacheJob::fetchSignature(const QString& url)
{
    DocumentRequest request;
    request.url = QUrl(url, QUrl::TolerantMode);
    request.maxBytes = DownloadLimits::SignatureBytes;
    request.limits.stallTimeoutMs = m_settings.stallTimeoutMs;
    const DocumentResult result = m_engine.fetchAndWait(request, [this] { return stopped(); });
    if (stopped())
        return QByteArray();
    if (!result.ok()) {
        qWarning() << "[ERROR] No se pudo descargar la firma" << url << result.errorText;
        return QByteArray();
    }
    return result.body;
}

qint64 ModelCacheJob::archiveLimit() const
{
    // The bytes of an earlier run's partial archive are taken up (or removed): their room counts as free.
    return DownloadLimits::keepingFree(QFileInfo(m_settings.archivePath).absolutePath(), m_settings.maxArchiveBytes,
        m_settings.minFreeDiskBytes, partialArchiveBytes());
}

qint64 ModelCacheJob::partialArchiveBytes() const
{
    return QFileInfo(FileSink::partialPath(m_settings.archivePath)).size();
}

// Temporary files of the archive that killed runs left, but for the one the
// download takes up again: gone before the free space is measured. Only the
// archive's own names: the folder may be one that others use too.
void ModelCacheJob::removeStalePartials() const
{
    const QFileInfo archive(m_settings.archivePath);
    const QStringList keep { QFileInfo(FileSink::partialPath(archive.filePath())).fileName(),
        QFileInfo(FileSink::partialInfoPath(archive.filePath())).fileName() };
    const QDir dir = archive.absoluteDir();
    const QString pattern = QLatin1Char('.') + archive.fileName() + QStringLiteral(".*");
    for (const QString& name : dir.entryList({ pattern }, QDir::Files | QDir::Hidden)) {
        const QString path = dir.absoluteFilePath(name);
        if (FileSink::isTemporaryName(name) && !keep.contains(name) && !FileSink::isInUse(path))
            QFile::remove(path);
    }
}

bool ModelCacheJob::isSigned(
    const QString& url, const QString& path, const MinisignVerifier& verifier, const QByteArray& blake2b512)
{
    const SignatureCheck check
        = verifier.verifyFile(path, fetchSignature(url + QStringLiteral(".minisig")), blake2b512);
    if (!check.ok) {
        qWarning() << "[ERROR] Firma no válida:" << QFileInfo(path).fileName() << check.error;
        fail(ModelCacheResult::Outcome::NotTrusted, QFileInfo(path).fileName() + QStringLiteral(": ") + check.error);
    }
    return check.ok;
}

// The extractor file is taken as it is when already there, fetched otherwise;
// in both cases it is checked before it runs.
bool ModelCacheJob::fetchExtractorFile(const QString& url, const QString& path)
{
    if (QFileInfo::exists(path))
        return true;
    const DownloadResult result = downloadToFile(url, path, DownloadLimits::ExtractorFileBytes, 0, 0);
    if (!result.ok()) {
        qWarning() << "[ERROR] No se pudo descargar" << url << result.errorText;
        fail(ModelCacheResult::Outcome::DownloadFailed,
            QFileInfo(path).fileName() + QStringLiteral(": ") + result.errorText);
    }
    return result.ok();
}

bool ModelCacheJob::extractWithCheckedExtractor(const QString& baseUrl)
{
    m_reports.setEstado(QStringLiteral("Preparando extractor..."));
    const QString extractorUrl = baseUrl + QStringLiteral("/7z.exe");
    const QString libraryUrl = baseUrl + QStringLiteral("/7z.dll");
    const bool fetched = fetchExtractorFile(extractorUrl, m_extractor) && fetchExtractorFile(libraryUrl, m_library);
    ExtractorRequest request;
    if (fetched && !stopped()) {
        request.extractorSignature = fetchSignature(extractorUrl + QStringLiteral(".minisig"));
        request.librarySignature = fetchSignature(libraryUrl + QStringLiteral(".minisig"));
    }
    if (stopped())
        return false;
    m_reports.setEstado(QStringLiteral("Extrayendo caché, por favor espere..."));
    if (!fetched)
        return false;
    request.extractorPath = m_extractor;
    request.libraryPath = m_library;
    request.trustedKeys = m_settings.trustedKeys;
    request.arguments = QStringList { QStringLiteral("x"), m_settings.archivePath,
        QString(QStringLiteral("-o") + m_settings.cacheDir), QStringLiteral("-y") };
    return extract(request);
}

// Checked and run by the runner; true when 7-Zip ended normally with 0.
bool ModelCacheJob::extract(const ExtractorRequest& request)
{
    ExtractorRunner runner;
    QEventLoop loop;
    bool done = false;
    QObject::connect(&runner, &ExtractorRunner::finished, &loop, [&] {
        done = true;
        loop.quit();
    });
    runner.start(request);
    if (!waitFor(loop, done)) {
        runner.stop();
        return false;
    }
    const ExtractorResult& result = runner.result();
    switch (result.status) {
    case ExtractorResult::Status::NotTrusted:
        qWarning() << "[ERROR] Firma no válida:" << result.errorText;
        fail(ModelCacheResult::Outcome::NotTrusted, result.errorText);
        return false;
    case ExtractorResult::Status::NotStarted:
        qWarning() << "[ERROR] No se pudo iniciar el extractor:" << result.errorText;
        fail(ModelCacheResult::Outcome::ExtractionFailed, QStringLiteral("7z.exe: ") + result.errorText);
        return false;
    case ExtractorResult::Status::Stopped:
        return false;
    case ExtractorResult::Status::Ended:
        break;
    }
    // Only what is remembered depends on it: a failed extraction is tried again next time.
    if (result.exitStatus != QProcess::NormalExit || result.exitCode != 0) {
        qWarning() << "[ERROR] El extractor terminó con el código" << result.exitCode;
        fail(ModelCacheResult::Outcome::ExtractionFailed,
            QStringLiteral("7z.exe: código de salida %1 %2").arg(result.exitCode).arg(result.errors.trimmed()));
        return false;
    }
    return true;
}

void ModelCacheJob::removeDownloads()
{
    QFile::remove(m_settings.archivePath);
    QFile::remove(m_extractor);
    QFile::remove(m_library);
}

} // namespace

ModelCacheSettings ModelCacheSettings::builtIn()
{
    ModelCacheSettings settings;
    settings.cacheDir = ModelCacheDir();
    // A folder of the user's own: the archive's partial file keeps a fixed name between runs.
    settings.archivePath = defaultInstallTempDir() + QStringLiteral("/models.7z");
    settings.baseUrl = UpdateServerBaseUrl() + QStringLiteral("/models");
    settings.trustedKeys = TrustedSigningKeys();
    return settings;
}

QString ModelCacheDir()
{
    return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation)
        + QStringLiteral("/GTA San Andreas User Files/SAMP/cache/") + GameServerAddress() + QStringLiteral(".7777");
}

QString modelCacheMarkerName()
{
    return QStringLiteral(".vendramoria-models.json");
}

int progressInRange(qint64 received, qint64 total, int from, int to)
{
    if (total <= 0)
        return -1;
    const int percent = static_cast<int>(received * 100 / total);
    return from + percent * (to - from) / 100;
}

ModelCacheResult fetchModelCache(
    const ModelCacheSettings& settings, const QString& gameDir, const std::shared_ptr<JobReports>& reports)
{
    ModelCacheJob job(settings, gameDir, *reports);
    return job.run();
}
