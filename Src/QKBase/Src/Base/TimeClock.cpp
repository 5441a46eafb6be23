// The process clocks behind Time: the monotonic millisecond clock, the wall
// clock with the cached system zone, and setting the system clock.

#include "Base/PrintLog.h"
#include "Base/SystemCall.h"
#include "Base/Time.h"

#include "TimeInternal.h"
#include "TimeSeam.h"

#include <time.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace Public {
namespace Base {

namespace {

// Low 32 bits of a 100 Hz monotonic count. CLOCK_MONOTONIC_COARSE is read
// through the vDSO (no system call, unlike times()) and is as fine as the
// scheduler tick; it cannot fail for this clock id.
uint32_t monotonicTicks() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 100 + static_cast<uint64_t>(ts.tv_nsec) / 10000000);
}

int systemWallClock(struct timeval* tv, struct timezone* tz) { return ::gettimeofday(tv, tz); }

int systemClockSetter(const struct timeval* tv) { return ::settimeofday(tv, nullptr); }

int systemCommandRunner(const std::string& command) { return SystemCall(command); }

// The one place where setCurrentTime reports a failure. Its signature has no
// room for an error, so the log is all the caller gets.
void reportClockWarning(const std::string& what, int code) {
    logwarn("%s (code %d)", what, code);
}

std::atomic<TimeSeam::TickSource> gTickSource{nullptr};
std::atomic<TimeSeam::WallClockSource> gWallClock{nullptr};
std::atomic<TimeSeam::ClockSetter> gClockSetter{nullptr};
std::atomic<TimeSeam::CommandRunner> gCommandRunner{nullptr};
std::atomic<TimeSeam::WarningSink> gWarningSink{nullptr};

template <typename F>
F sourceOr(const std::atomic<F>& slot, F fallback) {
    F f = slot.load(std::memory_order_acquire);
    return f != nullptr ? f : fallback;
}

// The last widened tick reading. Starts at 2^31 - 1 so that the first
// reading already lies well above 0 whatever the source's base.
std::atomic<uint64_t> curtick{2147483647ULL};

struct ZoneCache {
    std::mutex mutex;
    int32_t timezoom = 0;  // minutes east of UTC
    int32_t isdst = 0;
    uint64_t prevGetTime = 0;  // millisecond clock at the last refresh; 0 = never
};

// Never destroyed: log and timer threads may still ask for the zone while
// the process exits.
ZoneCache& zoneCache() {
    static ZoneCache* cache = new ZoneCache;
    return *cache;
}

void warnClock(const std::string& what, int code) {
    TimeSeam::WarningSink sink = gWarningSink.load(std::memory_order_acquire);
    if (sink != nullptr)
        sink(what, code);
    else
        reportClockWarning(what, code);
}

}  // namespace

namespace TimeInternal {

int wallClock(struct timeval* tv, struct timezone* tz) { return sourceOr(gWallClock, &systemWallClock)(tv, tz); }

void systemZone(int32_t& zone, int32_t& isdst) {
    ZoneCache& cache = zoneCache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    const uint64_t now = Time::getCurrentMilliSecond();
    if (cache.prevGetTime == 0 || now - cache.prevGetTime > 999) {
        struct timeval tv;
        struct timezone tz;
        if (wallClock(&tv, &tz) == 0) {
            cache.timezoom = -tz.tz_minuteswest;
            cache.isdst = tz.tz_dsttime;
        }
        cache.prevGetTime = now;
    }
    zone = cache.timezoom;
    isdst = cache.isdst;
}

}  // namespace TimeInternal

namespace TimeSeam {

void setTickSource(TickSource source) { gTickSource.store(source, std::memory_order_release); }

uint32_t systemTicks() { return monotonicTicks(); }

void setWallClockSource(WallClockSource source) {
    gWallClock.store(source, std::memory_order_release);
    ZoneCache& cache = zoneCache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    cache.prevGetTime = 0;
}

void setClockSetter(ClockSetter setter) { gClockSetter.store(setter, std::memory_order_release); }

void setCommandRunner(CommandRunner runner) { gCommandRunner.store(runner, std::memory_order_release); }

void setWarningSink(WarningSink sink) { gWarningSink.store(sink, std::memory_order_release); }

}  // namespace TimeSeam

uint64_t Time::getCurrentMilliSecond() {
    // Read the last value before the source, so that a newer reading stored
    // by another thread meanwhile can never look like a wrap of ours.
    const uint64_t last = curtick.load(std::memory_order_acquire);
    const uint32_t tick = sourceOr(gTickSource, &monotonicTicks)();
    if (tick == static_cast<uint32_t>(last)) return curtick.load(std::memory_order_acquire) * 10;

    // The smallest value not below last whose low 32 bits are tick.
    uint64_t widened = (last & ~0xFFFFFFFFULL) | tick;
    if (widened < last) widened += 0x100000000ULL;

    // Only ever move forward: a plain store could overwrite a newer value.
    uint64_t current = curtick.load(std::memory_order_acquire);
    while (widened > current) {
        if (curtick.compare_exchange_weak(current, widened, std::memory_order_acq_rel, std::memory_order_acquire))
            return widened * 10;
    }
    return current * 10;
}

int64_t Time::getCurrentMicroSecond() {
    struct timeval tv = getSystemTime();
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

struct timeval Time::getSystemTime() {
    struct timeval tv = {0, 0};
    TimeInternal::wallClock(&tv, nullptr);
    return tv;
}

int64_t Time::getSystemTimeMicroSencond() {
    struct timeval tv = getSystemTime();
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

Time Time::getCurrentTime() {
    struct timeval tv = getSystemTime();
    // One zone reading for both the fields and the zone they are labelled
    // with, so a refresh in between cannot mismatch them.
    Time now;
    TimeInternal::systemZone(now.zone, now.isdst);
    now.zoneDisplay = TimeZoneDisplay_Default;
    now.breakTime(static_cast<unsigned long>(tv.tv_sec));
    now.millisecond = static_cast<int32_t>(tv.tv_usec / 1000);
    return now;
}

void Time::setCurrentTime(const Time& t, int tolerance) {
    // Beyond this the 32-bit time of other programs on the host runs out.
    static const Time maxTimeSet(2037, 1, 1, 0, 0, 0);

    Time target = t;
    if (target > maxTimeSet) target = maxTimeSet;

    if (tolerance != 0) {
        const int32_t diff = static_cast<int32_t>(getCurrentTime() - target);
        const int64_t distance = diff < 0 ? -static_cast<int64_t>(diff) : diff;
        if (distance <= tolerance) return;
    }

    struct timeval tv;
    tv.tv_sec = static_cast<time_t>(target.makeTime());
    tv.tv_usec = static_cast<suseconds_t>(target.millisecond) * 1000;
    if (sourceOr(gClockSetter, &systemClockSetter)(&tv) != 0) {
        const int error = errno;
        warnClock("set system time failed", error);
    }

    const int status = sourceOr(gCommandRunner, &systemCommandRunner)("hwclock -w");
    if (status != 0) warnClock("hwclock -w failed", status);
}

}  // namespace Base
}  // namespace Public
