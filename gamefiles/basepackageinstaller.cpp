/*
 * Downloads the base game package to a temporary folder, unpacks it into the game folder and
 * records each step in install_log.txt. Once the folder lock is held, prepare() opens the log and
 * asks for the file manifest on the owner's thread; install() then runs the blocking steps in
 * order on a pool thread, where the first one to return false ends the chain. Causes on this
 * computer's side collect in m_fault. Every ending passes through finish(), which signals once.
 * The pool job works directly on the members, so the object must outlive it.
 */
#include "gamefiles/basepackageinstaller.h"

#include "gamefiles/filemanifest.h"
#include "gamefiles/gamefolderlock.h"
#include "gamefiles/manifestfetch.h"
#include "gamefiles/signedarchive.h"
#include "net/downloadlimits.h"
#include "net/transferengine.h"
#include "platform/gamelayout.h"
#include "platform/installtempdir.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QtConcurrent>

namespace {

// The name stays the same from run to run, which lets a later run find an archive kept in the
// temporary folder.
const QString archiveName = QStringLiteral("base.7z");

using Outcome = SignedArchiveResult::Outcome;

} // namespace

// The engine is shared with the manifest fetch and lent by reference to the archive steps.
BasePackageInstaller::BasePackageInstaller(const UpdaterSettings& settings, QObject* parent)
    : QObject(parent)
    , m_settings(settings)
    , m_engine(std::make_shared<TransferEngine>())
{
}

// The pool job uses this object, so destruction blocks until it has ended. Disconnecting first
// keeps finish() from being called on an object that is going away; the stop flag then lets the
// steps end early instead of running to completion.
BasePackageInstaller::~BasePackageInstaller()
{
    if (m_job) {
        m_job->disconnect(this);
        m_stop.store(true);
        m_job->waitForFinished();
    }
}

void BasePackageInstaller::start(const QString& gameDir, const QString& packageUrl)
{
    // Callers connect to finished only after start() has returned, so an
    // ending found in here is signalled from the event loop.
    m_starting = true;
    m_lock = new GameFolderLock(gameDir, this);
    // The limit and the connections come before acquire(), so an answer given during that call is
    // not lost.
    m_lock->setWaitLimitMs(m_settings.folderWaitLimitMs);
    connect(m_lock, &GameFolderLock::waiting, this, &BasePackageInstaller::waitingForFolder);
    // Both strings are captured by value: the lock may be granted long after start() has returned
    // and its references have gone.
    connect(m_lock, &GameFolderLock::acquired, this, [this, gameDir, packageUrl] { prepare(gameDir, packageUrl); });
    connect(m_lock, &GameFolderLock::gaveUp, this, [this] {
        // Sent before finished, so a listener already knows the reason when the failure arrives.
        emit folderBusy();
        finish(false);
    });
    m_lock->acquire();
    m_starting = false;
}

// Runs with the folder lock held. Only a log that cannot be opened ends the installation here;
// every other course leads to startJob(), with or without a known game size.
void BasePackageInstaller::prepare(const QString& gameDir, const QString& packageUrl)
{
    // Absolute: the pool thread must not depend on the working directory.
    m_gameDir = QDir(gameDir).absolutePath();
    m_packageUrl = packageUrl;
    qDebug() << "[UPDATER] Iniciando descarga y extracción...";
    // The log lies in this folder, so it must exist first. A folder that cannot be made shows up
    // as the log failing to open.
    QDir().mkpath(gameDir);

    m_tempDir = m_settings.tempDir.isEmpty() ? defaultInstallTempDir() : m_settings.tempDir;
    m_tempDir = QDir(m_tempDir).absolutePath();
    m_tempDirReady = prepareInstallTempDir(m_tempDir);

    const QString logPath = gameDir + QStringLiteral("/install_log.txt");
    if (!m_log.open(logPath)) {
        qWarning() << "[UPDATER] No se pudo crear log en:" << logPath;
        m_fault = LocalFault::WriteFailed;
        finish(false);
        return;
    }
    m_log.write(QStringLiteral("=== Vendramoria Installer Log ===\n"));
    m_log.write(QStringLiteral("Directorio: ") + gameDir + QLatin1Char('\n'));
    m_log.write(QStringLiteral("URL del paquete: ") + packageUrl + QStringLiteral("\n\n"));
    m_log.flush();

    // Room before bytes: the unpacked game's size comes first. A temporary
    // folder that cannot be used fails before any request.
    if (!m_tempDirReady) {
        // The job still runs without a usable temporary folder: fetchExtractor() turns that state
        // into a CannotCreate result, so the failure is logged and finished like any other.
        startJob();
        return;
    }
    auto* manifest = new ManifestFetch(
        m_settings, m_engine, FileManifest::urlUnder(m_settings.updateServerBaseUrl), nullptr, this);
    // The job starts only when the fetch has answered, and a missing manifest does not stop it.
    // The fetch object may still be busy calling this function, hence deleteLater() instead of
    // delete.
    manifest->start([this, manifest](const ManifestFetchResult& fetched) {
        manifest->deleteLater();
        m_unpackedBytes = unpackedSize(fetched);
        startJob();
    });
}

// The watcher lives on the owner's thread, so finish() runs there although install() does not. It
// is connected before setFuture(), so a job that ends quickly is still noticed.
void BasePackageInstaller::startJob()
{
    m_job = new QFutureWatcher<bool>(this);
    connect(m_job, &QFutureWatcherBase::finished, this, [this] { finish(m_job->result()); });
    m_job->setFuture(QtConcurrent::run([this] { return install(); }));
}

// Runs on the pool thread. The returned expression is the whole sequence: room, extractor,
// archive, room again, unpacking. A kept archive that is accepted skips the download, and one that
// is not leads to fetchArchive() instead of a failure.
bool BasePackageInstaller::install()
{
    SignedArchiveSettings settings;
    settings.archiveUrl = m_packageUrl;
    settings.archivePath = tempPath(archiveName);
    settings.extractorBaseUrl = m_settings.updateServerBaseUrl;
    settings.extractorDir = m_tempDir;
    settings.trustedKeys = m_settings.trustedKeys;
    settings.stallTimeoutMs = m_settings.stallTimeoutMs;
    settings.maxArchiveBytes = m_settings.maxArchiveBytes;
    settings.minFreeDiskBytes = m_settings.minFreeDiskBytes;
    // The archive steps call this to learn of a stop. The flag is atomic because the destructor
    // sets it from another thread.
    SignedArchive road(*m_engine, settings, [this] { return m_stop.load(); });
    // Gone before the free space is measured.
    if (m_tempDirReady)
        road.removeLeftovers();
    // Room before bytes: a game that cannot be unpacked is not downloaded.
    // Measured again before unpacking: the archive may share that disk.
    return roomToUnpack() && fetchExtractor(road) && (takeUpKeptArchive(road) || fetchArchive(road)) && roomToUnpack()
        && extract(road);
}

// Adds up the sizes in the manifest. The result -1 means unknown, which roomToUnpack() lets pass,
// whereas 0 would be checked as a real size.
qint64 BasePackageInstaller::unpackedSize(const ManifestFetchResult& fetched)
{
    // The signed file manifest lists every file of the installed game with
    // its size, and the verification that follows needs it anyway; the
    // archive's own listing would come only after its download.
    if (fetched.source == ManifestFetchResult::Source::None) {
        // The archive's own room check still holds; the verification
        // afterwards reports the manifest.
        qWarning() << "[UPDATER] Tamaño del juego desconocido:"
                   << (fetched.problem ? fetched.problem->text() : QString());
        return -1;
    }
    // A negative size counts as 0, so that it cannot lower the total: 100, -1 and 50 give 150.
    qint64 total = 0;
    for (const ManifestEntry& entry : fetched.manifest.entries)
        total += qMax<qint64>(0, entry.size);
    return total;
}

bool BasePackageInstaller::roomToUnpack()
{
    // Covers two cases: an unknown size passes unless a stop was asked for, and a stop gives false
    // whatever the size. Neither writes a log line or notes a fault, so a stop is not mistaken for
    // a full disk.
    if (m_unpackedBytes < 0 || m_stop.load())
        return !m_stop.load();
    const DownloadLimits::DiskRoom room = DownloadLimits::roomFor(
        m_gameDir, QStringLiteral("the unpacked game"), m_unpackedBytes, m_settings.minFreeDiskBytes);
    if (room.fits)
        return true;
    qWarning() << "[UPDATER] No hay espacio suficiente en el disco:" << room.text;
    m_log.write(QStringLiteral("[ERROR] No hay espacio suficiente en el disco: ") + room.text + QLatin1Char('\n'));
    m_fault = LocalFault::NoRoom;
    return false;
}

// A step that failed on this computer's side: a full disk, or a file the disk refused.
void BasePackageInstaller::noteFault(LocalFault fault, const QString& folder)
{
    if (fault == LocalFault::None)
        return;
    // A write refused where next to nothing is free: the disk was full.
    if (fault == LocalFault::WriteFailed && !DownloadLimits::roomFor(folder, QString(), 1024 * 1024, 0).fits)
        fault = LocalFault::NoRoom;
    // NoRoom stays once noted, while WriteFailed can still give way to it. After WriteFailed,
    // NoRoom, WriteFailed the fault is NoRoom, the cause the player can do something about.
    if (m_fault != LocalFault::NoRoom)
        m_fault = fault;
}

// False is no error here: it sends install() on to the download.
bool BasePackageInstaller::takeUpKeptArchive(SignedArchive& road)
{
    if (!m_tempDirReady || !road.takeUpKeptArchive())
        return false;
    qDebug() << "[UPDATER] Paquete base ya descargado y verificado:" << road.archivePath();
    m_log.write(
        QStringLiteral("[INFO] Paquete base ya descargado y verificado, se extrae sin descargarlo de nuevo.\n"));
    m_log.flush();
    // No download will report progress, so the full size is sent as both received and total, which
    // shows the step as complete. It is queued because this runs on the pool thread.
    const qint64 size = QFileInfo(road.archivePath()).size();
    QMetaObject::invokeMethod(
        this, [this, size] { emit progress(size, size); }, Qt::QueuedConnection);
    return true;
}

bool BasePackageInstaller::fetchExtractor(SignedArchive& road)
{
    // A folder that is not safely the user's own is never written to.
    const bool download = !m_tempDirReady || !road.extractorAtHand();
    // The flag decides only what is logged. With the temporary folder ready, road.fetchExtractor()
    // is called below even if the extractor is at hand.
    if (download) {
        qDebug() << "[UPDATER] Descargando 7z.exe y 7z.dll...";
        m_log.write(QStringLiteral("[INFO] Descargando 7z.exe y 7z.dll...\n"));
        m_log.flush();
    }
    SignedArchiveResult result;
    if (m_tempDirReady) {
        result = road.fetchExtractor([this](const QString& name) {
            m_log.write(QStringLiteral("[OK] ") + name + QStringLiteral(" descargado correctamente.\n"));
            qDebug() << "[UPDATER]" << name << "descargado correctamente.";
        });
    } else {
        // A result made by hand, so an unusable folder takes the same way through the switch as a
        // file that could not be created.
        result = SignedArchiveResult::of(Outcome::CannotCreate, tempPath(GameLayout::extractorImage()));
    }

    noteFault(result.localFault, m_tempDir);
    // The switches on the outcome name their cases and have no default, so a compiler that checks
    // enum switches can point out an outcome added later.
    switch (result.outcome) {
    case Outcome::CannotCreate:
        qWarning() << "[UPDATER] No se pudo crear:" << result.path;
        m_log.write(QStringLiteral("[ERROR] No se pudo crear archivo: ") + result.path + QLatin1Char('\n'));
        return false;
    case Outcome::NotFetched: {
        const QString file = QFileInfo(result.path).fileName();
        qWarning() << "[UPDATER] Error descargando" << file << ":" << result.errorText;
        m_log.write(QStringLiteral("[ERROR] Falló la descarga de ") + file + QStringLiteral(": ") + result.errorText
            + QLatin1Char('\n'));
        return false;
    }
    case Outcome::Ready:
        break;
    case Outcome::Stopped:
    case Outcome::NotModified:
    case Outcome::Extracted:
    case Outcome::NotTrusted:
    case Outcome::NotStarted:
    case Outcome::ExtractionFailed:
    case Outcome::NotOnDisk:
        return false; // stopped, or no outcome of this step
    }
    if (download) {
        m_log.write(QStringLiteral("\n[INFO] Archivos 7z listos. Continuando con la extracción...\n"));
        m_log.flush();
    }
    return true;
}

bool BasePackageInstaller::fetchArchive(SignedArchive& road)
{
    // Queued to the thread that owns this object; dropped with it.
    const auto reportProgress = [this](qint64 received, qint64 total) {
        QMetaObject::invokeMethod(
            this, [this, received, total] { emit progress(received, total); }, Qt::QueuedConnection);
    };
    // Blocks the pool thread until the archive is there or has failed. Without a usable folder
    // nothing is requested.
    const SignedArchiveResult result
        = m_tempDirReady ? road.fetchArchive(reportProgress) : SignedArchiveResult::of(Outcome::CannotCreate);
    noteFault(result.localFault, m_tempDir);
    switch (result.outcome) {
    case Outcome::CannotCreate:
        qWarning() << "[UPDATER] No se pudo crear archivo temporal:" << road.archivePath();
        m_log.write(
            QStringLiteral("[ERROR] No se pudo crear archivo temporal: ") + road.archivePath() + QLatin1Char('\n'));
        return false;
    case Outcome::NotFetched:
        archiveFailed(result.errorText);
        return false;
    // A bad signature ends the step like a failed download, so install() never gets to unpack that
    // archive.
    case Outcome::NotTrusted:
        archiveFailed(QStringLiteral("firma no válida: ") + result.errorText);
        return false;
    case Outcome::Ready:
        break;
    case Outcome::Stopped:
    case Outcome::NotModified:
    case Outcome::Extracted:
    case Outcome::NotStarted:
    case Outcome::ExtractionFailed:
    case Outcome::NotOnDisk:
        return false; // stopped, or no outcome of this step
    }
    return true;
}

bool BasePackageInstaller::extract(SignedArchive& road)
{
    qDebug() << "[UPDATER] Descarga completada. Extrayendo con 7z...";
    m_log.write(QStringLiteral("[OK] Descarga completada. Extrayendo con 7z...\n"));
    m_log.flush();

    const SignedArchiveResult result = road.extract(m_gameDir);
    // Unpacking writes to the game folder, so the free space behind a refused write is looked up
    // there, not in the temporary folder as in the two download steps.
    noteFault(result.localFault, m_gameDir);
    switch (result.outcome) {
    // At this step both outcomes mean that there is no extractor output to record, and both are
    // logged as 7z.exe not starting.
    case Outcome::NotTrusted:
    case Outcome::NotStarted:
        extractorNotStarted();
        return false;
    // In these three the extractor has run, so its output and exit code go into the log before
    // success and failure are told apart.
    case Outcome::ExtractionFailed:
    case Outcome::NotOnDisk:
    case Outcome::Extracted:
        break;
    case Outcome::Stopped:
    case Outcome::Ready:
    case Outcome::NotModified:
    case Outcome::CannotCreate:
    case Outcome::NotFetched:
        return false; // stopped, or no outcome of this step
    }

    const ExtractorResult& ran = result.extraction;
    m_log.write(QStringLiteral("\n--- SALIDA 7z ---\n") + ran.output + QLatin1Char('\n'));
    m_log.write(QStringLiteral("\n--- ERRORES 7z ---\n") + ran.errors + QLatin1Char('\n'));
    m_log.write(QStringLiteral("Código de salida: ") + QString::number(ran.exitCode) + QLatin1Char('\n'));
    m_log.flush();
    if (result.outcome == Outcome::ExtractionFailed) {
        qWarning() << "[UPDATER] Error al extraer paquete base.";
        m_log.write(QStringLiteral("[ERROR] Error al extraer paquete base. Código: ") + QString::number(ran.exitCode)
            + QLatin1Char('\n'));
        m_log.write(QStringLiteral("Detalles: ") + ran.errors + QLatin1Char('\n'));
        return false;
    }
    // The extractor's own run is not enough: files that did not reach the disk make the
    // installation fail too.
    if (result.outcome == Outcome::NotOnDisk) {
        qWarning() << "[UPDATER] No se pudo escribir en disco:" << result.errorText;
        m_log.write(QStringLiteral("[ERROR] No se pudo escribir en disco: ") + result.errorText + QLatin1Char('\n'));
        return false;
    }
    qDebug() << "[UPDATER] Extracción completada correctamente.";
    m_log.write(QStringLiteral("[OK] Extracción completada correctamente.\n"));
    return true;
}

void BasePackageInstaller::archiveFailed(const QString& errorText)
{
    qWarning() << "[UPDATER] Error descargando paquete base:" << errorText;
    m_log.write(QStringLiteral("[ERROR] Fallo al descargar paquete base: ") + errorText + QLatin1Char('\n'));
}

void BasePackageInstaller::extractorNotStarted()
{
    qWarning() << "[UPDATER] No se pudo iniciar 7z.exe";
    m_log.write(QStringLiteral("[ERROR] No se pudo iniciar 7z.exe\n"));
}

// Called on the owner's thread by the lock giving up, by a log that cannot be opened and by the
// end of the job. Only the first call counts.
void BasePackageInstaller::finish(bool success)
{
    if (m_finished)
        return;
    m_finished = true;
    // Closed before the signal, so whoever reacts to it reads the whole record.
    m_log.close();
    // Released before the signal, so whoever reacts to it can take the folder lock for the next
    // step.
    if (m_lock)
        m_lock->release();
    if (m_starting)
        QMetaObject::invokeMethod(
            this, [this, success] { emit finished(success); }, Qt::QueuedConnection);
    else
        emit finished(success);
}

QString BasePackageInstaller::tempPath(const QString& name) const
{
    return m_tempDir + QLatin1Char('/') + name;
}
