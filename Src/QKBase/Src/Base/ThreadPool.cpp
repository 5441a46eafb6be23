#include "Base/ThreadPool.h"
#include "Base/ObjCounter.h"
#include "Base/PrintLog.h"
#include "Base/Semaphore.h"
#include "Base/Thread.h"
#include "Base/Time.h"
#include "Base/Timer.h"

#include "ThreadPoolCallGuard.h"
#include "ThreadPoolSeam.h"
#include "ReplaceableClock.h"

#include <atomic>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace Public {
namespace Base {

namespace {

// A worker is retired once idle and its latest task began this long ago.
const uint64_t kRetireAfterMs = 60000;
const uint32_t kMaxWorkers = 128;
const uint32_t kMaintenancePeriodMs = 1000;
// pend counts whole seconds: an idle worker tests its stop flag once a second.
const uint32_t kWorkerWaitMs = 10;

ReplaceableClock gClock;
std::atomic<ThreadPoolSeam::StartGate> gStartGate{nullptr};

uint64_t poolNow()
{
    return gClock.now();
}

// One dispatched task.
struct ThreadPoolInfo {
    ThreadPoolInfo(const ThreadPool::Proc& proc, const std::shared_ptr<ThreadPool::ThreadPoolParam>& param, void* key)
        : callback(proc), param(param), key(key)
    {
    }

    ThreadPool::Proc callback;
    std::shared_ptr<ThreadPool::ThreadPoolParam> param;
    void* key;
    ObjCounter counter{__FILE__, __LINE__};
};

class ThreadPoolThread : public Thread {
public:
    ThreadPoolThread(const std::string& poolName, const Function<void()>& idle, uint64_t now)
        : Thread(poolName + "_ThreadPoolThread"), poolName(poolName), startStamp(now), idleCallback(idle)
    {
    }

    ~ThreadPoolThread() override
    {
        stop();
        destroyThread();
    }

    // Gives the worker a task if it is idle. Caller holds the pool lock.
    bool takeIfIdle(const std::shared_ptr<ThreadPoolInfo>& task)
    {
        {
            std::lock_guard<std::mutex> guard(mutex);
            if (!idle) return false;
            idle = false;
            slot = task;
        }
        wake.post();
        return true;
    }

    // A worker made for a task holds it from the start. Caller holds the pool lock.
    void takeFirst(const std::shared_ptr<ThreadPoolInfo>& task)
    {
        {
            std::lock_guard<std::mutex> guard(mutex);
            slot = task;
        }
        wake.post();
    }

    // The task handed over but not taken yet.
    std::shared_ptr<ThreadPoolInfo> takeBack()
    {
        std::lock_guard<std::mutex> guard(mutex);
        std::shared_ptr<ThreadPoolInfo> task;
        task.swap(slot);
        return task;
    }

    bool isIdleSince(uint64_t now, uint64_t ms)
    {
        std::lock_guard<std::mutex> guard(mutex);
        return idle && now > startStamp && now - startStamp >= ms;
    }

    bool isIdle()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return idle;
    }

    // Asks the loop to end and wakes it, so the stop is seen at once rather
    // than at the end of the current one-second wait. Does not wait.
    void stop()
    {
        cancelThread();
        wake.post();
    }

    // For a pool destroyed from this worker's own thread: the worker cannot
    // wait for itself, so it keeps itself alive and is released when its
    // loop ends.
    void releaseWhenDone(const std::shared_ptr<ThreadPoolThread>& self)
    {
        std::lock_guard<std::mutex> guard(mutex);
        selfReference = self;
    }

private:
    void threadProc() override
    {
        while (looping()) {
            wake.pend(kWorkerWaitMs);

            std::shared_ptr<ThreadPoolInfo> task;
            {
                std::lock_guard<std::mutex> guard(mutex);
                if (!slot) continue;
                task.swap(slot);
                startStamp = poolNow();
            }

            if (!task->callback.empty()) {
                ThreadPoolCallGuard::run("thread pool", poolName, [&task]() { task->callback(task->param); });
            }

            {
                std::lock_guard<std::mutex> guard(mutex);
                idle = true;
            }
            // Once stopped, the pool may be going away under this call.
            if (looping()) idleCallback();
            task.reset();
        }

        std::shared_ptr<ThreadPoolThread> self;
        {
            std::lock_guard<std::mutex> guard(mutex);
            self.swap(selfReference);
        }
    }

    const std::string poolName;
    uint64_t startStamp;
    bool idle = false;
    Semaphore wake{0};
    std::mutex mutex;
    std::shared_ptr<ThreadPoolInfo> slot;
    Function<void()> idleCallback;
    std::shared_ptr<ThreadPoolThread> selfReference;
};

// Every live pool and the shared maintenance timer. Never destroyed: the
// timer service's threads outlive static destruction at process exit.
struct ThreadPoolRegistry {
    std::mutex mutex;
    std::set<ThreadPool*> pools;
    std::weak_ptr<Timer> timer;
};

ThreadPoolRegistry& registry()
{
    static ThreadPoolRegistry* instance = new ThreadPoolRegistry;
    return *instance;
}

void stopAndRelease(std::vector<std::shared_ptr<ThreadPoolThread>>& workers)
{
    // Wake them all first so that they wind down side by side.
    for (const std::shared_ptr<ThreadPoolThread>& worker : workers) worker->stop();
    const uint32_t self = Thread::getCurrentThreadID();
    for (const std::shared_ptr<ThreadPoolThread>& worker : workers) {
        if (worker->getThreadID() == self && !worker->isThreadOver()) {
            worker->releaseWhenDone(worker);
        } else {
            worker->destroyThread();
        }
    }
    workers.clear();
}

}  // namespace

struct ThreadPool::ThreadPoolInternal {
    ThreadPoolInternal(const std::string& name, uint32_t maxThreads) : maxThreads(maxThreads), name(name) {}

    static ThreadPoolInternal& of(const ThreadPool& pool) { return *pool.internal; }

    // Hands queued tasks to idle workers, starting new ones below the
    // maximum, in arrival order.
    void onPoolThreadPoolInfo() { schedule(true); }
    void onThreadIdleCallback() { schedule(true); }

    void schedule(bool mayStartWorkers)
    {
        std::vector<std::shared_ptr<ThreadPoolThread>> toStart;
        {
            std::lock_guard<std::mutex> guard(mutex);
            while (!queue.empty()) {
                const std::shared_ptr<ThreadPoolInfo>& task = queue.front();
                bool given = false;
                for (auto& entry : workers) {
                    if (entry.second->takeIfIdle(task)) {
                        given = true;
                        break;
                    }
                }
                if (!given) {
                    if (!mayStartWorkers || workers.size() >= maxThreads) break;
                    std::shared_ptr<ThreadPoolThread> worker = std::make_shared<ThreadPoolThread>(
                        name, Function<void()>(&ThreadPoolInternal::onThreadIdleCallback, this), poolNow());
                    workers[worker.get()] = worker;
                    worker->takeFirst(task);
                    toStart.push_back(worker);
                }
                queue.pop_front();
            }
        }

        std::vector<std::shared_ptr<ThreadPoolThread>> failed;
        for (const std::shared_ptr<ThreadPoolThread>& worker : toStart) {
            ThreadPoolSeam::StartGate gate = gStartGate.load(std::memory_order_acquire);
            if ((gate != nullptr && !gate()) || !worker->createThread()) failed.push_back(worker);
        }
        toStart.clear();
        if (!failed.empty()) giveBack(failed);
    }

    // Workers whose thread did not start leave the table; their first tasks
    // go back to the front of the queue, in their order, for the next worker
    // that ends a task or the next dispatch.
    void giveBack(std::vector<std::shared_ptr<ThreadPoolThread>>& failed)
    {
        {
            std::lock_guard<std::mutex> guard(mutex);
            for (auto it = failed.rbegin(); it != failed.rend(); ++it) {
                workers.erase(it->get());
                std::shared_ptr<ThreadPoolInfo> task = (*it)->takeBack();
                if (task) queue.push_front(task);
            }
        }
        logerror("thread pool %s could not start %d worker thread(s); their tasks wait in the queue", name,
                 static_cast<int>(failed.size()));
        failed.clear();
        // A worker may have gone idle meanwhile; starting more would likely
        // fail again, so only idle ones are asked.
        schedule(false);
    }

    std::mutex mutex;
    std::list<std::shared_ptr<ThreadPoolInfo>> queue;
    std::map<Thread*, std::shared_ptr<ThreadPoolThread>> workers;
    const uint32_t maxThreads;
    const std::string name;
    std::shared_ptr<Timer> maintenanceTimer;
};

ThreadPool::ThreadPoolParam::~ThreadPoolParam() {}

ThreadPool::ThreadPool(const std::string& name, uint32_t maxThreads)
    : internal(new ThreadPoolInternal(name, maxThreads == 0 ? 1 : (maxThreads > kMaxWorkers ? kMaxWorkers : maxThreads)))
{
    ThreadPoolRegistry& reg = registry();
    std::lock_guard<std::mutex> guard(reg.mutex);
    internal->maintenanceTimer = reg.timer.lock();
    reg.pools.insert(this);
}

ThreadPool::~ThreadPool()
{
    {
        ThreadPoolRegistry& reg = registry();
        std::lock_guard<std::mutex> guard(reg.mutex);
        reg.pools.erase(this);
    }

    std::vector<std::shared_ptr<ThreadPoolThread>> workers;
    std::list<std::shared_ptr<ThreadPoolInfo>> dropped;
    {
        std::lock_guard<std::mutex> guard(internal->mutex);
        for (auto& entry : internal->workers) workers.push_back(entry.second);
        internal->workers.clear();
        dropped.swap(internal->queue);
    }
    dropped.clear();
    stopAndRelease(workers);

    // Out of the registry, so no keeper call writes this any more.
    std::shared_ptr<Timer> timer;
    timer.swap(internal->maintenanceTimer);
    timer.reset();

    delete internal;
}

bool ThreadPool::dispatch(void* key, const Proc& callback, const std::shared_ptr<ThreadPoolParam>& param)
{
    std::shared_ptr<ThreadPoolInfo> task = std::make_shared<ThreadPoolInfo>(callback, param, key);
    {
        std::lock_guard<std::mutex> guard(internal->mutex);
        internal->queue.push_back(task);
    }
    internal->onPoolThreadPoolInfo();
    return true;
}

void ThreadPool::removeDispatch(void* key)
{
    std::list<std::shared_ptr<ThreadPoolInfo>> removed;
    {
        std::lock_guard<std::mutex> guard(internal->mutex);
        std::list<std::shared_ptr<ThreadPoolInfo>>& queue = internal->queue;
        for (auto it = queue.begin(); it != queue.end();) {
            auto next = std::next(it);
            if ((*it)->key == key) removed.splice(removed.end(), queue, it);
            it = next;
        }
    }
    // The tasks' parameters are released outside the lock.
}

void ThreadPool::onPoolThreadTimer()
{
    ThreadPoolRegistry& reg = registry();
    {
        std::lock_guard<std::mutex> guard(reg.mutex);
        if (reg.pools.empty() || !reg.timer.expired()) return;
    }

    // Made without the registry lock: the timer may have to make the timer
    // service, whose pool registers itself.
    std::shared_ptr<Timer> timer = std::make_shared<Timer>("ThreadPool");
    {
        std::lock_guard<std::mutex> guard(reg.mutex);
        // The service's tick calls this too: only the first maker's timer is
        // kept, so every pool holds the one the registry names.
        if (reg.pools.empty() || !reg.timer.expired()) return;
        reg.timer = timer;
        for (ThreadPool* pool : reg.pools) pool->internal->maintenanceTimer = timer;
    }
    timer->start(Timer::Proc(&ThreadPool::onPoolThreadTimerProc), 0, kMaintenancePeriodMs, 0);
}

void ThreadPool::onPoolThreadTimerProc(unsigned long)
{
    ThreadPoolRegistry& reg = registry();
    std::lock_guard<std::mutex> registryGuard(reg.mutex);
    for (ThreadPool* pool : reg.pools) {
        ThreadPoolInternal* state = pool->internal;
        std::vector<std::shared_ptr<ThreadPoolThread>> retired;
        {
            std::lock_guard<std::mutex> guard(state->mutex);
            const uint64_t now = poolNow();
            for (auto it = state->workers.begin(); it != state->workers.end();) {
                if (it->second->isIdleSince(now, kRetireAfterMs)) {
                    retired.push_back(it->second);
                    it = state->workers.erase(it);
                } else {
                    ++it;
                }
            }
        }
        stopAndRelease(retired);
    }
}

namespace ThreadPoolCallGuard {

void reportEscapedException(const char* kind, const std::string& name, const char* what) noexcept
{
    try {
        logerror("%s %s: callback threw an exception: %s", kind, name, what);
    } catch (...) {
        // Nothing more can be done without risking the process.
    }
}

}  // namespace ThreadPoolCallGuard

namespace ThreadPoolSeam {

void setClock(Clock clock) { gClock.set(clock); }

void setStartGate(StartGate gate) { gStartGate.store(gate, std::memory_order_release); }

size_t workerCount(const ThreadPool& pool)
{
    ThreadPool::ThreadPoolInternal& state = ThreadPool::ThreadPoolInternal::of(pool);
    std::lock_guard<std::mutex> guard(state.mutex);
    return state.workers.size();
}

size_t idleWorkerCount(const ThreadPool& pool)
{
    ThreadPool::ThreadPoolInternal& state = ThreadPool::ThreadPoolInternal::of(pool);
    std::lock_guard<std::mutex> guard(state.mutex);
    size_t idle = 0;
    for (auto& entry : state.workers) idle += entry.second->isIdle() ? 1 : 0;
    return idle;
}

bool maintenanceTimerAlive()
{
    ThreadPoolRegistry& reg = registry();
    std::lock_guard<std::mutex> guard(reg.mutex);
    return !reg.timer.expired();
}

}  // namespace ThreadPoolSeam

}  // namespace Base
}  // namespace Public
