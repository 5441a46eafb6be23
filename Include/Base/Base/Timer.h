#ifndef __QKBASE_TIMER_H__
#define __QKBASE_TIMER_H__

#include "Base/Defs.h"
#include "Base/Function.h"
#include "Base/Thread.h"
#include "Base/ThreadPool.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace Public {
namespace Base {

// A named periodic callback run by the process-wide timer service.
//
// Once started, the first call comes at the service's next 10 ms tick (the
// delay is stored and has no effect); each later call comes period ms after
// the previous call returned. Calls of one timer never overlap, missed
// periods are not made up, and period 0 means a single call: the timer then
// leaves the service for good. Calls run on the service's pool of at most 32
// threads. A callback that throws is logged at ERROR and the timer goes on.
class BASE_API Timer {
public:
    typedef Function<void(unsigned long)> Proc;

    // Registers the timer with the service (made on first use); not started.
    explicit Timer(const std::string& name);
    // stopAndWait, then leaves the service. May be called from inside a
    // timer callback, the timer's own or another's (see stopAndWait).
    virtual ~Timer();

    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // Stores the callback, delay, period and the parameter of every call and
    // marks the timer started. A call already running keeps its old
    // callback. Always true.
    bool start(const Proc& callback, uint32_t delay, uint32_t period, uint64_t param);

    // Marks the timer stopped and returns at once; it waits for nothing.
    // A run picked but still queued in the pool calls nothing, and no run
    // picked later calls. A call that another thread has already begun (it
    // may be only entering the callback as stop() runs) is not stopped: it
    // can still run, and even reach its first statement, after stop()
    // returned. Where no call may run once the stop returns, use
    // stopAndWait(). Always true.
    bool stop(bool unused = true);

    // Stops the timer and forgets its callback; no call starts after it
    // returned. It waits for a call running on another thread, and for a
    // run picked but not begun (which calls nothing). Called from inside a
    // callback, at any depth, it never waits for the call it runs in, nor
    // for a call that waits in turn for one the caller is inside: from the
    // timer's own callback, or when two timers' callbacks (or a timer's and
    // a socket's) stop each other, it returns with that call still running.
    // Always true.
    bool stopAndWait();

    bool isStarted();
    // The same as isStarted.
    bool isRunning();
    // True from the moment the service picks the timer for a call until that
    // call has ended.
    bool isCalled();

    std::string getName();
    void setName(const std::string& name);

    struct TimerInternal;

private:
    TimerInternal* internal;
};

// What the timer service schedules.
class BASE_API TimerObject {
public:
    TimerObject();
    virtual ~TimerObject();

    // Picks the object for a run: true when it is started and has no run
    // picked or running.
    virtual bool checkIsNeedRun() = 0;
    // Performs one picked run (calls reset at its end). Always true.
    virtual bool runFunc() = 0;
    // Ends a run. Always true.
    virtual bool reset() = 0;

    // As given to Timer::start. The service reads the period from other
    // threads, so both are atomic.
    std::atomic<uint64_t> delay;
    std::atomic<uint64_t> period;
};

// The timer service: one tick thread that wakes every 10 ms and hands the
// due timers to its own pool ("TimerManager", at most 32 workers).
class BASE_API TimerManager : public Thread,
                              public ThreadPool,
                              public std::enable_shared_from_this<TimerManager> {
public:
    // Use getManager; public only so that it can be made shared.
    TimerManager();
    ~TimerManager() override;

    // The one service of the process, made (and its tick thread started) on
    // first use. It lives while some timer holds it.
    static std::shared_ptr<TimerManager> getManager();

    // Enters the object into the table, due at once. True.
    bool addTimer(const std::shared_ptr<TimerObject>& object);
    // Drops the object's queued runs and its table entry. True.
    bool removeTimer(TimerObject* object);
    // Schedules the object's next run one period after the latest tick;
    // a one-run object (period 0) leaves the table and gives false.
    bool resetTimer(const std::shared_ptr<TimerObject>& object);
    // One run, on a pool worker.
    void timerRunProc(const std::shared_ptr<ThreadPool::ThreadPoolParam>& param);

    struct TimerManagerInternal;

protected:
    void threadProc() override;

private:
    TimerManagerInternal* internal;
};

}  // namespace Base
}  // namespace Public

#endif
