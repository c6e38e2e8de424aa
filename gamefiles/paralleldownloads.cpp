#include "paralleldownloads.h"

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QFutureInterface>
#include <QFutureWatcher>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QQueue>
#include <QThreadPool>

struct ParallelDownloads::Shared {
    explicit Shared(int max)
        : maxParallel(max)
    {
    }

    const int maxParallel;
    const int maxWorkers = qEnvironmentVariableIsSet("EXP_WORKERS") ? qEnvironmentVariableIntValue("EXP_WORKERS") : 1;
    QMutex mutex;
    QQueue<DownloadRequest> queue;
    int workers = 0;
    int active = 0;
    QList<QObject*> wakeUps;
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
            m_shared->wakeUps.append(this);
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
                if (m_shared->active >= m_shared->maxParallel)
                    return;
                if (m_shared->queue.isEmpty()) {
                    if (m_active == 0 && !m_done) {
                        // From here on add() starts a new worker.
                        --m_shared->workers;
                        m_shared->wakeUps.removeOne(this);
                        m_done = true;
                        m_loop.quit();
                    }
                    return;
                }
                request = m_shared->queue.dequeue();
                ++m_shared->active;
            }
            ++m_active;
            auto* download = new FileDownload(&m_manager, request);
            // Queued: the download is deleted from the event loop, not from inside its own signal.
            connect(
                download, &FileDownload::finished, this,
                [this, download, request] {
                    m_job.reportResult(ParallelDownload { request, download->result() }, m_reported++);
                    delete download;
                    --m_active;
                    {
                        QMutexLocker lock(&m_shared->mutex);
                        --m_shared->active;
                    }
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
}

void ParallelDownloads::add(const DownloadRequest& request)
{
    ++m_pending;
    QMutexLocker lock(&m_shared->mutex);
    m_shared->queue.enqueue(request);
    if (m_shared->workers < m_shared->maxWorkers) {
        ++m_shared->workers;
        lock.unlock();
        startWorker();
    } else {
        // Still valid: a worker leaves the list under the mutex before it goes.
        for (QObject* worker : qAsConst(m_shared->wakeUps))
            QCoreApplication::postEvent(worker, new QEvent(DownloadWorker::WakeUp));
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
