#include "Base/AsyncCounter.h"

#include <cstdint>
#include <mutex>

namespace Public {
namespace Base {

struct AsyncCounter::AsyncCounterInternal {
    explicit AsyncCounterInternal(const FinishCallback& callback) : callback(callback) {}

    // Decides completion in its own critical section. reported is set under
    // the lock, so only the first thread to see the group complete calls.
    void checkFinish()
    {
        bool done = false;
        bool succeeded = true;
        {
            std::lock_guard<std::mutex> guard(mutex);
            if (!registrationClosed || reported) return;
            succeeded = allSucceeded;
            done = added <= finished;
            reported = done;
        }
        // The callback is never changed after construction, so it may be read
        // without the lock; calling it unlocked lets it use the counter.
        if (done && callback) callback(ErrorInfo(succeeded ? Error_Code_Success : Error_Code_Fail));
    }

    std::mutex mutex;
    int32_t finished = 0;
    int32_t added = 0;
    bool allSucceeded = true;
    bool registrationClosed = false;
    bool reported = false;
    FinishCallback callback;
};

AsyncCounter::AsyncCounter(const FinishCallback& callback) : internal(new AsyncCounterInternal(callback)) {}

AsyncCounter::~AsyncCounter() { delete internal; }

void AsyncCounter::initAdd()
{
    std::lock_guard<std::mutex> guard(internal->mutex);
    ++internal->added;
}

void AsyncCounter::initFinish()
{
    {
        std::lock_guard<std::mutex> guard(internal->mutex);
        internal->registrationClosed = true;
    }
    internal->checkFinish();
}

void AsyncCounter::runInc(const ErrorInfo& result)
{
    const bool failed = result.errorCode() != Error_Code_Success;
    {
        std::lock_guard<std::mutex> guard(internal->mutex);
        ++internal->finished;
        internal->allSucceeded = internal->allSucceeded && !failed;
    }
    internal->checkFinish();
}

}  // namespace Base
}  // namespace Public
