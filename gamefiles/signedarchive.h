#pragma once

#include "gamefiles/extractorrunner.h"
#include "gamefiles/localfault.h"
#include "gamefiles/serverproblem.h"
#include "net/downloadlimits.h"
#include "net/transferrequest.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class ReadOnlyHold;
class TransferEngine;

// Where a signed 7-Zip archive and the signed extractor that unpacks it come
// from, and where they go. Each file's minisign signature is its address +
// ".minisig" and is kept beside it on disk.
struct SignedArchiveSettings {
    QString archiveUrl;
    QString archivePath; // the partial file a killed run left beside it is taken up
    QString extractorBaseUrl; // serves "7z.exe" and "7z.dll"
    QString extractorDir; // where the extractor is fetched to, or found
    QStringList trustedKeys; // every file must be signed with one of these
    int stallTimeoutMs = 30000;
    qint64 maxArchiveBytes = DownloadLimits::ArchiveBytes;
    qint64 minFreeDiskBytes = DownloadLimits::FreeDiskReserveBytes; // the archive never leaves less free
    // Where these files lie under the update server's root, as their
    // signatures claim them: "" for the root itself, "models/" for the model
    // cache. Each signature must claim its own file there and its size.
    QString claimFolder;
};

// What one step of a SignedArchive came to.
struct SignedArchiveResult {
    enum class Outcome {
        Ready, // the step went through; the next may follow
        NotModified, // asked for conditionally: the server still has that archive, nothing was fetched
        Extracted, // 7-Zip ended with 0, what it wrote is on disk and the downloads are gone
        CannotCreate, // a download target cannot be written (path)
        NotFetched, // a download failed (path, errorText)
        NotTrusted, // the archive (path) or the extractor has no good signature; a bad extractor is removed
        NotStarted, // 7-Zip did not start
        ExtractionFailed, // 7-Zip ran and did not end normally with 0 (extraction)
        NotOnDisk, // 7-Zip ended with 0, but its files could not be flushed or take their names (errorText)
        Stopped,
    };
    Outcome outcome = Outcome::Ready;
    QString path; // the file concerned; empty when errorText names it itself
    QString errorText;
    ExtractorResult extraction; // once 7-Zip has run
    QByteArray etag, lastModified; // validators of the archive fetched
    // NotFetched or NotTrusted for a fault on the server's side: the file as
    // asked for, what happened and what the operator does (also errorText).
    std::optional<ServerProblem> problem;
    LocalFault localFault = LocalFault::None; // a failure on this computer's side (no room, a refused write)

    bool ok() const { return outcome == Outcome::Ready || outcome == Outcome::Extracted; }
    static SignedArchiveResult of(Outcome outcome, const QString& path = {}, const QString& errorText = {})
    {
        SignedArchiveResult result;
        result.outcome = outcome;
        result.path = path;
        result.errorText = errorText;
        return result;
    }
    static SignedArchiveResult of(Outcome outcome, const QString& path, const ServerProblem& problem)
    {
        SignedArchiveResult result = of(outcome, path, problem.text());
        result.problem = problem;
        return result;
    }
};

// Fetches a signed 7-Zip archive and the extractor with their signatures,
// checks them and unpacks the archive. Every step blocks the thread it runs
// on (a pool thread, never the GUI's) and ends early when a stop is
// requested. Callers order the steps: the installer fetches the extractor
// before a large archive, the model cache only once a new archive is there.
class SignedArchive final {
public:
    using Progress = std::function<void(qint64 received, qint64 total)>; // total -1 while unknown
    using StopRequested = std::function<bool()>;
    using FileFetched = std::function<void(const QString& name)>;

    // engine carries the downloads and must outlive this object.
    SignedArchive(TransferEngine& engine, const SignedArchiveSettings& settings, StopRequested stop = {});
    ~SignedArchive();
    SignedArchive(const SignedArchive&) = delete;
    SignedArchive& operator=(const SignedArchive&) = delete;

    // Removes what killed runs left of these files, but for the archive's
    // partial file, which fetchArchive takes up.
    void removeLeftovers() const;

    // 7z.exe and 7z.dll are both there: they are used as they are.
    bool extractorAtHand() const;
    // Fetches both extractor files unless they are at hand, and each
    // signature not beside its file; fetched(name) follows a file fetched
    // with its signature. Each file comes after its signature, from the
    // server that served it, with the size the signature claims.
    SignedArchiveResult fetchExtractor(const FileFetched& fetched = {});
    // Fetches the archive's signature, then the archive from the same server
    // (an answer announcing another size than the signature claims is refused
    // at its head), and checks it against the digest computed while it
    // arrived. A server whose copy of either is refused is passed over for
    // the next, with a log line. With a validator the archive is asked for
    // conditionally. A refused archive is removed.
    SignedArchiveResult fetchArchive(
        const Progress& progress = {}, const QByteArray& ifNoneMatch = {}, const QByteArray& ifModifiedSince = {});
    // An archive an earlier run fetched and checked but did not unpack (a
    // kill, a crash, a full disk): true when it and its signature are still
    // there and the signature checks out once more (one read of the file,
    // far cheaper than fetching it again); it is then held as it is for
    // extract(). Otherwise whatever is there is removed.
    bool takeUpKeptArchive(QString* why = nullptr);
    // Unpacks the archive with the extractor, once its signatures check out,
    // into a staging folder inside outputDir (UnpackStaging); only once
    // 7-Zip has ended with 0 do the files take their real names there,
    // replacing what is there, durably. Then the downloads are removed; on
    // any failure the archive and its signature stay for the next run.
    SignedArchiveResult extract(const QString& outputDir);

    // The archive and the extractor, each with its signature.
    void removeDownloads();

    QString archivePath() const { return m_settings.archivePath; }
    QString extractorPath(const QString& name) const { return m_settings.extractorDir + QLatin1Char('/') + name; }

private:
    // A signature, from any server not passed over; *server: the one that served it.
    SignedArchiveResult downloadSignature(
        const QString& url, const QString& path, const QStringList& passOver, QString* server);
    // request's file after its signature, from one server; see fetchArchive.
    SignedArchiveResult fetchWithSignature(
        DownloadRequest request, const QString& claim, const Progress& progress, DownloadResult* fetched);
    QString claimOf(const QString& name) const { return m_settings.claimFolder + name; }
    qint64 partialArchiveBytes() const;
    bool stopped() const { return m_stop && m_stop(); }

    TransferEngine& m_engine;
    SignedArchiveSettings m_settings;
    StopRequested m_stop;
    std::unique_ptr<ReadOnlyHold> m_archiveHold; // from its check until 7-Zip has read it
};
