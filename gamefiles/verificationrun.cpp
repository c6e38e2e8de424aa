/*
 * Checks a game folder against a manifest and repairs what differs. After the folder lock come the
 * manifest, the folder's preparation and the digests on pool threads; judgeInOrder() then sends
 * each bad entry to a block repair or a whole download, and downloads pass through StagedLanding.
 * Pool jobs report back through watchers, so queues and counters change on the owner's thread
 * alone. Each step that finishes work calls tryEnd(), which starts the final cleanup once nothing
 * is left, and end() releases the lock and reports once. The index of a manifest entry identifies
 * it throughout.
 */
#include "gamefiles/verificationrun.h"

#include "gamefiles/blockrepairfetch.h"
#include "net/downloadlimits.h"
#include "net/serverchoice.h"
#include "net/temporaryname.h"
#include "net/transferengine.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QtConcurrent>

#include <memory>
#include <utility>

namespace {

// A new file is built beside its old copy, which goes only once the new one is complete.
const QString newFileWhat = QStringLiteral("the new file");

// QFileInfo gives size 0 for a file that does not exist, so without an earlier partial download
// the result is 0.
qint64 partialBytes(const QString& target)
{
    return QFileInfo(TemporaryName::partialPath(target)).size();
}

} // namespace

VerificationRun::VerificationRun(const UpdaterSettings& settings, std::shared_ptr<TransferEngine> engine,
    const QString& gameDir, const QString& manifestUrl, QObject* parent)
    : QObject(parent)
    , m_settings(settings)
    , m_gameDir(gameDir)
    , m_manifestUrl(manifestUrl)
    , m_lock(gameDir)
    , m_engine(std::move(engine))
    , m_servers(ServerChoice::forRun())
{
    Q_ASSERT(m_engine);
    // Shared with the block repair jobs, which may still read it after this object is gone.
    m_stop = std::make_shared<std::atomic_bool>(false);
    m_lock.setWaitLimitMs(settings.folderWaitLimitMs);
    connect(&m_landing, &StagedLanding::landed, this, &VerificationRun::onLanded);
    connect(&m_checks, &QFutureWatcherBase::resultsReadyAt, this, &VerificationRun::onLocalFilesReady);
    // By now the result of each entry exists, so the whole range is marked in case some were not
    // announced. Marking an entry twice is harmless, as m_next only moves forward. A cancelled
    // check has gaps and must not be read this way.
    connect(&m_checks, &QFutureWatcherBase::finished, this, [this] {
        if (m_checking && !m_checks.isCanceled())
            onLocalFilesReady(0, m_ready.size());
    });
}

VerificationRun::~VerificationRun()
{
    // Abandons the transfers (their temporary files go too) on an engine that
    // may go on serving others; the digests still running are dropped, and
    // block repairs under way give up.
    *m_stop = true;
    for (const quint64 id : qAsConst(m_transfers))
        m_engine->cancel(id);
    // cancel() does not wait: a digest already being computed runs to its end and its result is
    // dropped.
    m_checks.cancel();
}

void VerificationRun::start()
{
    // Connected before acquire(), so that an immediate answer from the lock is not missed.
    connect(&m_lock, &GameFolderLock::waiting, this, &VerificationRun::waitingForFolder);
    connect(&m_lock, &GameFolderLock::acquired, this, &VerificationRun::fetchManifest);
    connect(&m_lock, &GameFolderLock::gaveUp, this, [this] {
        emit folderBusy();
        end(false);
    });
    m_lock.acquire();
}

void VerificationRun::fetchManifest()
{
    m_manifestFetch = std::make_unique<ManifestFetch>(m_settings, m_engine, m_manifestUrl, m_servers);
    m_manifestFetch->start([this](const ManifestFetchResult& fetched) { onManifest(fetched); });
}

void VerificationRun::onManifest(const ManifestFetchResult& fetched)
{
    // Gone later: this call comes from inside it.
    m_manifestFetch.release()->deleteLater();
    if (m_ended)
        return;
    if (fetched.problem)
        noteProblem(*fetched.problem, fetched.problemPrefix);
    using Source = ManifestFetchResult::Source;
    // Neither a server nor the remembered copy gave a manifest: the run ends as failed before a
    // single file is looked at.
    if (fetched.source == Source::None) {
        end(false);
        return;
    }
    m_manifest = fetched.manifest;
    if (fetched.source == Source::Remembered) {
        qWarning() << "[AVISO] Sin manifest de ningún servidor: se comprueba la carpeta con el último manifest aceptado"
                   << QStringLiteral("(version %1), sin reparar").arg(m_manifest.version);
        // From here on queueRepair() counts a differing file as failed and fetches nothing.
        m_offline = true;
    } else {
        qDebug() << "[Updater] Archivos en manifest:" << m_manifest.entries.size();
    }

    // Same order as the manifest: onPrepared() and judge() look up refusals by entry index.
    QStringList paths;
    paths.reserve(m_manifest.entries.size());
    for (const ManifestEntry& entry : qAsConst(m_manifest.entries))
        paths.append(entry.path);
    auto* watcher = new QFutureWatcher<PreparedFolder>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher] {
        watcher->deleteLater();
        onPrepared(watcher->result());
    });
    // The job gets copies of the folder and the paths, so it does not depend on this object while
    // it runs.
    watcher->setFuture(QtConcurrent::run(prepareFolder, m_gameDir, paths));
}

void VerificationRun::onPrepared(const PreparedFolder& prepared)
{
    m_prepared = prepared;
    const int count = m_manifest.entries.size();
    QVector<LocalFileCheck> items(count);
    for (int i = 0; i < count; ++i) {
        const ManifestEntry& entry = m_manifest.entries.at(i);
        LocalFileCheck& item = items[i];
        // A refused entry keeps its slot, though skipped, so that result i still belongs to entry
        // i.
        item.skip = !m_prepared.refusals.at(i).isEmpty();
        item.localPath = m_prepared.root + QLatin1Char('/') + entry.path;
        item.size = entry.size;
        item.digest = entry.fileDigest();
        // 0 stands for an entry without blocks.
        item.blockSize = entry.hasBlocks() ? entry.blockSize : 0;
    }
    // The flags and m_checking are set before the checks start, since the handlers of m_checks
    // rely on both.
    m_ready.fill(false, count);
    m_checking = true;
    // An empty manifest starts no check whose end could be reported, so the run is finished from
    // here; with no failures it ends as ok.
    if (count == 0) {
        tryEnd();
        return;
    }
    m_checks.setFuture(QtConcurrent::mapped(items, checkLocalFile));
}

// Results may become ready in any order. This only marks them; judgeInOrder() decides which can be
// used yet.
void VerificationRun::onLocalFilesReady(int begin, int end)
{
    for (int i = begin; i < end && i < m_ready.size(); ++i)
        m_ready[i] = true;
    judgeInOrder();
}

void VerificationRun::judgeInOrder()
{
    const int count = m_ready.size();
    // Stops at the first gap. With results 0 and 2 ready, entry 0 is judged and 2 waits; once 1
    // arrives, 1 and 2 are judged in one go. Progress therefore counts up without jumps.
    while (!m_ended && m_next < count && m_ready.at(m_next)) {
        // Moved on before the signal and the judging, so a nested call would go on with the next
        // entry rather than judge this one twice.
        const int index = m_next++;
        emit fileChecked(index + 1, count, m_manifest.entries.at(index).path);
        judge(index, m_checks.resultAt(index));
    }
    tryEnd();
}

void VerificationRun::judge(int index, const LocalFile& file)
{
    using State = LocalFile::State;
    const ManifestEntry& entry = m_manifest.entries.at(index);
    const QString& refusal = m_prepared.refusals.at(index);
    // Tested before the file's state: a refused entry counts as failed and is never repaired, so
    // nothing is written to its path.
    if (!refusal.isEmpty()) {
        qWarning() << "[ERROR] Entrada rechazada:" << entry.path << refusal;
        ++m_failed;
        return;
    }
    switch (file.state) {
    case State::Missing:
        qDebug() << "[FALTA]" << entry.path;
        break;
    case State::Hashed:
        // The one outcome that needs no repair. A digest that differs falls through to the cases
        // below.
        if (entry.fileDigest().matches(file.digest))
            return;
        [[fallthrough]];
    case State::Skipped:
    case State::NotAFile:
    case State::SizeDiffers:
    case State::Unreadable:
        qDebug() << "[CORRUPTO]" << entry.path;
        break;
    }
    queueRepair(index, file);
}

// Chooses how a file is repaired, after ruling out those that cannot be. Each early return counts
// the entry as failed once, since nothing later will report on it.
void VerificationRun::queueRepair(int index, const LocalFile& file)
{
    if (m_offline) {
        ++m_failed;
        return;
    }
    const ManifestEntry& entry = m_manifest.entries.at(index);
    // A repair is only a repair when size and digest can be checked.
    if (entry.size < 0 || !entry.fileDigest().isWellFormed()) {
        noteProblem({ ServerProblem::Kind::Unreadable, m_manifestUrl,
            entry.path
                + (entry.size < 0 ? QStringLiteral(": invalid size in manifest")
                                  : QStringLiteral(": invalid hash in manifest")) });
        ++m_failed;
        return;
    }
    const QString localPath = m_prepared.root + QLatin1Char('/') + entry.path;
    // The target's folder must exist before the room check, which asks about that folder, and
    // before anything is written into it.
    if (!QDir().mkpath(QFileInfo(localPath).absolutePath())) {
        qWarning() << "[ERROR] No se pudo abrir archivo:" << localPath;
        noteFault(LocalFault::WriteFailed);
        ++m_failed;
        return;
    }
    // Checked first: a download the disk cannot hold even alone is wasted.
    // Room beside the downloads under way is checked as each one starts.
    const DownloadLimits::DiskRoom room = DownloadLimits::roomFor(QFileInfo(localPath).absolutePath(), newFileWhat,
        entry.size, m_settings.repairFreeReserveBytes, partialBytes(localPath));
    if (!room.fits) {
        qWarning() << "[ERROR]" << QFileInfo(entry.path).fileName() << room.text;
        noteFault(LocalFault::NoRoom);
        ++m_failed;
        return;
    }
    // A large file whose old copy shares most blocks with the new version:
    // only the changed blocks are fetched.
    BlockJob job;
    job.index = index;
    // Without digests of the old copy's blocks there is nothing to compare, and the plan stays at
    // its default.
    if (entry.hasBlocks() && !file.blockDigests.isEmpty())
        job.plan = BlockRepairPlan::make(entry, file.size, file.blockDigests);
    // A few blocks changed in place: the block map and the search through the
    // old copy would cost more than they could save.
    const bool fewInPlace = job.plan.worthwhile && job.plan.fetchBytes <= entry.size / 64;
    // For an entry of 6,400,000 bytes the limit is 100,000: a worthwhile plan that fetches 80,000
    // is done in place, while one that fetches 200,000 tries the block map first, if the entry has
    // one. The old copy must also be non-empty and readable, so missing or unreadable files never
    // come this way.
    job.shift = entry.hasBlockMap() && !fewInPlace && file.size > 0
        && (file.state == LocalFile::State::Hashed || file.state == LocalFile::State::SizeDiffers);
    if (job.shift || job.plan.worthwhile) {
        m_blockQueue.append(job);
        startBlockRepairs();
        return;
    }
    downloadWhole(index);
}

void VerificationRun::startBlockRepairs()
{
    // Called when a job is queued and again when one ends, so free slots are refilled without a
    // timer or a polling loop.
    while (m_blockRepairs < MaxParallelBlockRepairs && !m_blockQueue.isEmpty()) {
        const BlockJob job = m_blockQueue.takeFirst();
        ++m_blockRepairs;
        auto* watcher = new QFutureWatcher<BlockRepairResult>(this);
        connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, job] {
            watcher->deleteLater();
            // The slot is freed first, because onBlockRepaired() calls startBlockRepairs() and
            // tryEnd(), and both look at this counter.
            --m_blockRepairs;
            onBlockRepaired(job, watcher->result());
        });
        const ManifestEntry& entry = m_manifest.entries.at(job.index);
        // A QString, not a string builder: the job keeps its arguments.
        const QString localPath = m_prepared.root + QLatin1Char('/') + entry.path;
        const QString url = entry.downloadUrl(m_manifest.baseUrl);
        const QString mapUrl = entry.blockMapUrl(m_manifest.baseUrl);
        // The job captures values and shared pointers, never this: the destructor does not wait
        // for it, so it may outlive the run. The shared engine stays alive that long, and stop
        // tells the job to give up.
        watcher->setFuture(
            QtConcurrent::run([engine = m_engine, entry, url, mapUrl, localPath, shift = job.shift, plan = job.plan,
                                  stallTimeoutMs = m_settings.stallTimeoutMs, servers = m_servers, stop = m_stop] {
                return BlockRepairFetch::run(
                    *engine, entry, url, mapUrl, localPath, shift, plan, stallTimeoutMs, servers, stop);
            }));
    }
}

void VerificationRun::onBlockRepaired(const BlockJob& job, const BlockRepairResult& result)
{
    const int index = job.index;
    const ManifestEntry& entry = m_manifest.entries.at(index);
    const QString name = QFileInfo(entry.path).fileName();
    // Bytes of failed attempts count too, as bytesFetched promises.
    m_fetched += result.fetchedBytes;
    if (result.ok) {
        ++m_replaced;
        // finishFolder() gets these folders at the end. Files that went through StagedLanding are
        // not added, as their folders have been synced there.
        m_changedFolders.insert(QFileInfo(m_prepared.root + QLatin1Char('/') + entry.path).absolutePath());
        qDebug() << "[OK]" << name << "(" << entry.size << "bytes)"
                 << "descargados:" << result.fetchedBytes << "bytes";
    } else if (result.localFailure) {
        // The disk refused it: the whole file would fail the same way.
        qWarning() << "[ERROR]" << name << result.errorText;
        noteDiskFailure(m_prepared.root + QLatin1Char('/') + entry.path, entry.size);
        ++m_failed;
    } else if (job.shift && job.plan.worthwhile) {
        qDebug() << "[INFO] Reparación con el mapa de bloques no posible:" << name << result.errorText;
        // Second try with the in-place plan only. With shift cleared, another failure cannot come
        // back here and goes on to the whole download, so a file gets two block attempts at most.
        // If the plan was not worthwhile, the first failure already leads there.
        BlockJob inPlace = job;
        inPlace.shift = false;
        m_blockQueue.append(inPlace);
    } else {
        qDebug() << "[INFO] Reparación por bloques no posible, se descarga el archivo entero:" << name
                 << result.errorText;
        downloadWhole(index);
    }
    // Refills the free slot before asking whether the run is over.
    startBlockRepairs();
    tryEnd();
}

void VerificationRun::downloadWhole(int index)
{
    m_downloadQueue.append(index);
    startDownloads();
}

void VerificationRun::startDownloads()
{
    while (m_repairsPending < MaxQueuedDownloads && !m_downloadQueue.isEmpty()) {
        // Only looked at, not taken: if there is no room yet, the entry has to stay at the head of
        // the queue.
        const int index = m_downloadQueue.first();
        const ManifestEntry& entry = m_manifest.entries.at(index);
        const QString target = m_prepared.root + QLatin1Char('/') + entry.path;
        // Every download under way writes to the same disk: each new one
        // needs room beside all of them, not beside the free space they all saw.
        const qint64 placed = partialBytes(target);
        const DownloadLimits::DiskRoom room = DownloadLimits::roomFor(QFileInfo(target).absolutePath(),
            m_reservedBytes > 0
                ? QStringLiteral("the new file, beside the %1 bytes of the downloads under way,").arg(m_reservedBytes)
                : newFileWhat,
            entry.size, m_settings.repairFreeReserveBytes + m_reservedBytes, placed);
        // The head of the queue waits and smaller files behind it do not overtake it. onRepaired()
        // calls again after giving back its reservation. With nothing pending there is nothing to
        // wait for, so the entry fails below instead and the loop tries the next one.
        if (!room.fits && m_repairsPending > 0)
            return; // again once one of them has ended
        m_downloadQueue.removeFirst();
        if (!room.fits) {
            qWarning() << "[ERROR]" << QFileInfo(entry.path).fileName() << room.text;
            noteFault(LocalFault::NoRoom);
            ++m_failed;
            continue;
        }
        // Only what is still to be written: a file of 500 bytes with 200 already in its partial
        // file reserves 300. A partial file larger than the entry gives 0, not a negative amount.
        const qint64 reserved = qMax<qint64>(0, entry.size - placed);
        // Kept per entry, so that onRepaired() gives back exactly this amount although the partial
        // file has grown since.
        m_reserved.insert(index, reserved);
        m_reservedBytes += reserved;
        DownloadRequest request;
        request.url = QUrl(entry.downloadUrl(m_manifest.baseUrl));
        request.targetPath = target;
        request.expectedSize = entry.size;
        request.expectedDigest = entry.fileDigest();
        request.followRedirects = true;
        request.resume = true;
        // Flushed and renamed in batches, off the download thread.
        request.leaveStaged = true;
        request.limits.stallTimeoutMs = m_settings.stallTimeoutMs;
        request.serverRun = m_servers;
        // Raised here and lowered in onRepaired(); tryEnd() cannot finish the run in between.
        ++m_repairsPending;
        m_transfers.insert(index, m_engine->download(request, this, [this, index](const DownloadResult& result) {
            onRepaired(index, result);
        }));
    }
}

void VerificationRun::onRepaired(int index, const DownloadResult& result)
{
    m_transfers.remove(index);
    --m_repairsPending;
    // Given back before startDownloads(), which may have stopped for want of exactly this room.
    m_reservedBytes -= m_reserved.take(index);
    startDownloads();
    const QString localPath = m_prepared.root + QLatin1Char('/') + m_manifest.entries.at(index).path;
    m_fetched += result.bytes;
    const QString name = QFileInfo(localPath).fileName();
    if (result.ok()) {
        // Held until onLanded(), which logs it; StagedLanding hands back only the id, the outcome
        // and an error text.
        m_stagedBytes.insert(index, result.bytes);
        // Not yet counted as replaced: that is decided in onLanded(). Until then m_landing is not
        // idle, so the tryEnd() below cannot end the run.
        m_landing.add(index, result.stagedPath, localPath);
    } else {
        // Separates the servers' faults, which go into the problem list, from a refused disk and
        // from faults that can be laid on neither side.
        if (ServerProblem::speaksAgainstServer(result.httpStatus, result.copyRefused)) {
            // The servers' answers were at fault: the operator sees which file and why.
            noteProblem(ServerProblem::ofDownload(m_manifest.entries.at(index).downloadUrl(m_manifest.baseUrl),
                            result.httpStatus, result.copyRefused, result.errorText),
                "[ERROR]", name);
        } else {
            qWarning() << "[ERROR]" << name << result.errorText;
            if (result.diskFailure)
                noteDiskFailure(localPath, m_manifest.entries.at(index).size);
            else
                noteFailure(VerificationFailure::Other);
        }
        ++m_failed;
        // Spares the partial file and its info file from the cleanup in tryEnd(), so that a later
        // run can resume the download.
        m_keptPartials << QFileInfo(TemporaryName::partialPath(localPath)).absoluteFilePath()
                       << QFileInfo(TemporaryName::partialInfoPath(localPath)).absoluteFilePath();
    }
    tryEnd();
}

void VerificationRun::onLanded(int index, bool ok, const QString& errorText)
{
    const QString localPath = m_prepared.root + QLatin1Char('/') + m_manifest.entries.at(index).path;
    const QString name = QFileInfo(localPath).fileName();
    const qint64 bytes = m_stagedBytes.take(index);
    if (ok) {
        // Counted only now that the file has its real name and its folder is synced.
        ++m_replaced;
        qDebug() << "[OK]" << name << "(" << QFileInfo(localPath).size() << "bytes)"
                 << "descargados:" << bytes << "bytes";
    } else {
        qWarning() << "[ERROR]" << name << errorText;
        noteDiskFailure(localPath, m_manifest.entries.at(index).size);
        ++m_failed;
    }
    // For a last batch of three files, the first call may already find everything idle and start
    // the cleanup. The other two are still counted in time: they are reported in the same loop,
    // before the event loop can deliver the cleanup's end, and m_failed is read only then.
    tryEnd();
}

// A write the disk refused: a full disk (another writer may have filled it)
// or a file that cannot be written or take its name.
void VerificationRun::noteDiskFailure(const QString& localPath, qint64 size)
{
    // Asks for the file's full size with no reserve: if even that does not fit now, the disk
    // counts as full, otherwise the write itself was refused.
    const bool full = !DownloadLimits::roomFor(QFileInfo(localPath).absolutePath(), newFileWhat, size, 0).fits;
    noteFault(full ? LocalFault::NoRoom : LocalFault::WriteFailed);
}

void VerificationRun::noteFault(LocalFault fault)
{
    // LocalFiles is the heaviest kind, so a local fault outweighs server faults noted before or
    // after it.
    noteFailure(VerificationFailure::LocalFiles);
    // Room is what the player can do something about first.
    if (m_localFault != LocalFault::NoRoom)
        m_localFault = fault;
}

void VerificationRun::tryEnd()
{
    // m_checking holds this back until the entries are known, since an empty m_ready would
    // otherwise look finished. m_finishing lets the cleanup start only once, however many callers
    // find the run idle.
    if (m_ended || m_finishing || !m_checking || m_next < m_ready.size() || m_repairsPending > 0
        || !m_downloadQueue.isEmpty() || m_blockRepairs > 0 || !m_blockQueue.isEmpty() || !m_landing.isIdle())
        return;
    m_finishing = true;
    auto* watcher = new QFutureWatcher<void>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher] {
        watcher->deleteLater();
        qDebug() << "[Updater] Descargas completadas. Archivos reemplazados:" << m_replaced;
        if (m_offline && m_failed == 0)
            qWarning() << "[AVISO] La carpeta coincide con el último manifest aceptado: se sigue sin servidor";
        end(m_failed == 0);
    });
    // Temporary files found when the folder was prepared, less the partial files this run wants to
    // keep. Both sides are compared as absolute paths.
    QStringList leftovers;
    for (const QString& path : qAsConst(m_prepared.temporaries)) {
        if (!m_keptPartials.contains(QFileInfo(path).absoluteFilePath()))
            leftovers.append(path);
    }
    // The cleanup touches the disk, so it runs on a pool thread; the folder lock is held until
    // end().
    watcher->setFuture(QtConcurrent::run(finishFolder, leftovers, m_changedFolders.values()));
}

VerificationResult VerificationRun::result() const
{
    VerificationResult result;
    result.ok = m_ok;
    // Also true for an empty manifest, where both are 0. It stays false when the run ended before
    // the checks began, because m_checking is never set then.
    result.filesChecked = m_checking && m_next == m_ready.size();
    result.replaced = m_replaced;
    result.failed = m_failed;
    result.bytesFetched = m_fetched;
    // A failed run needs a reason even if none was noted: a refused entry, for example, raises
    // only m_failed and is reported as Other.
    if (!m_ok)
        result.failure = m_failure == VerificationFailure::None ? VerificationFailure::Other : m_failure;
    if (result.failure == VerificationFailure::LocalFiles)
        result.localFault = m_localFault;
    result.problems = m_problems;
    result.offline = m_offline;
    return result;
}

void VerificationRun::noteFailure(VerificationFailure failure)
{
    // Relies on the enumerators' order: NoAnswer followed by ServerFiles gives ServerFiles, and a
    // later Other changes nothing. Reordering the enum would change which fault is reported.
    m_failure = qMax(m_failure, failure);
}

void VerificationRun::noteProblem(const ServerProblem& problem, const char* prefix, const QString& name)
{
    if (name.isEmpty())
        qWarning() << prefix << problem.text();
    else
        qWarning() << prefix << name << (problem.detail + QStringLiteral("; ") + problem.advice());
    // Each problem is kept for the operator, even when a heavier kind of failure decides what the
    // player is told.
    m_problems.append(problem);
    noteFailure(problem.kind == ServerProblem::Kind::NoAnswer ? VerificationFailure::NoAnswer
                                                              : VerificationFailure::ServerFiles);
}

void VerificationRun::end(bool ok)
{
    if (m_ended)
        return;
    // Set before the signal, since a slot may call result() at once, as Updater does. The lock is
    // released first too, so that a listener can start another run on the same folder without
    // waiting for this one.
    m_ended = true;
    m_ok = ok;
    m_lock.release();
    emit verificationFinished(ok);
}
