#include "paralleldownloads.h"

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QFutureInterface>
#include <QFutureWatcher>
#include <QMutex>
#include <QQueue>
#include <QSet>
#include <QThreadPool>

struct ParallelDownloads::Shared {
    // Two workers: receiving, decrypting, hashing and writing keep one core
    // busy, so the downloads are split over both.
    static constexpr int MaxWorkers = 2;

    explicit Shared(int max)
        : maxParallel(max)
    {
    }

    // Downloads a worker in that slot runs at once; together maxParallel.
    int capacity(int slot) const { return slot == 0 ? (maxParallel + 1) / 2 : maxParallel / 2; }

    const int maxParallel;
    QMutex mutex;
    QQueue<DownloadRequest> queue;
    bool running[MaxWorkers] = {};
    QObject* wakeUp[MaxWorkers] = {}; // in each worker's thread; set while it takes work
    bool stopped = false; // the owner is gone: abandon everything
};

namespace {

using Shared = ParallelDownloads::Shared;

// Lives on a pool thread for as long as the queue holds work.
class DownloadWorker final : public QObject {
public:
    static constexpr QEvent::Type WakeUp = QEvent::User;

    DownloadWorker(std::shared_ptr<Shared> shared, int slot, const QFutureInterface<ParallelDownload>& job)
        : m_shared(std::move(shared))
        , m_slot(slot)
        , m_capacity(m_shared->capacity(slot))
        , m_job(job)
    {
    }

    void run()
    {
        {
            QMutexLocker lock(&m_shared->mutex);
            m_shared->wakeUp[m_slot] = this;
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
                if (m_active >= m_capacity)
                    return;
                if (m_shared->queue.isEmpty()) {
                    if (m_active == 0 && !m_done) {
                        // From here on add() starts a new worker in this slot.
                        m_shared->running[m_slot] = false;
                        m_shared->wakeUp[m_slot] = nullptr;
                        m_done = true;
                        m_loop.quit();
                    }
                    return;
                }
                request = m_shared->queue.dequeue();
            }
            ++m_active;
            auto* download = new FileDownload(&m_session, request);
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
    const int m_slot;
    const int m_capacity;
    QFutureInterface<ParallelDownload> m_job;
    HttpSession m_session;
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
    for (QObject* worker : m_shared->wakeUp) {
        if (worker)
            QCoreApplication::postEvent(worker, new QEvent(DownloadWorker::WakeUp));
    }
}

void ParallelDownloads::add(const DownloadRequest& request)
{
    ++m_pending;
    QMutexLocker lock(&m_shared->mutex);
    m_shared->queue.enqueue(request);
    for (int slot = 0; slot < Shared::MaxWorkers; ++slot) {
        if (!m_shared->running[slot] && m_shared->capacity(slot) > 0) {
            m_shared->running[slot] = true;
            lock.unlock();
            startWorker(slot);
            return;
        }
    }
    // Still valid: a worker clears its entry under the mutex before it goes.
    for (QObject* worker : m_shared->wakeUp) {
        if (worker)
            QCoreApplication::postEvent(worker, new QEvent(DownloadWorker::WakeUp));
    }
}

void ParallelDownloads::startWorker(int slot)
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
    QThreadPool::globalInstance()->start([shared, slot, job] { DownloadWorker(shared, slot, job).run(); });
}
