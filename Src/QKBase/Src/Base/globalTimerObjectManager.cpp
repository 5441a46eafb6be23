/*
 * Runs registered objects, each at its own interval, from one shared timer with a period of one
 * second. The objects sit in a list guarded by a mutex; a tick picks out the due ones under the
 * mutex and calls them after releasing it. init() starts the ticking and uninit() ends it, but
 * neither touches the list, so objects may be added before or after either. The seam functions
 * replace the clock and run a tick by hand.
 */
#include "Base/globalTimerObjectManager.h"
#include "Base/Timer.h"
#include "GlobalTimerSeam.h"
#include "ReplaceableClock.h"

#include <atomic>
#include <list>
#include <mutex>
#include <vector>

namespace Public {
namespace Base {

namespace {

ReplaceableClock gTickClock;

const char* const kTimerName = "globalTimerObjectManager";
const uint32_t kTimerPeriod = 1000;

}  // namespace

struct globalTimerObjectManager::globalTimerObjectManagerInternal {
    struct Entry {
        // Weak, so being registered does not keep an object alive; a tick drops the entry once the
        // object is gone.
        std::weak_ptr<globalTimerObject> object;
        // Zero makes a new entry due on the first tick at which the clock's own value has reached
        // the interval.
        uint64_t lastRun = 0;
    };

    std::mutex mutex;
    std::list<Entry> entries;
    std::shared_ptr<Timer> timer;

    void onPoolTimerProc(unsigned long /*param*/)
    {
        const uint64_t now = gTickClock.now();
        std::vector<std::shared_ptr<globalTimerObject>> due;
        {
            std::lock_guard<std::mutex> guard(mutex);
            for (auto it = entries.begin(); it != entries.end();) {
                std::shared_ptr<globalTimerObject> object = it->object.lock();
                if (!object) {
                    it = entries.erase(it);
                    continue;
                }
                // The first test keeps the unsigned subtraction from wrapping when the clock has
                // gone back. With an interval of 5000 and lastRun at 10000, a tick at 12000 gives
                // 2000 and waits, and one at 15000 runs the object; at 9000 the difference would
                // wrap to a huge number.
                if (it->lastRun < now && now - it->lastRun >= object->timerInterval()) {
                    it->lastRun = now;
                    due.push_back(object);
                }
                ++it;
            }
        }
        // Outside the lock: the work may register further objects.
        for (const std::shared_ptr<globalTimerObject>& object : due) object->onPoolTimerProc();
        // An object its owner let go of during the tick dies here.
    }
};

namespace {
// The record of the process's manager, for the test seam.
std::atomic<globalTimerObjectManager::globalTimerObjectManagerInternal*> gInstanceInternal{nullptr};
}  // namespace

std::shared_ptr<globalTimerObjectManager> globalTimerObjectManager::instance()
{
    static std::shared_ptr<globalTimerObjectManager> manager = [] {
        std::shared_ptr<globalTimerObjectManager> made = std::make_shared<globalTimerObjectManager>();
        gInstanceInternal.store(made->internal);
        return made;
    }();
    return manager;
}

globalTimerObjectManager::globalTimerObjectManager() : internal(new globalTimerObjectManagerInternal) {}

globalTimerObjectManager::~globalTimerObjectManager()
{
    // The timer's callback holds a raw pointer to internal, so the ticking has to end before the
    // delete.
    uninit();
    delete internal;
}

bool globalTimerObjectManager::init()
{
    std::lock_guard<std::mutex> guard(internal->mutex);
    // A repeated init() keeps the timer already running instead of adding a second one.
    if (internal->timer) return true;

    std::shared_ptr<Timer> timer = std::make_shared<Timer>(kTimerName);
    timer->start(Timer::Proc(&globalTimerObjectManagerInternal::onPoolTimerProc, internal), 0, kTimerPeriod, 0);
    internal->timer = timer;
    return true;
}

bool globalTimerObjectManager::uninit()
{
    std::shared_ptr<Timer> timer;
    {
        std::lock_guard<std::mutex> guard(internal->mutex);
        timer.swap(internal->timer);
    }
    // Waited for without the lock: the running tick takes it.
    if (timer) timer->stopAndWait();
    return true;
}

bool globalTimerObjectManager::haveStart()
{
    std::lock_guard<std::mutex> guard(internal->mutex);
    return static_cast<bool>(internal->timer);
}

void globalTimerObjectManager::addGlobalTimerObject(const std::shared_ptr<globalTimerObject>& object)
{
    globalTimerObjectManagerInternal::Entry entry;
    // A null object makes an entry that the next tick erases; an object added twice has two
    // entries and is called once for each.
    entry.object = object;
    std::lock_guard<std::mutex> guard(internal->mutex);
    internal->entries.push_back(entry);
}

namespace GlobalTimerSeam {

void setMilliSecondSource(MilliSecondSource source)
{
    gTickClock.set(source);
}

void runTick()
{
    // Needed before the load below: the first instance() call fills gInstanceInternal, which is
    // null until then.
    std::shared_ptr<globalTimerObjectManager> manager = globalTimerObjectManager::instance();
    gInstanceInternal.load()->onPoolTimerProc(0);
}

}  // namespace GlobalTimerSeam

}  // namespace Base
}  // namespace Public
