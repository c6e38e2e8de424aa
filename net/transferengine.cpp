#include "net/transferengine.h"

#include "net/serverchoice.h"
#include "net/transfer.h"
#include "platform/devtrust.h"

#include <QEventLoop>
#include <QHash>
#include <QObject>
#include <QTimer>

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr int StopPollMs = 100;
constexpr int IdlePollMs = 1000;

qint64 nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void initCurlOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the caller's thread needs to deliver a result: its callbacks and a
// flag that cancel() sets, so nothing is delivered after it.
struct Delivery {
    QObject* context = nullptr;
    TransferEngine::FileDone fileDone;
    TransferEngine::DocumentDone documentDone;
    TransferEngine::Progress progress;
    std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
};

struct Job {
    quint64 id = 0;
    std::unique_ptr<Transfer> transfer;
    Delivery delivery;
    qint64 retryAtMs = -1; // waiting for its next attempt
};

} // namespace

struct TransferEngine::Shared {
    Settings settings;
    std::mutex mutex;
    std::deque<std::unique_ptr<Job>> incoming; // started, not yet taken by the thread
    std::vector<quint64> cancelled; // ids to drop
    QHash<quint64, std::shared_ptr<std::atomic<bool>>> flags; // of transfers not yet delivered
    quint64 nextId = 1;
    bool stop = false;
    CURLM* multi = nullptr;
    std::thread thread;

    // The thread's own, never locked: jobs taken and waiting for a slot, and
    // jobs holding one (running, or pausing before a retry). A running job's
    // easy handle carries the job as its CURLOPT_PRIVATE.
    std::deque<std::unique_ptr<Job>> waiting;
    std::vector<std::unique_ptr<Job>> active;

    quint64 enqueue(std::unique_ptr<Job> job);
    void post(Job* job, bool final);

    // The thread's loop, one phase a function, in the order they run.
    void run();
    bool takeIncoming(std::vector<quint64>* dropped); // false: the engine stops
    void drop(const std::vector<quint64>& ids);
    void expireLateWaiting();
    void startDueRetries(qint64 now);
    void fillSlots();
    void performAndCollect();
    void postProgress();
    long pollTimeoutMs() const;
    void abandonAll();

    bool startAttempt(Job* job); // false: the fetch ended without another attempt
    void removeHandle(Job* job);
    void finish(Job* job); // posts the result and lets the job go
};

TransferEngine::Settings TransferEngine::Settings::defaults()
{
    Settings settings;
    settings.caFile = developmentCaFile();
    settings.servers = ServerChoice::forRun();
    return settings;
}

TransferEngine::TransferEngine()
    : TransferEngine(Settings::defaults())
{
}

TransferEngine::TransferEngine(const Settings& settings)
    : m_shared(std::make_shared<Shared>())
{
    initCurlOnce();
    m_shared->settings = settings;
    m_shared->settings.maxParallel = qMax(1, settings.maxParallel);
    m_shared->multi = curl_multi_init();
    curl_multi_setopt(m_shared->multi, CURLMOPT_PIPELINING, long(CURLPIPE_MULTIPLEX));
    m_shared->thread = std::thread([shared = m_shared.get()] { shared->run(); });
}

TransferEngine::~TransferEngine()
{
    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        m_shared->stop = true;
        for (auto& flag : m_shared->flags)
            flag->store(true);
    }
    curl_multi_wakeup(m_shared->multi);
    m_shared->thread.join();
    m_shared->incoming.clear();
    curl_multi_cleanup(m_shared->multi);
}

// Hands a new job to the thread and gives it its id.
quint64 TransferEngine::Shared::enqueue(std::unique_ptr<Job> job)
{
    std::lock_guard<std::mutex> lock(mutex);
    const quint64 id = nextId++;
    job->id = id;
    flags.insert(id, job->delivery.cancelled);
    incoming.push_back(std::move(job));
    curl_multi_wakeup(multi);
    return id;
}

quint64 TransferEngine::download(const DownloadRequest& request, QObject* context, FileDone done, Progress progress)
{
    auto job = std::make_unique<Job>();
    job->transfer
        = std::make_unique<Transfer>(request, request.serverRun ? request.serverRun : m_shared->settings.servers);
    job->delivery.context = context;
    job->delivery.fileDone = std::move(done);
    job->delivery.progress = std::move(progress);
    return m_shared->enqueue(std::move(job));
}

quint64 TransferEngine::fetch(const DocumentRequest& request, QObject* context, DocumentDone done)
{
    auto job = std::make_unique<Job>();
    job->transfer
        = std::make_unique<Transfer>(request, request.serverRun ? request.serverRun : m_shared->settings.servers);
    job->delivery.context = context;
    job->delivery.documentDone = std::move(done);
    return m_shared->enqueue(std::move(job));
}

void TransferEngine::cancel(quint64 id)
{
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    const auto flag = m_shared->flags.take(id);
    if (!flag)
        return;
    flag->store(true);
    m_shared->cancelled.push_back(id);
    curl_multi_wakeup(m_shared->multi);
}

namespace {

// Waits in a local event loop until done is set or stop says so.
template <typename Start> bool waitFor(Start start, const TransferEngine::StopRequested& stop, TransferEngine* engine)
{
    QEventLoop loop;
    bool done = false;
    QObject context;
    const quint64 id = start(&context, [&] {
        done = true;
        loop.quit();
    });
    QTimer poll;
    if (stop) {
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            if (stop())
                loop.quit();
        });
        poll.start(StopPollMs);
    }
    // Once: the loop also ends when the application quits, and then so does the wait.
    if (!done && !(stop && stop()))
        loop.exec();
    if (!done)
        engine->cancel(id);
    return done;
}

} // namespace

DownloadResult TransferEngine::downloadAndWait(const DownloadRequest& request, Progress progress, StopRequested stop)
{
    DownloadResult result;
    const bool done = waitFor(
        [&](QObject* context, std::function<void()> finished) {
            return download(
                request, context,
                [&result, finished](const DownloadResult& r) {
                    result = r;
                    finished();
                },
                progress);
        },
        stop, this);
    if (!done)
        result.errorText = QStringLiteral("stopped");
    return result;
}

DocumentResult TransferEngine::fetchAndWait(const DocumentRequest& request, StopRequested stop)
{
    DocumentResult result;
    const bool done = waitFor(
        [&](QObject* context, std::function<void()> finished) {
            return fetch(request, context, [&result, finished](const DocumentResult& r) {
                result = r;
                finished();
            });
        },
        stop, this);
    if (!done)
        result.errorText = QStringLiteral("stopped");
    return result;
}

// Hands progress or the result to the caller's thread.
void TransferEngine::Shared::post(Job* job, bool final)
{
    Transfer& transfer = *job->transfer;
    const Delivery& delivery = job->delivery;
    const auto cancelled = delivery.cancelled;
    qint64 received = 0;
    qint64 total = -1;
    const bool moved = delivery.progress && transfer.takeProgress(&received, &total);
    if (!moved && !final)
        return;
    std::lock_guard<std::mutex> lock(mutex);
    if (cancelled->load())
        return;
    if (moved) {
        QMetaObject::invokeMethod(
            delivery.context,
            [cancelled, progress = delivery.progress, received, total] {
                if (!cancelled->load())
                    progress(received, total);
            },
            Qt::QueuedConnection);
    }
    if (!final)
        return;
    flags.remove(job->id);
    if (transfer.isDocument()) {
        QMetaObject::invokeMethod(
            delivery.context,
            [cancelled, done = delivery.documentDone, result = transfer.takeDocumentResult()] {
                if (!cancelled->load())
                    done(result);
            },
            Qt::QueuedConnection);
    } else {
        QMetaObject::invokeMethod(
            delivery.context,
            [cancelled, done = delivery.fileDone, result = transfer.downloadResult()] {
                if (!cancelled->load())
                    done(result);
            },
            Qt::QueuedConnection);
    }
}

void TransferEngine::Shared::run()
{
    for (;;) {
        std::vector<quint64> dropped;
        if (!takeIncoming(&dropped))
            break;
        drop(dropped);
        expireLateWaiting();
        startDueRetries(nowMs());
        fillSlots();
        performAndCollect();
        postProgress();
        const long timeout = pollTimeoutMs();
        if (timeout > 0)
            curl_multi_poll(multi, nullptr, 0, int(timeout), nullptr);
    }
    abandonAll();
}

// New jobs join the waiting ones; ids cancelled since the last turn go to dropped.
bool TransferEngine::Shared::takeIncoming(std::vector<quint64>* dropped)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (stop)
        return false;
    while (!incoming.empty()) {
        waiting.push_back(std::move(incoming.front()));
        incoming.pop_front();
    }
    dropped->swap(cancelled);
    return true;
}

void TransferEngine::Shared::drop(const std::vector<quint64>& ids)
{
    const auto byId = [](quint64 id) { return [id](const std::unique_ptr<Job>& job) { return job->id == id; }; };
    for (const quint64 id : ids) {
        const auto waits = std::find_if(waiting.begin(), waiting.end(), byId(id));
        if (waits != waiting.end())
            waiting.erase(waits);
        const auto runs = std::find_if(active.begin(), active.end(), byId(id));
        if (runs != active.end()) {
            removeHandle(runs->get());
            active.erase(runs); // the transfer removes its temporary file
        }
    }
}

// A fetch out of time while it waits for a slot ends there.
void TransferEngine::Shared::expireLateWaiting()
{
    for (auto it = waiting.begin(); it != waiting.end();) {
        if ((*it)->transfer->expireIfLate()) {
            post(it->get(), true);
            it = waiting.erase(it);
            continue;
        }
        ++it;
    }
}

void TransferEngine::Shared::startDueRetries(qint64 now)
{
    for (auto it = active.begin(); it != active.end();) {
        Job* job = it->get();
        if (job->retryAtMs >= 0 && job->retryAtMs <= now && !startAttempt(job)) {
            post(job, true);
            it = active.erase(it);
            continue;
        }
        ++it;
    }
}

void TransferEngine::Shared::fillSlots()
{
    while (!waiting.empty() && int(active.size()) < settings.maxParallel) {
        std::unique_ptr<Job> job = std::move(waiting.front());
        waiting.pop_front();
        if (!startAttempt(job.get())) {
            post(job.get(), true);
            continue;
        }
        active.push_back(std::move(job));
    }
}

// Lets curl move every running attempt on, then settles the ones that ended:
// the fetch is over, or its next attempt is due after a pause.
void TransferEngine::Shared::performAndCollect()
{
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg != CURLMSG_DONE)
            continue;
        char* owner = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &owner);
        Job* job = reinterpret_cast<Job*>(owner);
        if (!job)
            continue;
        const CURLcode code = message->data.result;
        removeHandle(job);
        if (!job->transfer->attemptEnded(code)) {
            job->retryAtMs = nowMs() + job->transfer->retryPauseMs();
            continue;
        }
        finish(job);
    }
}

void TransferEngine::Shared::postProgress()
{
    for (const auto& job : active)
        post(job.get(), false);
}

// Until curl wants to be called again, a retry is due or a waiting fetch's
// deadline passes: at most IdlePollMs, 0 when a waiting job can take a slot now.
long TransferEngine::Shared::pollTimeoutMs() const
{
    long timeout = IdlePollMs;
    curl_multi_timeout(multi, &timeout);
    if (timeout < 0 || timeout > IdlePollMs)
        timeout = IdlePollMs;
    const qint64 now = nowMs();
    for (const auto& job : active) {
        if (job->retryAtMs >= 0)
            timeout = qMin<long>(timeout, long(qMax<qint64>(0, job->retryAtMs - now)));
    }
    for (const auto& job : waiting)
        timeout = qMin<long>(timeout, long(qBound<qint64>(0, job->transfer->msToDeadline(), IdlePollMs)));
    if (!waiting.empty() && int(active.size()) < settings.maxParallel)
        timeout = 0;
    return timeout;
}

// The engine stops: every transfer goes without a result, out of the multi handle first.
void TransferEngine::Shared::abandonAll()
{
    for (const auto& job : active)
        removeHandle(job.get());
    active.clear();
    waiting.clear();
}

bool TransferEngine::Shared::startAttempt(Job* job)
{
    job->retryAtMs = -1;
    CURL* easy = job->transfer->startAttempt(settings.caFile);
    if (!easy)
        return false;
    curl_easy_setopt(easy, CURLOPT_PRIVATE, static_cast<void*>(job));
    curl_multi_add_handle(multi, easy);
    return true;
}

void TransferEngine::Shared::removeHandle(Job* job)
{
    if (CURL* easy = job->transfer->handle())
        curl_multi_remove_handle(multi, easy);
}

void TransferEngine::Shared::finish(Job* job)
{
    post(job, true);
    const auto it = std::find_if(
        active.begin(), active.end(), [job](const std::unique_ptr<Job>& held) { return held.get() == job; });
    if (it != active.end())
        active.erase(it);
}
