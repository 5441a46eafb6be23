/*
 * Runs queued tasks on threads started on demand. post() appends a task under the shared record's
 * mutex and starts a worker when more tasks wait than workers are idle; each worker then pops one
 * task at a time and runs it with the mutex released, so a task may post again. shutdown() raises
 * the stopping flag, takes the thread handles out of the record and wakes the workers, which drain
 * the queue as cancelled. It joins them itself, or hands them to the reaper when it runs on one of
 * them.
 */
#include "s3/S3Executor.h"

#include "Base/PrintLog.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

struct S3Executor::S3ExecutorInternal {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Task> tasks;
    std::vector<std::thread> threads;
    // Kept apart from threads because shutdown() empties that vector, while onWorkerThread() must
    // still recognise a worker afterwards.
    std::vector<std::thread::id> threadIds;
    size_t maxThreads = 1;
    size_t idle = 0;
    bool stopping = false;
};

namespace {

// Joins the workers an executor could not join itself. A static of the
// plug-in: its destructor runs when the plug-in is unloaded or the process
// exits, and waits for every worker handed over.
class ReleasedWorkerReaper {
public:
    static ReleasedWorkerReaper& instance()
    {
        static ReleasedWorkerReaper reaper;
        return reaper;
    }

    ~ReleasedWorkerReaper()
    {
        // The handle is moved out under the lock and joined after it is released, because run()
        // needs the same mutex to finish.
        std::thread self;
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
            self.swap(reaper);
        }
        changed.notify_all();
        if (self.joinable()) self.join();
    }

    void adopt(std::vector<std::thread> threads)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (std::thread& thread : threads) pending.push_back(std::move(thread));
            if (!reaper.joinable()) reaper = std::thread([this]() { run(); });
        }
        changed.notify_all();
    }

    void waitUntilJoined()
    {
        std::unique_lock<std::mutex> lock(mutex);
        // A thread being joined has already left pending, so joining must be zero too, or the wait
        // could end too early.
        changed.wait(lock, [this]() { return pending.empty() && joining == 0; });
    }

private:
    ReleasedWorkerReaper() = default;

    void run()
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            changed.wait(lock, [this]() { return stopping || !pending.empty(); });
            // Stopping alone does not end the loop: whatever is still pending gets joined first.
            if (pending.empty()) return;
            std::thread next = std::move(pending.front());
            pending.pop_front();
            ++joining;
            lock.unlock();
            next.join();
            lock.lock();
            --joining;
            changed.notify_all();
        }
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::thread> pending;
    std::thread reaper;
    size_t joining = 0;
    bool stopping = false;
};

void runTask(S3Executor::Task& task, bool cancelled)
{
    // A throwing callback must not end the worker and with it the process.
    try {
        task(cancelled);
    } catch (const std::exception& e) {
        logerror("S3 executor: a task threw: %s", e.what());
    } catch (...) {
        logerror("S3 executor: a task threw");
    }
}

}  // namespace

S3Executor::S3Executor(int maxThreads) : internal(std::make_shared<S3ExecutorInternal>())
{
    internal->maxThreads = static_cast<size_t>(std::max(1, maxThreads));
}

S3Executor::~S3Executor()
{
    shutdown();
}

void S3Executor::post(Task task)
{
    std::shared_ptr<S3ExecutorInternal> state = internal;
    std::unique_lock<std::mutex> lock(state->mutex);
    if (state->stopping) {
        lock.unlock();
        runTask(task, true);
        return;
    }
    state->tasks.push_back(std::move(task));
    // With one idle worker and two queued tasks another thread is started; with two idle workers
    // and two tasks none is.
    if (state->idle < state->tasks.size() && state->threads.size() < state->maxThreads) {
        try {
            startWorker(state);
        } catch (const std::exception& e) {
            logerror("S3 executor: cannot start a thread: %s", e.what());
            // If at least one worker exists, the task stays queued and that worker gets to it. The
            // last element is the task just pushed, as the lock has been held since.
            if (state->threads.empty()) {
                // Nobody would ever run it: answer it here rather than never.
                Task orphan = std::move(state->tasks.back());
                state->tasks.pop_back();
                lock.unlock();
                runTask(orphan, true);
                return;
            }
        }
    }
    lock.unlock();
    state->wake.notify_one();
}

void S3Executor::startWorker(const std::shared_ptr<S3ExecutorInternal>& state)
{
    state->threads.emplace_back([state]() {
        std::unique_lock<std::mutex> workerLock(state->mutex);
        for (;;) {
            ++state->idle;
            state->wake.wait(workerLock, [&]() { return state->stopping || !state->tasks.empty(); });
            --state->idle;
            // An empty queue here means shutdown. Tasks left over at shutdown are still popped and
            // run with cancelled = true.
            if (state->tasks.empty()) return;
            Task next = std::move(state->tasks.front());
            state->tasks.pop_front();
            bool cancelled = state->stopping;
            workerLock.unlock();
            runTask(next, cancelled);
            next = nullptr;  // drop what the task holds before waiting again
            workerLock.lock();
        }
    });
    state->threadIds.push_back(state->threads.back().get_id());
}

bool S3Executor::onWorkerThread() const
{
    std::lock_guard<std::mutex> lock(internal->mutex);
    return std::find(internal->threadIds.begin(), internal->threadIds.end(), std::this_thread::get_id()) !=
           internal->threadIds.end();
}

void S3Executor::shutdown()
{
    std::vector<std::thread> threads;
    bool onWorker = false;
    {
        std::lock_guard<std::mutex> lock(internal->mutex);
        // A second call returns at once, without waiting for a first call that is still joining.
        if (internal->stopping) return;
        internal->stopping = true;
        // Swapped out so that the joins below need no lock, which the workers must take in order
        // to end.
        threads.swap(internal->threads);
        onWorker = std::find(internal->threadIds.begin(), internal->threadIds.end(), std::this_thread::get_id()) !=
                   internal->threadIds.end();
    }
    internal->wake.notify_all();
    if (onWorker) {
        ReleasedWorkerReaper::instance().adopt(std::move(threads));
        return;
    }
    for (std::thread& thread : threads) thread.join();
}

void S3Executor::joinReleasedWorkers()
{
    ReleasedWorkerReaper::instance().waitUntilJoined();
}
