#include "paralleldownloads.h"

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QFutureInterface>
#include <QFutureWatcher>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QQueue>
#include <QSet>
#include <QThreadPool>

struct ParallelDownloads::Shared {
    explicit Shared(int max)
        : maxParallel(max)
    {
    }

    const int maxParallel;
    QMutex mutex;
    QQueue<DownloadRequest> queue;
    bool workerRunning = false;
    QObject* wakeUp = nullptr; // in the worker's thread; set while it takes work
    bool stopped = false; // the owner is gone: abandon everything
};

namespace {

using Shared = ParallelDownloads::Shared;

// Lives on a pool thread for as long as the queue holds work.
class DownloadWorker final : public QObject {
public:
    static constexpr QEvent::Type WakeUp = QEvent::User;

    DownloadWorker(std::shared_ptr<Shared> shared, const QFutureInterface<ParallelDownload>& job)
        : m_shared(std::move(shared))
        , m_job(job)
    {
    }

    void run()
    {
        {
            QMutexLocker lock(&m_shared->mutex);
            m_shared->wakeUp = this;
        }
        takeWork();
        if (!m_done)
            m_loop.exec();
        m_job.reportFinished();
    }

protected:
    bool event(QEvent* event) override
    {
        if (event->type() != WakeUp)
            return QObject::event(event);
        takeWork();
        return true;
    }

private:
    void takeWork()
    {
        for (;;) {
            DownloadRequest request;
            {
                QMutexLocker lock(&m_shared->mutex);
                if (m_shared->stopped) {
                    // Deleting a download aborts its transfer and removes its temporary file.
                    qDeleteAll(m_downloads);
                    m_downloads.clear();
                    m_active = 0;
                }
                if (m_active >= m_shared->maxParallel)
                    return;
                if (m_shared->queue.isEmpty()) {
                    if (m_active == 0 && !m_done) {
                        // From here on add() starts a new worker.
                        m_shared->workerRunning = false;
                        m_shared->wakeUp = nullptr;
                        m_done = true;
                        m_loop.quit();
                    }
                    return;
                }
                request = m_shared->queue.dequeue();
            }
            ++m_active;
            auto* download = new FileDownload(&m_manager, request);
            m_downloads.insert(download);
            // Queued: the download is deleted from the event loop, not from inside its own signal.
            connect(
                download, &FileDownload::finished, this,
                [this, download, request] {
                    if (!m_downloads.contains(download))
                        return; // abandoned after it had finished
                    m_job.reportResult(ParallelDownload { request, download->result() }, m_reported++);
                    m_downloads.remove(download);
                    delete download;
                    --m_active;
                    takeWork();
                },
                Qt::QueuedConnection);
            download->start();
        }
    }

    std::shared_ptr<Shared> m_shared;
    QFutureInterface<ParallelDownload> m_job;
    QNetworkAccessManager m_manager;
    QEventLoop m_loop;
    QSet<FileDownload*> m_downloads;
    int m_active = 0;
    int m_reported = 0;
    bool m_done = false;
};

} // namespace

ParallelDownloads::ParallelDownloads(int maxParallel, QObject* parent)
    : QObject(parent)
    , m_shared(std::make_shared<Shared>(qMax(1, maxParallel)))
{
}

ParallelDownloads::~ParallelDownloads()
{
    QMutexLocker lock(&m_shared->mutex);
    m_shared->queue.clear();
    m_shared->stopped = true;
    if (m_shared->wakeUp)
        QCoreApplication::postEvent(m_shared->wakeUp, new QEvent(DownloadWorker::WakeUp));
}

void ParallelDownloads::add(const DownloadRequest& request)
{
    ++m_pending;
    QMutexLocker lock(&m_shared->mutex);
    m_shared->queue.enqueue(request);
    if (!m_shared->workerRunning) {
        m_shared->workerRunning = true;
        lock.unlock();
        startWorker();
    } else if (m_shared->wakeUp) {
        // Still valid: the worker clears it under the mutex before it goes.
        QCoreApplication::postEvent(m_shared->wakeUp, new QEvent(DownloadWorker::WakeUp));
    }
}

void ParallelDownloads::startWorker()
{
    QFutureInterface<ParallelDownload> job;
    job.reportStarted();
    auto* watcher = new QFutureWatcher<ParallelDownload>(this);
    connect(watcher, &QFutureWatcherBase::resultReadyAt, this, [this, watcher](int index) {
        --m_pending;
        emit downloaded(watcher->resultAt(index));
    });
    connect(watcher, &QFutureWatcherBase::finished, watcher, &QObject::deleteLater);
    watcher->setFuture(job.future());
    std::shared_ptr<Shared> shared = m_shared;
    QThreadPool::globalInstance()->start([shared, job] { DownloadWorker(shared, job).run(); });
}
