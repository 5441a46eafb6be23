#include "PeriodicScheduler.h"

#include <chrono>
#include <ctime>

namespace {

const int64_t kNsPerSecond = 1000000000LL;
const int64_t kSecondsPerDay = 24LL * 3600LL;

std::atomic<PeriodicScheduler::Clock> gClock{nullptr};

// tm's local date at hour:minute:00. The daylight-saving flag is left to the
// library (-1): the offset of that date applies, not the one tm came with.
int64_t localTimeAt(struct tm& local, int hour, int minute)
{
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = 0;
    local.tm_isdst = -1;
    const time_t seconds = mktime(&local);
    return static_cast<int64_t>(seconds) * kNsPerSecond;
}

bool toLocal(int64_t timeNs, struct tm& local)
{
    const time_t seconds = static_cast<time_t>(timeNs / kNsPerSecond);
    return localtime_r(&seconds, &local) != nullptr;
}

}  // namespace

PeriodicScheduler::PeriodicScheduler(int intervalDays, int hour, int minute, int64_t nowNs)
    : days(intervalDays < 1 ? 1 : intervalDays), runHour(hour), runMinute(minute)
{
    const int64_t candidate = todayAt(nowNs, runHour, runMinute);
    next = nowNs >= candidate ? advance(candidate, days, runHour, runMinute) : candidate;
}

int64_t PeriodicScheduler::nextRunTime() const { return next; }

void PeriodicScheduler::requestRun()
{
    std::lock_guard<std::mutex> lock(schedulerMutex);
    requested = true;
    requestRetryAt = 0;
}

bool PeriodicScheduler::runRequested() const { return requested; }

bool PeriodicScheduler::runIfDue(int64_t nowNs, const std::function<bool()>& pass)
{
    std::lock_guard<std::mutex> lock(schedulerMutex);
    const bool scheduled = nowNs >= next;
    const bool asked = requested && nowNs >= requestRetryAt;
    if (!scheduled && !asked) return false;

    const bool completed = pass();

    // Any completed pass answers a request; a failed one asks again later
    // rather than on every tick (a large bucket's listing is not cheap).
    if (requested) {
        if (completed) {
            requested = false;
        } else {
            requestRetryAt = nowNs + kRetryDelayNs;
        }
    }
    if (scheduled) {
        // The pass just made reflects the bucket as it is now: missed
        // intervals are skipped, not made up one after the other.
        int64_t moved = next;
        while (moved <= nowNs) moved = advance(moved, days, runHour, runMinute);
        next = moved;
    }
    return true;
}

int64_t PeriodicScheduler::todayAt(int64_t nowNs, int hour, int minute)
{
    struct tm local {};
    if (!toLocal(nowNs, local)) return nowNs;
    return localTimeAt(local, hour, minute);
}

int64_t PeriodicScheduler::advance(int64_t timeNs, int days, int hour, int minute)
{
    if (days < 1) days = 1;
    // Whole days on the calendar, so a day of 23 or 25 hours keeps the time
    // of day. Should the library fail, plain 24-hour days still move on.
    const int64_t fallback = timeNs + days * kSecondsPerDay * kNsPerSecond;
    struct tm local {};
    if (!toLocal(timeNs, local)) return fallback;
    local.tm_mday += days;
    const int64_t moved = localTimeAt(local, hour, minute);
    return moved > timeNs ? moved : fallback;
}

int64_t PeriodicScheduler::now()
{
    const Clock clock = gClock.load();
    if (clock) return clock();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void PeriodicScheduler::setClockForTest(Clock clock) { gClock = clock; }
