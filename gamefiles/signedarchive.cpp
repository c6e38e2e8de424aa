/*
 * Fetches a signed archive and the signed extractor for it, and unpacks the archive into a folder.
 * A signature comes before its file: its trusted comment gives the size to expect, and the server
 * that sent it is the only one asked for the file. fetchArchive() or takeUpKeptArchive() must have
 * accepted the archive before extract() runs; both leave it held through m_archiveHold, which
 * removeDownloads() releases. Failures are sorted into faults of this computer, which end a step,
 * and faults of a server, which lead to the next one.
 */
#include "gamefiles/signedarchive.h"

#include "gamefiles/unpackstaging.h"
#include "net/filesink.h"
#include "net/serverchoice.h"
#include "net/temporaryname.h"
#include "net/transferengine.h"
#include "platform/createprobe.h"
#include "platform/filereplace.h"
#include "platform/gamelayout.h"
#include "platform/readonlyhold.h"
#include "trust/fileclaim.h"
#include "trust/minisignverifier.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

namespace {

const QString signatureSuffix = QStringLiteral(".minisig");

using Outcome = SignedArchiveResult::Outcome;

// Less free than this after a failed write: the disk was full.
constexpr qint64 FullDiskMarginBytes = 1024 * 1024;

// A target that cannot be written is this computer's fault, so the result carries a localFault and
// no ServerProblem.
SignedArchiveResult cannotCreate(const QString& path)
{
    SignedArchiveResult failed = SignedArchiveResult::of(Outcome::CannotCreate, path);
    failed.localFault = LocalFault::WriteFailed;
    return failed;
}

// A signature as it lies on disk, downloaded with its cap.
QByteArray readSignature(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    // Reads no more than the cap, however large the file on disk is; a file that cannot be opened
    // gives an empty signature instead of an error.
    return file.read(DownloadLimits::SignatureBytes);
}

// Either file may be absent: the results of both removals are ignored.
void removeWithSignature(const QString& path)
{
    QFile::remove(path);
    QFile::remove(path + signatureSuffix);
}

// Temporary files of name in dir (its signature's too) that no transfer of
// this process uses, but for those in keep.
void removeTemporaryFiles(const QString& dir, const QString& name, const QStringList& keep = {})
{
    const QDir folder(dir);
    // For data.7z the pattern is ".data.7z.*", which also catches the temporary files of
    // data.7z.minisig. QDir::Hidden is needed where a leading dot hides a file. The pattern is
    // only a first pass; isTemporaryName() decides on the form of the name.
    const QString prefix = QLatin1Char('.') + name + QLatin1Char('.');
    for (const QString& entry : folder.entryList({ prefix + QLatin1Char('*') }, QDir::Files | QDir::Hidden)) {
        const QString path = folder.absoluteFilePath(entry);
        if (TemporaryName::isTemporaryName(entry) && !keep.contains(entry) && !FileSink::isInUse(path))
            QFile::remove(path);
    }
}

} // namespace

SignedArchive::SignedArchive(TransferEngine& engine, const SignedArchiveSettings& settings, StopRequested stop)
    : m_engine(engine)
    , m_settings(settings)
    , m_stop(std::move(stop))
{
    // Absolute: 7-Zip runs in the extractor's folder, where relative paths would point elsewhere.
    m_settings.archivePath = QFileInfo(settings.archivePath).absoluteFilePath();
    m_settings.extractorDir = QDir(settings.extractorDir).absolutePath();
}

SignedArchive::~SignedArchive() = default;

void SignedArchive::removeLeftovers() const
{
    const QString archive = m_settings.archivePath;
    removeTemporaryFiles(QFileInfo(archive).absolutePath(), QFileInfo(archive).fileName(),
        { QFileInfo(TemporaryName::partialPath(archive)).fileName(),
            QFileInfo(TemporaryName::partialInfoPath(archive)).fileName() });
    for (const QString& name : { GameLayout::extractorImage(), GameLayout::extractorLibrary() })
        removeTemporaryFiles(m_settings.extractorDir, name);
}

// Both files count or neither does: with one of them missing, fetchExtractor() downloads both
// again.
bool SignedArchive::extractorAtHand() const
{
    return QFileInfo::exists(extractorPath(GameLayout::extractorImage()))
        && QFileInfo::exists(extractorPath(GameLayout::extractorLibrary()));
}

SignedArchiveResult SignedArchive::fetchExtractor(const FileFetched& fetched)
{
    // A file at hand is taken as it is: extract() checks it before it runs.
    const bool atHand = extractorAtHand();
    // atHand is settled before the loop. If it were asked again in each round, with only the
    // library present at the start, the first download would turn the answer to yes and the old
    // library would be kept beside a new image.
    for (const QString& name : { GameLayout::extractorImage(), GameLayout::extractorLibrary() }) {
        const QString path = extractorPath(name);
        const QString url = m_settings.extractorBaseUrl + QLatin1Char('/') + name;
        if (!atHand) {
            DownloadRequest request;
            request.url = QUrl(url);
            request.targetPath = path;
            request.maxBytes = DownloadLimits::ExtractorFileBytes;
            request.limits.stallTimeoutMs = m_settings.stallTimeoutMs;
            DownloadResult file;
            const SignedArchiveResult result = fetchWithSignature(request, claimOf(name), {}, &file);
            if (!result.ok())
                return result;
        } else if (!QFileInfo::exists(path + signatureSuffix)) {
            // The file stays and only gets its missing signature. No file follows from the same
            // server here, so the server's name is not used.
            QString server;
            const SignedArchiveResult signature
                = downloadSignature(url + signatureSuffix, path + signatureSuffix, {}, &server);
            if (!signature.ok())
                return signature;
        }
        if (!atHand && fetched)
            fetched(name);
    }
    return {};
}

SignedArchiveResult SignedArchive::fetchArchive(
    const Progress& progress, const QByteArray& ifNoneMatch, const QByteArray& ifModifiedSince)
{
    const QString archive = m_settings.archivePath;
    const QString signature = archive + signatureSuffix;
    // Asked before any download, so a target that cannot be created costs no traffic.
    if (!canCreateFile(archive) || !canCreateFile(signature))
        return cannotCreate(archive);

    DownloadRequest request;
    request.url = QUrl(m_settings.archiveUrl);
    request.targetPath = archive;
    request.resume = true;
    // Unpacked in this run right after its signature check, then removed: flushing
    // it would only cost the time to write it all out.
    request.flushToDisk = false;
    request.ifNoneMatch = ifNoneMatch;
    request.ifModifiedSince = ifModifiedSince;
    // Hashed while it arrives: the signature check then needs no second pass.
    request.blake2b512 = true;
    request.limits.stallTimeoutMs = m_settings.stallTimeoutMs;
    DownloadResult fetched;
    // The claim is the claim folder plus the last part of the address: "models/" and an address
    // ending in /a.7z give "models/a.7z".
    SignedArchiveResult result = fetchWithSignature(request, claimOf(request.url.fileName()), progress, &fetched);
    if (result.ok()) {
        result.etag = fetched.etag;
        result.lastModified = fetched.lastModified;
        // No archive came, so the signature fetched just before has no file to stand beside and is
        // removed. ok() is false for NotModified, so a caller has to look at the outcome before it
        // treats the result as a failure.
        if (fetched.status == DownloadResult::Status::NotModified) {
            QFile::remove(signature);
            result.outcome = Outcome::NotModified;
            result.path = archive;
        } else {
            // Held from here on, so that the bytes just checked are still the ones extract() hands
            // to 7-Zip.
            m_archiveHold = std::make_unique<ReadOnlyHold>(QStringList { archive, signature });
        }
    }
    return result;
}

bool SignedArchive::takeUpKeptArchive(QString* why)
{
    const QString archive = m_settings.archivePath;
    const QString signature = archive + signatureSuffix;
    // Every refusal goes through here. The hold is released before the files are removed, since a
    // held file may resist removal.
    const auto refuse = [&](const QString& reason) {
        m_archiveHold.reset();
        removeWithSignature(archive);
        if (why)
            *why = reason;
        return false;
    };
    if (!isOwnPlainFile(archive) || !isOwnPlainFile(signature))
        return refuse(QStringLiteral("no archive kept"));
    // Held before it is read: what 7-Zip unpacks is what was checked.
    m_archiveHold = std::make_unique<ReadOnlyHold>(QStringList { archive, signature });
    if (!m_archiveHold->isHeld())
        return refuse(QStringLiteral("the kept archive is in use"));
    const SignatureCheck check
        = MinisignVerifier(m_settings.trustedKeys).verifyFileWithSignatureFile(archive, signature);
    if (!check.ok)
        return refuse(check.error);
    // A good signature only proves that a trusted key signed these bytes. The claim ties them to
    // this address's file name and to the size on disk, so another archive signed with the same
    // key is refused.
    const QString otherClaim = FileClaim::mismatch(
        check.trustedComment, claimOf(QUrl(m_settings.archiveUrl).fileName()), QFileInfo(archive).size());
    if (!otherClaim.isEmpty())
        return refuse(otherClaim);
    return true;
}

// Each round takes one server: signature, claimed size, file, check. Success returns with the
// signature left on disk. A local failure or a stop ends the loop at once and removes the
// signature, while a fault of the server's puts it on the refused list and starts another round.
// The request is taken by value because each round fills in its size and server.
SignedArchiveResult SignedArchive::fetchWithSignature(
    DownloadRequest request, const QString& claim, const Progress& progress, DownloadResult* fetched)
{
    const QString path = request.targetPath;
    const QString signature = path + signatureSuffix;
    const QString fileUrl = QString::fromUtf8(request.url.toEncoded());
    const QString signatureUrl = fileUrl + signatureSuffix;
    const QString folder = QFileInfo(path).absolutePath();
    const bool isArchive = path == m_settings.archivePath;
    const auto failed = [&](const SignedArchiveResult& result) {
        QFile::remove(signature);
        return result;
    };
    QStringList refused;
    SignedArchiveResult lastRefusal;
    for (;;) {
        QString server;
        const SignedArchiveResult got = downloadSignature(signatureUrl, signature, refused, &server);
        // With no server left after a refusal, the refusal is what went wrong.
        if (!got.ok())
            return refused.isEmpty() || got.outcome == Outcome::Stopped ? got : lastRefusal;
        // The trusted comment is verified on its own because the file is not there yet; this way
        // the size is known, and vouched for, before the file is asked for.
        const SignatureCheck comment
            = MinisignVerifier(m_settings.trustedKeys).verifyTrustedComment(readSignature(signature));
        QString why = comment.error;
        // A negative size, from a bad signature or from a claim that does not fit, skips the
        // download and goes straight to the refusal at the end of the round.
        const qint64 size = comment.ok ? FileClaim::sizeOf(comment.trustedComment, claim, &why) : -1;
        // Provisional: it stands only if no download is tried, and is replaced below otherwise.
        SignedArchiveResult refusal = SignedArchiveResult::of(Outcome::NotTrusted, path,
            comment.ok ? ServerProblem::ofClaim(fileUrl, why) : ServerProblem::ofSignature(fileUrl, comment));
        if (size >= 0) {
            if (isArchive) {
                // Never so large that the disk fills up; the bytes of a partial file
                // taken up (or removed) count as free.
                const qint64 partial = partialArchiveBytes();
                request.maxBytes = DownloadLimits::keepingFree(
                    folder, m_settings.maxArchiveBytes, m_settings.minFreeDiskBytes, partial);
                // If the disk lowers a limit of 10 GB to 4 GB, a signed size of 6 GB ends as
                // NoRoom, while one of 12 GB ends without a local fault, as it is over the
                // configured limit anyway. Neither case tries another server.
                if (size > request.maxBytes) {
                    SignedArchiveResult tooLarge = SignedArchiveResult::of(Outcome::NotFetched, path,
                        DownloadLimits::tooLargeText(
                            folder, size, m_settings.maxArchiveBytes, m_settings.minFreeDiskBytes, partial));
                    // Over a limit the disk lowered: the disk, not the file, is too small.
                    if (size <= m_settings.maxArchiveBytes)
                        tooLarge.localFault = LocalFault::NoRoom;
                    return failed(tooLarge);
                }
            }
            request.expectedSize = size;
            // Pinned to the signature's server: another one may hold an older or newer version,
            // which this signature would not fit.
            request.servers.only = server;
            // Stopped: the transfer is abandoned; what it fetched stays for the next run.
            *fetched = m_engine.downloadAndWait(request, progress, [this] { return stopped(); });
            // Looked at before the download's result, so a transfer that completed just as the
            // stop came still counts as stopped.
            if (stopped())
                return failed(SignedArchiveResult::of(Outcome::Stopped, path));
            if (fetched->status == DownloadResult::Status::NotModified)
                return {};
            // A failure that is not the server's would meet the next server as well, so the loop
            // ends and no server is refused for it.
            if (!fetched->ok() && !fetched->againstServer) {
                SignedArchiveResult notFetched = SignedArchiveResult::of(Outcome::NotFetched, path, fetched->errorText);
                if (fetched->diskFailure)
                    notFetched.localFault = LocalFault::WriteFailed;
                return failed(notFetched);
            }
            why = fetched->errorText;
            refusal = SignedArchiveResult::of(Outcome::NotFetched, path,
                ServerProblem::ofDownload(fileUrl, fetched->httpStatus, fetched->copyRefused, fetched->errorText));
            // The extractor's bytes are checked where it runs, held read-only.
            if (fetched->ok() && !isArchive)
                return {};
            // Only the archive gets here. Its digest was computed on arrival and is passed to the
            // verifier; a mismatch removes the archive and counts against the server like a failed
            // download.
            if (fetched->ok()) {
                const SignatureCheck check = MinisignVerifier(m_settings.trustedKeys)
                                                 .verifyFileWithSignatureFile(path, signature, fetched->blake2b512);
                if (check.ok)
                    return {};
                why = check.error;
                refusal
                    = SignedArchiveResult::of(Outcome::NotTrusted, path, ServerProblem::ofSignature(fileUrl, check));
                QFile::remove(path);
            }
        }
        qWarning() << "[ERROR] Archivo rechazado:" << claim << server << why;
        QFile::remove(path);
        lastRefusal = refusal;
        // These tests keep the loop finite. A server without a name cannot be passed over, and one
        // that is already on the list came back although it was to be passed over. The size is
        // tested before the append, so with a limit of 4 the fifth refusal ends the loop.
        if (server.isEmpty() || refused.contains(server) || refused.size() >= ServerChoice::MaxMirrors)
            return failed(lastRefusal);
        refused.append(server);
    }
}

// Needs an accepted archive and both extractor files in place. 7-Zip writes into the staging
// folder, and the files reach outputDir only through publish(), so a failed or stopped run does
// not get that far.
SignedArchiveResult SignedArchive::extract(const QString& outputDir)
{
    UnpackStaging staging(outputDir);
    SignedArchiveResult result;
    QString error;
    if (!staging.prepare(&error)) {
        result.outcome = Outcome::NotOnDisk;
        result.errorText = error;
        result.localFault = LocalFault::WriteFailed;
        return result;
    }
    ExtractorRequest request;
    request.extractorPath = extractorPath(GameLayout::extractorImage());
    request.libraryPath = extractorPath(GameLayout::extractorLibrary());
    // The signatures travel as bytes, together with claims and keys, so that runExtractor() has
    // all it needs to check both files where it starts them.
    request.extractorSignature = readSignature(request.extractorPath + signatureSuffix);
    request.librarySignature = readSignature(request.libraryPath + signatureSuffix);
    request.extractorClaim = claimOf(GameLayout::extractorImage());
    request.libraryClaim = claimOf(GameLayout::extractorLibrary());
    request.trustedKeys = m_settings.trustedKeys;
    // Extract with full paths, answer every question with yes, overwrite what is there.
    request.arguments = QStringList { QStringLiteral("x"), QStringLiteral("-y"), m_settings.archivePath,
        QString(QStringLiteral("-o") + staging.path()), QStringLiteral("-aoa") };
    request.workingDirectory = m_settings.extractorDir;
    request.startTimeoutMs = 5000;

    result.extraction = runExtractor(request, [this] { return stopped(); });
    const ExtractorResult& ran = result.extraction;
    result.errorText = ran.errorText;
    switch (ran.status) {
    case ExtractorResult::Status::NotTrusted:
        // Never run; the next run fetches a fresh copy.
        removeWithSignature(request.extractorPath);
        // Both pairs go, whichever file was refused: extractorAtHand() then answers no, and
        // fetchExtractor() downloads both anew.
        removeWithSignature(request.libraryPath);
        result.outcome = Outcome::NotTrusted; // the text names the file
        return result;
    case ExtractorResult::Status::NotStarted:
        result.outcome = Outcome::NotStarted;
        result.path = request.extractorPath;
        return result;
    case ExtractorResult::Status::Stopped:
        result.outcome = Outcome::Stopped;
        return result;
    case ExtractorResult::Status::Ended:
        break;
    }
    // Exit code 1, which 7-Zip uses for warnings, is a failure here too, since files may have been
    // left out.
    if (ran.exitStatus != QProcess::NormalExit || ran.exitCode != 0) {
        result.outcome = Outcome::ExtractionFailed;
        result.path = request.extractorPath;
        // Measured before what it wrote goes: 7-Zip fails on a full disk as on a broken archive.
        if (!DownloadLimits::roomFor(staging.path(), QString(), FullDiskMarginBytes, 0).fits)
            result.localFault = LocalFault::NoRoom;
        // Only the unpacked leftovers go; the archive and its signature stay, so
        // takeUpKeptArchive() can try them in a later run.
        UnpackStaging::removeLeftover(outputDir);
        return result;
    }
    if (!staging.publish(&error)) {
        result.outcome = Outcome::NotOnDisk;
        result.path = QDir(outputDir).absolutePath();
        result.errorText = error;
        result.localFault = LocalFault::WriteFailed;
        return result;
    }
    // Only after publish() has succeeded: until then a failure still needs the archive for another
    // attempt without a new download.
    removeDownloads();
    result.outcome = Outcome::Extracted;
    return result;
}

void SignedArchive::removeDownloads()
{
    // Released first, for the same reason as in takeUpKeptArchive(): the archive and its signature
    // are removed next.
    m_archiveHold.reset();
    removeWithSignature(m_settings.archivePath);
    removeWithSignature(extractorPath(GameLayout::extractorImage()));
    removeWithSignature(extractorPath(GameLayout::extractorLibrary()));
}

// Fills *server only on success. The caller uses that name to ask the same server for the file,
// and to pass it over if its copy is refused.
SignedArchiveResult SignedArchive::downloadSignature(
    const QString& url, const QString& path, const QStringList& passOver, QString* server)
{
    if (!canCreateFile(path))
        return cannotCreate(path);
    DownloadRequest request;
    request.url = QUrl(url);
    request.targetPath = path;
    request.maxBytes = DownloadLimits::SignatureBytes;
    request.limits.stallTimeoutMs = m_settings.stallTimeoutMs;
    request.servers.passOver = passOver;
    const DownloadResult result = m_engine.downloadAndWait(request, {}, [this] { return stopped(); });
    if (stopped())
        return SignedArchiveResult::of(Outcome::Stopped, path);
    if (!result.ok()) {
        QFile::remove(path);
        // Decides who is blamed. A local failure carries just its text and perhaps a localFault;
        // one that speaks against the server carries a ServerProblem with advice for the operator.
        if (!ServerProblem::speaksAgainstServer(result.httpStatus, result.copyRefused)) {
            SignedArchiveResult failed = SignedArchiveResult::of(Outcome::NotFetched, path, result.errorText);
            if (result.diskFailure)
                failed.localFault = LocalFault::WriteFailed;
            return failed;
        }
        return SignedArchiveResult::of(Outcome::NotFetched, path,
            ServerProblem::ofDownload(url, result.httpStatus, result.copyRefused, result.errorText));
    }
    *server = result.server;
    return {};
}

qint64 SignedArchive::partialArchiveBytes() const
{
    // QFileInfo::size() gives 0 for a file that does not exist, so without a partial file nothing
    // is added to the free space.
    return QFileInfo(TemporaryName::partialPath(m_settings.archivePath)).size();
}
