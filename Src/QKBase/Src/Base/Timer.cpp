#include "Base/Timer.h"
#include "Base/PrintLog.h"
#include "Base/Time.h"

#include "Socket/CallbackScopes.h"
#include "ThreadPoolCallGuard.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>

namespace Public {
namespace Base {

namespace {

const uint32_t kTickMs = 10;
const uint32_t kMaxCallbackThreads = 32;
// A stopAndWait looks again this often whether the calls it waits for have
// come to wait for it in turn.
const uint32_t kStopLookMs = 10;

}  // namespace

// The one implementation of TimerObject, shared by its Timer and by a run in
// progress, so that a timer may be destroyed from inside its own callback.
//
// Each call of the callback is a scope of CallbackScopes, as the sockets'
// callbacks are: a stopandwait from inside a call, at any depth, does not
// wait for that call, nor for a call that waits, directly or through other
// waits, for one the caller is inside (two timers' callbacks stopping each
// other, or a timer's and a socket's). Every other call is waited for.
class TimerInternalObject : public TimerObject, public std::enable_shared_from_this<TimerInternalObject> {
public:
    TimerInternalObject(const std::string& name, const std::shared_ptr<TimerManager>& manager)
        : name(name), manager(manager)
    {
    }

    ~TimerInternalObject() override { stopandwait(); }

    bool checkIsNeedRun() override
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (!started || inFlight) return false;
        inFlight = true;
        return true;
    }

    bool runFunc() override
    {
        Timer::Proc proc;
        unsigned long arg = 0;
        std::string timerName;
        {
            std::lock_guard<std::mutex> guard(mutex);
            if (started && !callback.empty()) {
                proc = callback;
                arg = static_cast<unsigned long>(param);
                timerName = name;
                // Under the lock a stop clears started under: the stop
                // either counts this call or keeps it from beginning.
                calling.fetch_add(1);
            }
        }
        if (!proc.empty()) {
            CallScope scope(*this);
            ThreadPoolCallGuard::run("timer", timerName, [&proc, arg]() { proc(arg); });
        }
        reset();
        return true;
    }

    bool reset() override
    {
        std::lock_guard<std::mutex> guard(mutex);
        inFlight = false;
        runEnded.notify_all();
        return true;
    }

    void start(const Timer::Proc& proc, uint32_t delayMs, uint32_t periodMs, uint64_t parameter)
    {
        std::lock_guard<std::mutex> guard(mutex);
        callback = proc;
        delay = delayMs;
        period = periodMs;
        param = parameter;
        started = true;
    }

    void stop()
    {
        std::lock_guard<std::mutex> guard(mutex);
        started = false;
    }

    void stopandwait()
    {
        // Released after the lock: its captures may stop other timers.
        Timer::Proc dropped;
        std::unique_lock<std::mutex> lock(mutex);
        started = false;
        dropped = callback;
        callback = Timer::Proc();
        if (!inFlight) return;

        Network::CallbackScopes::Wait wait(this);
        const std::function<uint64_t()> running = [this]() { return calling.load(); };
        while (inFlight) {
            // A call under way that is not waited for (the caller's own, or
            // one that waits for the caller) is left running; a run picked
            // but not begun calls nothing and is over soon.
            if (calling.load() != 0 && wait.othersInside(running) == 0) return;
            runEnded.wait_for(lock, std::chrono::milliseconds(kStopLookMs));
        }
    }

    bool isStarted()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return started;
    }

    bool isCalled()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return inFlight;
    }

    std::string getName()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return name;
    }

    void setName(const std::string& newName)
    {
        std::lock_guard<std::mutex> guard(mutex);
        name = newName;
    }

    TimerManager& service() { return *manager; }

private:
    // One counted call: the calling thread is inside the timer's scope
    // until the call ends, also when a cancellation unwinds it.
    class CallScope {
    public:
        explicit CallScope(TimerInternalObject& timer) : timer(timer) { Network::CallbackScopes::enter(&timer); }
        ~CallScope()
        {
            Network::CallbackScopes::leave(&timer);
            timer.calling.fetch_sub(1);
        }
        CallScope(const CallScope&) = delete;
        CallScope& operator=(const CallScope&) = delete;

    private:
        TimerInternalObject& timer;
    };

    Timer::Proc callback;
    uint64_t param = 0;
    std::string name;
    bool inFlight = false;
    bool started = false;
    std::mutex mutex;
    // Notified when a run ends.
    std::condition_variable runEnded;
    // Calls of the callback under way, read by waits of other threads.
    std::atomic<uint64_t> calling{0};
    std::shared_ptr<TimerManager> manager;
};

namespace {

struct TimerRunInfo {
    uint64_t nextRunTime;
    std::weak_ptr<TimerObject> object;
};

// The parameter of every pool task of the service: which timer to run. The
// pointer is only a key into the table.
struct TimerRunThreadInfo : public ThreadPool::ThreadPoolParam {
    explicit TimerRunThreadInfo(TimerObject* object) : object(object) {}
    TimerObject* object;
};

}  // namespace

struct Timer::TimerInternal {
    std::shared_ptr<TimerInternalObject> object;
};

Timer::Timer(const std::string& name) : internal(new TimerInternal)
{
    std::shared_ptr<TimerManager> manager = TimerManager::getManager();
    internal->object = std::make_shared<TimerInternalObject>(name, manager);
    manager->addTimer(internal->object);
}

Timer::~Timer()
{
    internal->object->stopandwait();
    internal->object->service().removeTimer(internal->object.get());
    delete internal;
}

bool Timer::start(const Proc& callback, uint32_t delay, uint32_t period, uint64_t param)
{
    internal->object->start(callback, delay, period, param);
    return true;
}

bool Timer::stop(bool)
{
    internal->object->stop();
    return true;
}

bool Timer::stopAndWait()
{
    internal->object->stopandwait();
    return true;
}

bool Timer::isStarted() { return internal->object->isStarted(); }

bool Timer::isRunning() { return internal->object->isStarted(); }

bool Timer::isCalled() { return internal->object->isCalled(); }

std::string Timer::getName() { return internal->object->getName(); }

void Timer::setName(const std::string& name) { internal->object->setName(name); }

TimerObject::TimerObject() : delay(0), period(0) {}

TimerObject::~TimerObject() {}

struct TimerManager::TimerManagerInternal {
    std::mutex mutex;
    std::map<TimerObject*, TimerRunInfo> table;
    // Written by the tick thread only, read by registration and rescheduling.
    std::atomic<uint64_t> lastTick{0};
};

TimerManager::TimerManager()
    : Thread("TimerManager"), ThreadPool("TimerManager", kMaxCallbackThreads), internal(new TimerManagerInternal)
{
    internal->lastTick = Time::getCurrentMilliSecond();
}

TimerManager::~TimerManager()
{
    destroyThread();
    delete internal;
}

std::shared_ptr<TimerManager> TimerManager::getManager()
{
    // Never destroyed: timers may be made or destroyed during static
    // destruction at process exit.
    static std::mutex* sTimerMutex = new std::mutex;
    static std::weak_ptr<TimerManager>* sManager = new std::weak_ptr<TimerManager>;

    std::lock_guard<std::mutex> guard(*sTimerMutex);
    std::shared_ptr<TimerManager> manager = sManager->lock();
    if (manager) return manager;

    manager = std::make_shared<TimerManager>();
    if (!manager->createThread()) logerror("the timer thread could not be started; timers will not run");
    *sManager = manager;
    return manager;
}

bool TimerManager::addTimer(const std::shared_ptr<TimerObject>& object)
{
    std::lock_guard<std::mutex> guard(internal->mutex);
    internal->table[object.get()] = TimerRunInfo{internal->lastTick.load(), object};
    return true;
}

bool TimerManager::removeTimer(TimerObject* object)
{
    removeDispatch(object);
    std::lock_guard<std::mutex> guard(internal->mutex);
    internal->table.erase(object);
    return true;
}

bool TimerManager::resetTimer(const std::shared_ptr<TimerObject>& object)
{
    std::lock_guard<std::mutex> guard(internal->mutex);
    auto it = internal->table.find(object.get());
    if (it == internal->table.end()) return false;
    const uint64_t period = object->period.load();
    if (period == 0) {
        internal->table.erase(it);
        return false;
    }
    it->second.nextRunTime = internal->lastTick.load() + period;
    return true;
}

void TimerManager::timerRunProc(const std::shared_ptr<ThreadPool::ThreadPoolParam>& param)
{
    const TimerRunThreadInfo* info = dynamic_cast<const TimerRunThreadInfo*>(param.get());
    if (info == nullptr) return;

    std::shared_ptr<TimerObject> object;
    {
        std::lock_guard<std::mutex> guard(internal->mutex);
        auto it = internal->table.find(info->object);
        if (it != internal->table.end()) object = it->second.object.lock();
    }
    if (!object) return;

    object->runFunc();
    resetTimer(object);
}

void TimerManager::threadProc()
{
    // Runs hold the service only through this weak reference.
    const ThreadPool::Proc runProc(&TimerManager::timerRunProc, weak_from_this());

    while (looping()) {
        Thread::sleep(kTickMs);

        const uint64_t now = Time::getCurrentMilliSecond();
        if (internal->lastTick.exchange(now) == now) continue;

        ThreadPool::onPoolThreadTimer();

        // Ordered by address, the order in which the due runs are dispatched.
        std::set<TimerObject*> due;
        {
            std::lock_guard<std::mutex> guard(internal->mutex);
            for (auto& entry : internal->table) {
                if (entry.second.nextRunTime > now) continue;
                // Every entry's Timer is alive (its destructor needs this lock
                // to leave the table), so this is never the last reference.
                std::shared_ptr<TimerObject> object = entry.second.object.lock();
                if (object && object->checkIsNeedRun()) due.insert(entry.first);
            }
        }

        for (TimerObject* object : due) {
            dispatch(object, runProc, std::make_shared<TimerRunThreadInfo>(object));
        }
    }
}

}  // namespace Base
}  // namespace Public
