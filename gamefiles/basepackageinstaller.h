#pragma once

#include "gamefiles/installlog.h"
#include "gamefiles/updatersettings.h"
#include "net/transferrequest.h"

#include <QObject>
#include <QString>

#include <memory>

class ExtractorRunner;
class GameFolderLock;
class TransferEngine;

// One installBasePackage run: fetches the 7-Zip console extractor and the
// base archive, each with its minisign signature, into a private temporary
// folder, checks both, unpacks the archive into the game folder and keeps an
// install log there.
class BasePackageInstaller final : public QObject {
    Q_OBJECT
public:
    explicit BasePackageInstaller(const UpdaterSettings& settings, QObject* parent = nullptr);
    ~BasePackageInstaller() override;

    // Runs the extractor downloads in nested event loops, sends the archive
    // request and returns; then exactly one finished, from the event loop.
    // While another run works on the game folder, it returns at once and
    // all of that waits for the folder.
    void start(const QString& gameDir, const QString& packageUrl);

signals:
    // Whole-file figures of the archive download; bytesTotal -1 while unknown.
    void progress(qlonglong bytesReceived, qlonglong bytesTotal);
    void finished(bool success);
    // Another run works on the game folder; this one starts when it has ended.
    void waitingForFolder();

private:
    void prepare(const QString& gameDir, const QString& packageUrl);
    bool fetchExtractor();
    bool fetchExtractorFile(const QString& name);
    void startArchiveDownload();
    void removeStalePartials() const;
    qint64 archiveLimit() const;
    qint64 partialArchiveBytes() const;
    void onArchiveDownloaded(const DownloadResult& result);
    void onArchiveChecked(bool good);
    void onExtractorEnded();
    void onGameFolderFlushed(const QString& error);
    void archiveFailed(const QString& errorText);
    void extractorNotStarted();
    void finish(bool success);
    void removeFiles(const QStringList& names) const;
    QString tempPath(const QString& name) const;

    UpdaterSettings m_settings;
    QString m_gameDir;
    QString m_packageUrl;
    QString m_tempDir;
    bool m_tempDirReady = false;
    InstallLog m_log;
    std::unique_ptr<TransferEngine> m_engine; // its transfers go with this object
    ExtractorRunner* m_extractor; // child
    GameFolderLock* m_lock = nullptr; // child; held from the start to finished
    bool m_starting = false;
    bool m_finished = false;
};
