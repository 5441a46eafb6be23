/*
 * Lets plain callbacks act as a pooled task. onPool() runs the pool callback and hands its result
 * back to the caller, while the destructor settles what is left: it fulfils the promise behind
 * syncExit() and, if onPool() never ran, calls the exit callback itself. Both sides share
 * PrivateData, where atomics cover the run state and a mutex covers the promise.
 */
#include "Base/EmptyThread.h"

#include "Base/ObjCounter.h"
#include "Base/Thread.h"

#include <atomic>
#include <mutex>

namespace Public {
namespace Base {

class EmptyThread::PrivateData {
public:
    PrivateData() : runningThread(0), ran(false), counter(__FILE__, __LINE__) {}

    PoolCallback poolCallback;
    ExitCallback exitCallback;
    std::shared_ptr<std::promise<void>> exitPromise;
    // Kernel id of the worker inside onPool(); 0 when none.
    std::atomic<int32_t> runningThread;
    std::atomic<bool> ran;
    ObjCounter counter;
    // syncExit() and the destructor may run on different threads.
    std::mutex exitMutex;
};

EmptyThread::EmptyThread() : internal(std::make_shared<PrivateData>()) {}

EmptyThread::EmptyThread(const PoolCallback& poolCallback, const ExitCallback& exitCallback)
    : internal(std::make_shared<PrivateData>())
{
    internal->poolCallback = poolCallback;
    internal->exitCallback = exitCallback;
}

EmptyThread::~EmptyThread()
{
    std::shared_ptr<std::promise<void>> promise;
    {
        std::lock_guard<std::mutex> guard(internal->exitMutex);
        promise = internal->exitPromise;
    }
    if (promise) promise->set_value();
    if (!internal->ran.load()) internal->exitCallback();
}

bool EmptyThread::onPool()
{
    internal->ran.store(true);
    internal->runningThread.store(static_cast<int32_t>(Thread::getCurrentThreadID()));
    const bool result = internal->poolCallback();
    internal->runningThread.store(0);
    return result;
}

int EmptyThread::interval()
{
    return 0;
}

std::future<void> EmptyThread::syncExit()
{
    // The future becomes ready only in the destructor, so a callback waiting on it from inside
    // onPool() could block the very thread that has to finish first. Such a caller gets an empty
    // future, whose valid() is false.
    if (internal->runningThread.load() == static_cast<int32_t>(Thread::getCurrentThreadID())) {
        return std::future<void>();
    }
    std::lock_guard<std::mutex> guard(internal->exitMutex);
    if (!internal->exitPromise) internal->exitPromise = std::make_shared<std::promise<void>>();
    return internal->exitPromise->get_future();
}

// Takes no lock, so set the callbacks before a worker can enter onPool().
void EmptyThread::setCallback(const PoolCallback& poolCallback, const ExitCallback& exitCallback)
{
    internal->poolCallback = poolCallback;
    internal->exitCallback = exitCallback;
}

}  // namespace Base
}  // namespace Public
