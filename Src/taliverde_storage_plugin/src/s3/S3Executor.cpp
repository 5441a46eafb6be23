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
    std::vector<std::thread::id> threadIds;
    size_t maxThreads = 1;
    size_t idle = 0;
    bool stopping = false;
};

namespace {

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
    if (state->idle < state->tasks.size() && state->threads.size() < state->maxThreads) {
        try {
            startWorker(state);
        } catch (const std::exception& e) {
            logerror("S3 executor: cannot start a thread: %s", e.what());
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
        if (internal->stopping) return;
        internal->stopping = true;
        threads.swap(internal->threads);
        onWorker = std::find(internal->threadIds.begin(), internal->threadIds.end(), std::this_thread::get_id()) !=
                   internal->threadIds.end();
    }
    internal->wake.notify_all();
    for (std::thread& thread : threads) {
        if (onWorker)
            thread.detach();
        else
            thread.join();
    }
}
