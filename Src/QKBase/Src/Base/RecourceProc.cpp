#include "Base/RecourceProc.h"
#include "Base/Timer.h"

#include "Base/RecourceProcSeam.h"
#include "ReplaceableClock.h"

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

namespace Public {
namespace Base {

namespace {

const uint32_t PassPeriodMilliseconds = 1000;

ReplaceableClock passClock;

}  // namespace

IResource::~IResource() {}

struct RecourceProc::RecourceProcInternal {
    struct RecourceInfo {
        uint64_t putTime;
        uint64_t delay;
    };

    RecourceProcInternal() : timer("RecourceProcInternal") {}

    ~RecourceProcInternal()
    {
        // The timer goes last among the members, but its runs use them.
        timer.stopAndWait();
    }

    void poolRecourceProc(unsigned long)
    {
        std::vector<IResource*> due;
        {
            std::lock_guard<std::mutex> lock(mutex);
            uint64_t now = passClock.now();
            for (auto it = waiting.begin(); it != waiting.end();) {
                if (now - it->second.putTime >= it->second.delay) {
                    due.push_back(it->first);
                    it = waiting.erase(it);
                } else {
                    ++it;
                }
            }
        }
        // Outside the lock: a destructor may hand over further objects.
        for (IResource* resource : due) delete resource;
    }

    Timer timer;
    std::mutex mutex;
    std::map<IResource*, RecourceInfo> waiting;
};

namespace {

// The record of the one instance, for passes the tests make themselves.
std::atomic<RecourceProc::RecourceProcInternal*> instanceRecord(nullptr);

}  // namespace

RecourceProc::RecourceProc() : internal(new RecourceProcInternal)
{
    instanceRecord.store(internal);
    internal->timer.start(Timer::Proc(&RecourceProcInternal::poolRecourceProc, internal), 0, PassPeriodMilliseconds,
                          0);
}

RecourceProc::~RecourceProc()
{
    // Objects still waiting are left alone: their owners may be gone too.
    instanceRecord.store(nullptr);
    delete internal;
}

RecourceProc* RecourceProc::instance()
{
    static RecourceProc recource;
    return &recource;
}

void RecourceProc::put(IResource* resource, unsigned long delay)
{
    if (resource == nullptr) return;
    std::lock_guard<std::mutex> lock(internal->mutex);
    if (internal->waiting.count(resource) != 0) return;
    internal->waiting[resource] = RecourceProcInternal::RecourceInfo{passClock.now(), delay};
}

namespace RecourceProcSeam {

void setClock(Clock clock)
{
    passClock.set(clock);
}

void runOnce()
{
    RecourceProc::instance();
    RecourceProc::RecourceProcInternal* record = instanceRecord.load();
    if (record != nullptr) record->poolRecourceProc(0);
}

}  // namespace RecourceProcSeam

}  // namespace Base
}  // namespace Public
