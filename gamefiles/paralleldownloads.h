#pragma once

#include "filedownload.h"

#include <QObject>

#include <memory>

struct ParallelDownload {
    DownloadRequest request;
    DownloadResult result;
};

// Runs downloads off the calling thread, at most maxParallel at once. Up to
// two jobs of the global thread pool share the queue; each keeps its part of
// the downloads going side by side in its own event loop with its own
// connections (reused from file to file; nothing network-related is shared
// between threads). A job ends when the queue runs dry and a new one starts
// with the next add().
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
    void startWorker(int slot);

    std::shared_ptr<Shared> m_shared;
    int m_pending = 0;
};
