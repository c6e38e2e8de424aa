/*
 * Brings the local model cache up to date in one blocking call meant for a pool thread.
 * fetchModelCache() builds a ModelCacheJob, whose run() sends the validators kept in a marker
 * file, fetches the archive through SignedArchive, and either finds it unchanged or extracts it.
 * The marker must only describe an archive that was fully extracted, so it is removed before
 * extraction and written again after success. Stop requests are polled through JobReports, which
 * also carries the status texts and the bar's values.
 */
#include "gamefiles/modelcache.h"

#include "gamefiles/jobreports.h"
#include "gamefiles/signedarchive.h"
#include "platform/builtinvalues.h"
#include "platform/gamelayout.h"
#include "platform/installtempdir.h"
#include "trust/trustedkeys.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QStandardPaths>

namespace {

struct Validators {
    QByteArray etag;
    QByteArray lastModified;
};

// A marker that is absent, larger than 4096 bytes or not valid JSON gives empty validators:
// nothing is known about the folder, which is no error.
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
    // QSaveFile writes to a temporary file and puts it in place on commit(), so an interrupted
    // write leaves no half marker. Having no marker only means that the next run has no validators
    // to send.
    QSaveFile file(path);
    if (file.open(QIODevice::WriteOnly)) {
        file.write(QJsonDocument(object).toJson(QJsonDocument::Compact));
        file.commit();
    }
}

// What a step of the road came to, in the job's terms; logged as it goes.
ModelCacheResult resultOf(const SignedArchiveResult& step)
{
    using Outcome = SignedArchiveResult::Outcome;
    // The file first, as the operator's tool shows it.
    const QString text = step.path.isEmpty() ? step.errorText
                                             : QFileInfo(step.path).fileName() + QStringLiteral(": ") + step.errorText;
    switch (step.outcome) {
    case Outcome::Ready:
    case Outcome::Extracted:
        return { ModelCacheResult::Outcome::Extracted, {} };
    case Outcome::NotModified:
        return { ModelCacheResult::Outcome::UpToDate, {} };
    case Outcome::CannotCreate:
    case Outcome::NotFetched:
        qWarning() << "[ERROR] No se pudo descargar" << text;
        return { ModelCacheResult::Outcome::DownloadFailed, text };
    case Outcome::NotTrusted:
        qWarning() << "[ERROR] Firma no válida:" << text;
        return { ModelCacheResult::Outcome::NotTrusted, text };
    case Outcome::NotStarted:
        qWarning() << "[ERROR] No se pudo iniciar el extractor:" << text;
        return { ModelCacheResult::Outcome::ExtractionFailed, text };
    case Outcome::ExtractionFailed:
        qWarning() << "[ERROR] El extractor terminó con el código" << step.extraction.exitCode;
        return { ModelCacheResult::Outcome::ExtractionFailed,
            QStringLiteral("%1: código de salida %2 %3")
                .arg(GameLayout::extractorImage())
                .arg(step.extraction.exitCode)
                .arg(step.extraction.errors.trimmed()) };
    case Outcome::NotOnDisk:
        qWarning() << "[ERROR] No se pudo escribir en disco:" << step.errorText;
        return { ModelCacheResult::Outcome::ExtractionFailed, step.errorText };
    // A stop is not a failure, so it is not logged and gets its fixed text below.
    case Outcome::Stopped:
        break;
    }
    return { ModelCacheResult::Outcome::Stopped, QStringLiteral("cancelado") };
}

// One run of the job, on one pool thread.
class ModelCacheJob final {
public:
    ModelCacheJob(
        TransferEngine& engine, const ModelCacheSettings& settings, const QString& gameDir, JobReports& reports)
        : m_settings(settings)
        , m_reports(reports)
        , m_marker(settings.cacheDir + QLatin1Char('/') + modelCacheMarkerName())
        , m_road(engine, roadSettings(settings, gameDir), [this] { return m_reports.stopRequested(); })
    {
    }

    ModelCacheResult run();

private:
    // Static because the constructor's initializer list calls it while the job is still being
    // built, when its members may not be ready to read.
    static SignedArchiveSettings roadSettings(const ModelCacheSettings& settings, const QString& gameDir)
    {
        SignedArchiveSettings road;
        road.archiveUrl = settings.baseUrl + QStringLiteral("/models.7z");
        road.archivePath = settings.archivePath;
        road.extractorBaseUrl = settings.baseUrl;
        road.extractorDir = gameDir;
        road.trustedKeys = settings.trustedKeys;
        road.stallTimeoutMs = settings.stallTimeoutMs;
        road.maxArchiveBytes = settings.maxArchiveBytes;
        road.minFreeDiskBytes = settings.minFreeDiskBytes;
        road.claimFolder = QStringLiteral("models/"); // baseUrl is the update server's "models" folder
        return road;
    }
    // Fetches the extractor and unpacks the fetched archive with it.
    SignedArchiveResult extract();
    bool stopped() const { return m_reports.stopRequested(); }
    // Reports a bar value only when it changes.
    void setProgress(int value)
    {
        // Each report queues a call on the GUI thread, so the same value repeated by many download
        // callbacks is dropped here.
        if (value == m_lastBar)
            return;
        m_lastBar = value;
        m_reports.setProgress(value);
    }

    // Both references belong to the caller and must outlive the job; fetchModelCache() ensures
    // this by running the job on its own stack.
    const ModelCacheSettings& m_settings;
    JobReports& m_reports;
    const QString m_marker;
    SignedArchive m_road;
    // Outside the bar's range, so the first value is always reported.
    int m_lastBar = -1;
};

ModelCacheResult ModelCacheJob::run()
{
    QDir().mkpath(m_settings.cacheDir);
    prepareInstallTempDir(QFileInfo(m_settings.archivePath).absolutePath());
    m_road.removeLeftovers();

    setProgress(35);
    m_reports.setEstado(QStringLiteral("Descargando caché de modelos (grandes archivos)..."));
    const Validators known = readMarker(m_marker);
    const SignedArchiveResult archive = m_road.fetchArchive(
        [this](qint64 received, qint64 total) {
            const int value = progressInRange(received, total, 35, 70);
            if (value >= 0)
                setProgress(value);
        },
        known.etag, known.lastModified);

    ModelCacheResult result;
    // The folder already holds this archive's files, so nothing is extracted and the marker stays
    // as it is.
    if (archive.outcome == SignedArchiveResult::Outcome::NotModified) {
        qDebug() << "[INFO] Caché de modelos al día";
        result = resultOf(archive);
        setProgress(95);
    } else if (!stopped()) {
        setProgress(70);
        // An archive nobody vouches for is never extracted, like one that did not arrive.
        const SignedArchiveResult step = archive.ok() ? extract() : archive;
        if (!archive.ok())
            m_reports.setEstado(QStringLiteral("Extrayendo caché, por favor espere..."));
        result = resultOf(step);
        // The marker gets the validators that came with the archive just unpacked, not the ones
        // read at the start of the run.
        if (step.outcome == SignedArchiveResult::Outcome::Extracted) {
            qDebug() << "[OK] Caché de modelos extraída en" << m_settings.cacheDir;
            // The files are on disk: the marker may vouch for them.
            writeMarker(m_marker, { archive.etag, archive.lastModified });
        }
        if (!stopped())
            setProgress(95);
    }
    // Reached after success, failure and stop alike, so the downloads are cleared before the early
    // return below.
    m_road.removeDownloads();
    // Checked last, so a stop overrides whatever result was reached, and the bar then never gets
    // to 100.
    if (stopped())
        return resultOf(SignedArchiveResult::of(SignedArchiveResult::Outcome::Stopped));
    setProgress(100);
    return result;
}

SignedArchiveResult ModelCacheJob::extract()
{
    // From here on the folder no longer holds the archive the marker names.
    QFile::remove(m_marker);
    m_reports.setEstado(QStringLiteral("Preparando extractor..."));
    const SignedArchiveResult extractor = m_road.fetchExtractor();
    // The stop flag is never cleared once set, so run() finds it set too and returns Stopped,
    // whatever this step came to.
    if (stopped())
        return extractor;
    m_reports.setEstado(QStringLiteral("Extrayendo caché, por favor espere..."));
    return extractor.ok() ? m_road.extract(m_settings.cacheDir) : extractor;
}

} // namespace

// Sets the folders, the address and the keys; the remaining fields, such as the stall timeout and
// the size limits, keep their defaults.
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

// Server address and port, joined by a dot, name the last folder, so caches of different servers
// stay apart.
QString ModelCacheDir()
{
    return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation)
        + QStringLiteral("/GTA San Andreas User Files/SAMP/cache/") + GameServerAddress() + QLatin1Char('.')
        + QString::number(GameLayout::ServerPort);
}

// The marker lies inside the cache folder, so deleting that folder deletes the marker too, and the
// next run does not take the missing files for up to date.
QString modelCacheMarkerName()
{
    return QStringLiteral(".vendramoria-models.json");
}

// Maps a download onto part of the bar, rounding down twice: 50 of 200 bytes is 25 percent, which
// between 35 and 70 gives 35 + 25 * 35 / 100 = 43. The result stays in the range as long as
// received lies between 0 and total.
int progressInRange(qint64 received, qint64 total, int from, int to)
{
    // An unknown total must not reach the division; the -1 tells the caller to leave the bar where
    // it is.
    if (total <= 0)
        return -1;
    const int percent = static_cast<int>(received * 100 / total);
    return from + percent * (to - from) / 100;
}

ModelCacheResult fetchModelCache(const std::shared_ptr<TransferEngine>& engine, const ModelCacheSettings& settings,
    const QString& gameDir, const std::shared_ptr<JobReports>& reports)
{
    // The engine and the reports are dereferenced at once, so neither pointer may be null.
    ModelCacheJob job(*engine, settings, gameDir, *reports);
    return job.run();
}
