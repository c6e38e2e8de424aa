#pragma once

#include "filedownload.h"

#include <QObject>

#include <memory>

struct ParallelDownload {
    DownloadRequest request;
    DownloadResult result;
};

// Runs downloads off the calling thread, at most maxParallel at once. One job
// of the global thread pool keeps them going side by side in its own event
// loop with its own network access manager (so connections and their TLS
// sessions are reused from file to file, and nothing network-related is
// shared between threads); it ends when the queue runs dry and a new one
// starts with the next add().
class ParallelDownloads final : public QObject {
    Q_OBJECT
public:
    explicit ParallelDownloads(int maxParallel, QObject* parent = nullptr);
    // Abandons the queue and the downloads under way (their temporary files go too).
    ~ParallelDownloads() override;

    void add(const DownloadRequest& request);
    int pending() const { return m_pending; } // added, not yet reported

    struct Shared; // between this object and its pool job

signals:
    // One per add(), on this object's thread.
    void downloaded(const ParallelDownload& download);

private:
    void startWorker();

    std::shared_ptr<Shared> m_shared;
    int m_pending = 0;
};
