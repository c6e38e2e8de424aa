#pragma once

#include "gamefiles/installlog.h"
#include "gamefiles/localfault.h"
#include "gamefiles/updatersettings.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <memory>

class GameFolderLock;
class SignedArchive;
struct ManifestFetchResult;
struct SignedArchiveResult;
class TransferEngine;
template <typename T> class QFutureWatcher;

// One installBasePackage run: fetches the 7-Zip console extractor and the
// base archive, each with its minisign signature, into a private temporary
// folder, checks both, unpacks the archive into the game folder and keeps an
// install log there. The checked archive stays until it has been unpacked
// completely, so a failed, killed or crashed extraction costs no second
// download. The work runs on a pool thread; the signals arrive on
// the thread that started it.
class BasePackageInstaller final : public QObject {
    Q_OBJECT
public:
    explicit BasePackageInstaller(const UpdaterSettings& settings, QObject* parent = nullptr);
    // Stops a running installation and waits for it; no finished follows.
    ~BasePackageInstaller() override;

    // Returns at once; then exactly one finished, from the event loop. While
    // another run works on the game folder, all of it waits for the folder.
    void start(const QString& gameDir, const QString& packageUrl);
    // Why a failed installation failed on this computer's side, if it did; set before finished.
    LocalFault localFault() const { return m_fault; }

signals:
    // Whole-file figures of the archive download; bytesTotal -1 while unknown.
    void progress(qlonglong bytesReceived, qlonglong bytesTotal);
    void finished(bool success);
    // Another run works on the game folder; this one starts when it has ended.
    void waitingForFolder();
    // The folder stayed in another run's hands too long: finished(false) follows.
    void folderBusy();

private:
    void prepare(const QString& gameDir, const QString& packageUrl);
    // On the pool thread: true when installed.
    bool install();
    void startJob();
    // The size of the unpacked game, from the signed file manifest; -1 when unknown.
    static qint64 unpackedSize(const ManifestFetchResult& fetched);
    // The game folder's disk has room for the unpacked game plus the reserve.
    bool roomToUnpack();
    void noteFault(LocalFault fault, const QString& folder);
    bool fetchExtractor(SignedArchive& road);
    // A checked archive an earlier run could not unpack is unpacked without a download.
    bool takeUpKeptArchive(SignedArchive& road);
    bool fetchArchive(SignedArchive& road);
    bool extract(SignedArchive& road);
    void archiveFailed(const QString& errorText);
    void extractorNotStarted();
    void finish(bool success);
    QString tempPath(const QString& name) const;

    UpdaterSettings m_settings;
    QString m_gameDir;
    QString m_packageUrl;
    QString m_tempDir;
    bool m_tempDirReady = false;
    qint64 m_unpackedBytes = -1;
    LocalFault m_fault = LocalFault::None; // written by the job, read after it
    // Written on the GUI thread before and after the pool thread's job, by the job in between.
    InstallLog m_log;
    std::shared_ptr<TransferEngine> m_engine; // shared with the manifest's fetch
    GameFolderLock* m_lock = nullptr; // child; held from the start to finished
    QFutureWatcher<bool>* m_job = nullptr; // child
    std::atomic_bool m_stop { false };
    bool m_starting = false;
    bool m_finished = false;
};
