/*
 * Calls attached IThread objects over and over from a set of detached worker threads. attach puts
 * an entry in the high or normal queue and posts the semaphore; a worker takes an entry out, calls
 * onPool, then puts it back at the end until its calls are used up or its object is gone. Queues,
 * semaphore and run state sit in PrivateData, which workers reach through a weak pointer. Entries
 * may be attached before start, but stop discards what is queued.
 */
#include "Base/ThreadManager.h"

#include "Base/Semaphore.h"
#include "Base/Thread.h"

#include <atomic>
#include <list>
#include <mutex>
#include <thread>

namespace Public {
namespace Base {

namespace {
// An entry with this count is not counted down. A count of 3 goes 2, 1, 0 and is dropped after the
// third call.
const uint32_t kUnlimitedCalls = 0xFFFFFFFFu;
}

IThread::~IThread() {}

int IThread::interval()
{
    return 0;
}

ThreadInfo::ThreadInfo(const std::shared_ptr<IThread>& object, uint32_t calls) : thread(object), count(calls) {}

ThreadInfo::~ThreadInfo() {}

ThreadInfoRef::ThreadInfoRef(const std::shared_ptr<IThread>& object, uint32_t calls)
    : ThreadInfo(object, calls), ref(object)
{
}

ThreadInfoRef::~ThreadInfoRef() {}

class ThreadManager::PrivateData : public IThread, public std::enable_shared_from_this<ThreadManager::PrivateData> {
public:
    typedef std::list<std::shared_ptr<ThreadInfo>> Queue;

    // A request for 0 or 1 workers becomes 2, so one long onPool call still leaves a worker for
    // the other objects.
    PrivateData(unsigned int workers, unsigned int limit)
        : sem(0), threadNum(workers < 2 ? 2 : workers), maxCount(limit), started(false), generation(0)
    {
    }

    bool onPool() override { return true; }

    static void workerLoop(std::weak_ptr<PrivateData> weak, uint32_t generation);

    Queue normalThreads;
    Queue highThreads;
    std::mutex mutex;
    Semaphore sem;
    const uint32_t threadNum;
    const uint32_t maxCount;
    std::atomic<bool> started;
    // Bumped by every stop, so workers of an earlier start end even when
    // the manager is started again before they notice.
    std::atomic<uint32_t> generation;
};

void ThreadManager::PrivateData::workerLoop(std::weak_ptr<PrivateData> weak, uint32_t myGeneration)
{
    for (;;) {
        // The strong reference lasts one pass, which keeps home valid below and lets the state go
        // once the manager and the running passes release it.
        std::shared_ptr<PrivateData> self = weak.lock();
        if (!self || !self->started.load() || self->generation.load() != myGeneration) return;

        // The result is not needed: after a time-out, or a post whose entry is already taken, the
        // queues are simply looked at again.
        self->sem.pend(1);

        std::shared_ptr<ThreadInfo> entry;
        Queue* home = nullptr;
        {
            std::lock_guard<std::mutex> guard(self->mutex);
            if (!self->highThreads.empty()) {
                home = &self->highThreads;
            } else if (!self->normalThreads.empty()) {
                home = &self->normalThreads;
            } else {
                continue;
            }
            // While out of the queue the entry belongs to this worker alone, so its count needs no
            // lock and its calls do not overlap.
            entry = home->front();
            home->pop_front();
        }

        std::shared_ptr<IThread> object = entry->thread.lock();
        if (!object) continue;
        const bool busy = object->onPool();
        // Released before the entry is queued again, so the worker does not keep the object alive
        // through the pause below.
        object.reset();

        // A count of 0 wraps to the unlimited value here.
        if (entry->count != kUnlimitedCalls && --entry->count == 0) continue;

        {
            std::lock_guard<std::mutex> guard(self->mutex);
            // An entry served across a stop is dropped with the others.
            if (!self->started.load() || self->generation.load() != myGeneration) continue;
            home->push_back(entry);
        }
        self->sem.post();

        if (busy) Thread::sleep(1);
    }
}

ThreadManager::ThreadManager(unsigned int threadNum, unsigned int maxCount)
    : internal(std::make_shared<PrivateData>(threadNum, maxCount))
{
}

ThreadManager::~ThreadManager()
{
    stop();
}

std::shared_ptr<ThreadManager> ThreadManager::instance(unsigned int threadNum, unsigned int maxCount)
{
    // Serialised so concurrent first calls share one manager.
    static std::mutex sInstanceMutex;
    // Weak, so the manager ends with its last user and a later call makes a new one. The arguments
    // count only for the call that makes it.
    static std::weak_ptr<ThreadManager> weakptr;

    std::lock_guard<std::mutex> guard(sInstanceMutex);
    std::shared_ptr<ThreadManager> manager = weakptr.lock();
    if (manager) return manager;
    manager = std::make_shared<ThreadManager>(threadNum, maxCount);
    manager->start();
    weakptr = manager;
    return manager;
}

bool ThreadManager::start()
{
    bool expected = false;
    if (!internal->started.compare_exchange_strong(expected, true)) return true;
    const uint32_t generation = internal->generation.load();
    const std::weak_ptr<PrivateData> weak = internal;
    for (uint32_t i = 0; i < internal->threadNum; ++i) {
        std::thread(&PrivateData::workerLoop, weak, generation).detach();
    }
    return true;
}

bool ThreadManager::stop()
{
    // Bumped before started is cleared, so a start that follows reads the new number and its
    // workers do not end at once. Calls already running are not waited for.
    internal->generation.fetch_add(1);
    internal->started.store(false);
    {
        std::lock_guard<std::mutex> guard(internal->mutex);
        internal->normalThreads.clear();
        internal->highThreads.clear();
    }
    // Idle workers notice at once instead of at their next time-out.
    for (uint32_t i = 0; i < internal->threadNum; ++i) internal->sem.post();
    return true;
}

bool ThreadManager::attach(const std::shared_ptr<IThread>& thread, unsigned int count, Priority priority,
                           bool keepRef)
{
    std::lock_guard<std::mutex> guard(internal->mutex);
    PrivateData::Queue& queue = priority == Priority_High ? internal->highThreads : internal->normalThreads;
    // The limit holds for each queue separately and leaves out entries being served at the moment.
    if (queue.size() >= internal->maxCount) return false;
    std::shared_ptr<ThreadInfo> entry;
    if (keepRef) {
        entry = std::make_shared<ThreadInfoRef>(thread, count);
    } else {
        entry = std::make_shared<ThreadInfo>(thread, count);
    }
    queue.push_back(entry);
    internal->sem.post();
    return true;
}

bool ThreadManager::detach(const std::shared_ptr<IThread>& /*thread*/)
{
    return true;
}

}  // namespace Base
}  // namespace Public
