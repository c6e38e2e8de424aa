#pragma once

#include "gamefiles/backupsweep.h"
#include "gamefiles/blockrepair.h"
#include "gamefiles/filemanifest.h"
#include "gamefiles/gamefolderlock.h"
#include "gamefiles/localfilecheck.h"
#include "gamefiles/manifestfetch.h"
#include "gamefiles/stagedlanding.h"
#include "gamefiles/updatersettings.h"
#include "gamefiles/verificationresult.h"
#include "net/transferrequest.h"

#include <QFutureWatcher>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVector>

#include <atomic>
#include <memory>

class ServerChoice;
class TransferEngine;

// One verifyFiles run: signed manifest, backup sweep, checks, parallel repairs.
// Everything slow (the sweep, the digests, the downloads) runs on pool
// threads; this object only orders the results on its own thread, so the
// event loop keeps running throughout. Every transfer, the block repairs'
// ranges included, goes through the engine it is given, which others may
// share and which outlives it.
class VerificationRun final : public QObject {
    Q_OBJECT
public:
    VerificationRun(const UpdaterSettings& settings, std::shared_ptr<TransferEngine> engine, const QString& gameDir,
        const QString& manifestUrl, QObject* parent = nullptr);
    // Cancels this run's transfers; block repairs still running give up.
    ~VerificationRun() override;

    // Returns at once; the run goes on in the event loop, once no other run
    // works on the folder (waitingForFolder says that it waits).
    void start();
    // Complete once verificationFinished has been emitted.
    VerificationResult result() const;

    // Transfers at once on an engine of the run's own.
    static constexpr int MaxParallelRepairs = 5;
    // Block repairs at once: each mostly copies and hashes on a core of its own.
    static constexpr int MaxParallelBlockRepairs = 2;
    // Whole-file downloads handed to the engine at once: enough that it
    // starts the next one without waiting for this thread, few enough that a
    // block repair's range request never queues behind all of them.
    static constexpr int MaxQueuedDownloads = 2 * MaxParallelRepairs;

signals:
    void fileChecked(int current, int total, QString fileName);
    void verificationFinished(bool ok);
    void waitingForFolder();
    // The folder stayed in another run's hands too long: verificationFinished(false) follows.
    void folderBusy();

private:
    void fetchManifest();
    void onManifest(const ManifestFetchResult& fetched);
    void onPrepared(const PreparedFolder& prepared);
    void onLocalFilesReady(int begin, int end);
    void judgeInOrder();
    void judge(int index, const LocalFile& file);
    // A block repair waiting for its turn: with the file's block map first
    // when shift is set, else (or when that fails) by the plan when it is
    // worthwhile.
    struct BlockJob {
        int index = 0;
        bool shift = false;
        BlockRepairPlan plan;
    };

    void queueRepair(int index, const LocalFile& file);
    void startBlockRepairs();
    void onBlockRepaired(const BlockJob& job, const BlockRepairResult& result);
    void downloadWhole(int index);
    void startDownloads();
    void onRepaired(int index, const DownloadResult& result);
    void onLanded(int index, bool ok, const QString& errorText);
    // A write the disk refused: NoRoom when the disk is full, else WriteFailed.
    void noteDiskFailure(const QString& localPath, qint64 size);
    // A fault on this computer's side (LocalFiles), with its reason.
    void noteFault(LocalFault fault);
    void end(bool ok);
    void tryEnd();
    // A fault on the given side; the heaviest of a run is its result's.
    void noteFailure(VerificationFailure failure);
    // Logs the problem after prefix (and the file's name when given) and keeps it for the result.
    void noteProblem(const ServerProblem& problem, const char* prefix = "[ERROR]", const QString& name = QString());

    UpdaterSettings m_settings;
    QString m_gameDir;
    QString m_manifestUrl;
    GameFolderLock m_lock; // from start to the end, so two runs never repair one folder at once

    const std::shared_ptr<TransferEngine> m_engine; // the manifest, its signature and the repairs
    // This run's servers: one that fails is passed over until the run ends,
    // never beyond. None: the engine's.
    const std::shared_ptr<ServerChoice> m_servers;
    // This run's repairs under way in the engine, by entry index.
    QHash<int, quint64> m_transfers;
    std::unique_ptr<ManifestFetch> m_manifestFetch; // while the manifest is fetched
    FileManifest m_manifest;
    PreparedFolder m_prepared;
    QFutureWatcher<LocalFile> m_checks;
    QVector<bool> m_ready;
    int m_next = 0; // next entry to judge
    QVector<int> m_downloadQueue; // entries to download whole, not yet handed to the engine
    int m_repairsPending = 0; // whole-file downloads in the engine
    StagedLanding m_landing; // their files, complete, on their way to their names
    QHash<int, qint64> m_stagedBytes; // what each of those downloads received, by entry index
    QHash<int, qint64> m_reserved; // disk bytes each of them will still write, by entry index
    qint64 m_reservedBytes = 0; // their sum
    QVector<BlockJob> m_blockQueue; // not yet started
    int m_blockRepairs = 0; // under way
    std::shared_ptr<std::atomic_bool> m_stop; // tells block repairs still running that the run is gone
    qint64 m_fetched = 0;
    int m_replaced = 0;
    int m_failed = 0;
    VerificationFailure m_failure = VerificationFailure::None;
    QVector<ServerProblem> m_problems;
    LocalFault m_localFault = LocalFault::None; // with LocalFiles: NoRoom outweighs WriteFailed
    QSet<QString> m_changedFolders; // where repaired files were renamed into place
    QSet<QString> m_keptPartials; // of downloads that failed: the next run takes them up
    bool m_offline = false; // checked against the remembered manifest: nothing is repaired
    bool m_checking = false;
    bool m_finishing = false;
    bool m_ended = false;
    bool m_ok = false;
};
