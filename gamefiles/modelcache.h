#pragma once

#include "net/downloadlimits.h"

#include <QString>
#include <QStringList>

#include <memory>

class JobReports;
class TransferEngine;

// The server's model files: where they come from and where the SA-MP client
// looks for them.
struct ModelCacheSettings {
    QString cacheDir; // the client's cache folder for the server
    QString archivePath; // where the archive is downloaded to
    QString baseUrl; // serves models.7z, 7z.exe, 7z.dll, each with its ".minisig"
    QStringList trustedKeys; // the archive and the extractor are used only when signed with one of these
    int stallTimeoutMs = 30000;
    qint64 maxArchiveBytes = DownloadLimits::ArchiveBytes; // the archive is never larger than this
    qint64 minFreeDiskBytes = DownloadLimits::FreeDiskReserveBytes; // nor leaves less than this free

    static ModelCacheSettings builtIn();
};

// The SA-MP client's cache folder for the community's server, under the user's documents.
QString ModelCacheDir();

// Name of the file in the cache folder that remembers the validators (ETag,
// Last-Modified) of the archive last extracted there.
QString modelCacheMarkerName();

// What a run of the model-cache job came to. The launch goes on whatever it is;
// the operator's tool reports it.
struct ModelCacheResult {
    enum class Outcome {
        Extracted, // a new archive was unpacked into the cache folder
        UpToDate, // the server's archive is the one already unpacked there
        DownloadFailed, // the archive or the extractor could not be fetched
        NotTrusted, // the archive or the extractor has no good signature
        ExtractionFailed, // 7-Zip did not start or did not end with 0
        Stopped, // a stop was requested
    };
    Outcome outcome = Outcome::Stopped;
    QString errorText;

    bool ok() const { return outcome == Outcome::Extracted || outcome == Outcome::UpToDate; }
};

// Fills the cache folder from the server's model archive; runs on a pool
// thread, with its downloads on `engine` (which may carry others at the same
// time). The archive is fetched with a conditional request and extracted only
// when the server has a new one with a good signature; the extractor is
// fetched into gameDir only then, and run only when its signature checks out.
// Never fails visibly: returns when its work is over, whatever the outcome, or
// soon after a stop is requested. Reports reach the loading dialog only
// through `reports`.
ModelCacheResult fetchModelCache(const std::shared_ptr<TransferEngine>& engine, const ModelCacheSettings& settings,
    const QString& gameDir, const std::shared_ptr<JobReports>& reports);

// The bar value for a download mapped onto [from, to]: from + percent * (to - from) / 100
// with the percent truncated first; -1 while the total is unknown.
int progressInRange(qint64 received, qint64 total, int from, int to);
