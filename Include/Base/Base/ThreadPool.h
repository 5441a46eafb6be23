#ifndef __QKBASE_THREADPOOL_H__
#define __QKBASE_THREADPOOL_H__

#include "Base/Defs.h"
#include "Base/Function.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Public {
namespace Base {

// A named pool of worker threads serving one first-in, first-out queue of
// tasks. Workers are started on demand, up to the pool's maximum, and retired
// once idle for a minute after the start of their latest task. Retirement is
// done for every pool by one shared maintenance timer.
//
// A task callback that throws is logged at ERROR and the worker carries on.
class BASE_API ThreadPool {
public:
    // Base of every parameter object handed to a task.
    class BASE_API ThreadPoolParam {
    public:
        virtual ~ThreadPoolParam();
    };

    typedef Function<void(const std::shared_ptr<ThreadPoolParam>&)> Proc;

    // maxThreads is clamped to 1 .. 128. No worker is started yet.
    ThreadPool(const std::string& name, uint32_t maxThreads);
    // Drops the queued tasks (never run) and waits for the running ones.
    ~ThreadPool();

    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Queues callback(param) and hands it out at once if a worker is idle or
    // may be started. key identifies the task's owner for removeDispatch and
    // is never dereferenced. Always true; an empty callback is accepted.
    bool dispatch(void* key, const Proc& callback, const std::shared_ptr<ThreadPoolParam>& param);

    // Drops every queued task of key; tasks already handed to a worker still
    // run, the others keep their order.
    void removeDispatch(void* key);

    // Keeps the shared maintenance timer in existence while any pool exists.
    // Called by the timer service on every tick.
    static void onPoolThreadTimer();

    // The maintenance timer's callback: retires idle workers of every pool.
    static void onPoolThreadTimerProc(unsigned long unused);

    struct ThreadPoolInternal;

private:
    ThreadPoolInternal* internal;
};

}  // namespace Base
}  // namespace Public

#endif
