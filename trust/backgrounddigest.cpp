#include "trust/backgrounddigest.h"

#include "trust/digest.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

namespace {

constexpr size_t MaxQueuedBlocks = 8;

struct Block {
    QByteArray bytes;
    quint64 generation = 0;
};

} // namespace

struct BackgroundDigest::Shared {
    explicit Shared(Digest::Algorithm algorithm)
        : state(algorithm)
    {
    }

    std::mutex mutex;
    std::condition_variable workReady; // a block or the stop request
    std::condition_variable workDone; // room in the queue, or idle
    std::deque<Block> queue;
    std::vector<QByteArray> spare; // hashed blocks, kept for reuse

    void recycle(QByteArray&& block) // with the mutex held
    {
        if (spare.size() < MaxQueuedBlocks)
            spare.push_back(std::move(block));
    }
    bool busy = false; // the thread is hashing a block outside the lock
    bool stop = false;
    quint64 generation = 0; // counts resets; blocks of older ones are dropped
    // Touched by the thread while it hashes, by result() only once idle.
    Digest state;
    quint64 stateGeneration = 0;
};

BackgroundDigest::BackgroundDigest(Digest::Algorithm algorithm)
    : d(new Shared(algorithm))
{
}

BackgroundDigest::~BackgroundDigest()
{
    if (m_thread.joinable()) {
        {
            std::lock_guard<std::mutex> lock(d->mutex);
            d->stop = true;
        }
        d->workReady.notify_all();
        m_thread.join();
    }
}

void BackgroundDigest::addBlock(QByteArray block)
{
    if (block.isEmpty())
        return;
    if (!m_thread.joinable())
        m_thread = std::thread([this] { run(); });
    {
        std::unique_lock<std::mutex> lock(d->mutex);
        d->workDone.wait(lock, [this] { return d->queue.size() < MaxQueuedBlocks; });
        d->queue.push_back({ std::move(block), d->generation });
    }
    d->workReady.notify_one();
}

QByteArray BackgroundDigest::spareBlock()
{
    QByteArray block;
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        if (!d->spare.empty()) {
            block = std::move(d->spare.back());
            d->spare.pop_back();
        }
    }
    block.resize(0); // a reserved block keeps its capacity (clear() would free it)
    return block;
}

void BackgroundDigest::reset()
{
    std::lock_guard<std::mutex> lock(d->mutex);
    for (Block& block : d->queue)
        d->recycle(std::move(block.bytes));
    d->queue.clear();
    ++d->generation;
    d->workDone.notify_all();
}

QByteArray BackgroundDigest::result()
{
    std::unique_lock<std::mutex> lock(d->mutex);
    d->workDone.wait(lock, [this] { return d->queue.empty() && !d->busy; });
    if (d->stateGeneration != d->generation) // nothing hashed since the last reset
        d->state.reset();
    const QByteArray digest = d->state.result();
    d->state.reset();
    ++d->generation;
    d->stateGeneration = d->generation;
    return digest;
}

void BackgroundDigest::run()
{
    std::unique_lock<std::mutex> lock(d->mutex);
    for (;;) {
        d->workReady.wait(lock, [this] { return d->stop || !d->queue.empty(); });
        if (d->stop)
            return;
        Block block = std::move(d->queue.front());
        d->queue.pop_front();
        if (block.generation != d->generation) { // reset after it was queued
            d->recycle(std::move(block.bytes));
            continue;
        }
        if (d->stateGeneration != block.generation) {
            d->state.reset();
            d->stateGeneration = block.generation;
        }
        d->busy = true;
        lock.unlock();
        d->workDone.notify_all(); // room in the queue
        d->state.addData(block.bytes.constData(), block.bytes.size());
        lock.lock();
        d->busy = false;
        d->recycle(std::move(block.bytes));
        d->workDone.notify_all();
    }
}
