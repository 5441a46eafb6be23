#ifndef __TALIVERDE_PERIODICSCHEDULER_H__
#define __TALIVERDE_PERIODICSCHEDULER_H__

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

// When a storage re-lists its bucket: every intervalDays days at hour:minute
// local time. Times are nanoseconds since the epoch on the system clock.
//
// The storage's timer asks runIfDue on every tick; a pass runs on the tick
// after the time has come. A pass can also be asked for outside the schedule
// (an index that was just created or restored must not wait for days).
class PeriodicScheduler {
public:
    // The system clock in nanoseconds, or a test's clock.
    typedef int64_t (*Clock)();

    // A requested pass that did not complete is tried again this much later.
    static const int64_t kRetryDelayNs = 60LL * 1000000000LL;

    // The first run: today at hour:minute when that is still ahead of now,
    // otherwise intervalDays later. intervalDays below 1 counts as 1; hour
    // and minute are expected in range (the settings reader ensures it).
    PeriodicScheduler(int intervalDays, int hour, int minute, int64_t nowNs);

    PeriodicScheduler(const PeriodicScheduler&) = delete;
    PeriodicScheduler& operator=(const PeriodicScheduler&) = delete;

    int intervalDays() const { return days; }
    int hour() const { return runHour; }
    int minute() const { return runMinute; }
    int64_t nextRunTime() const;

    // The next tick that calls runIfDue runs a pass whatever the time, and
    // keeps asking (every kRetryDelayNs) until a pass completes. The regular
    // schedule is left as it is.
    void requestRun();
    bool runRequested() const;

    // Runs pass when one is due at nowNs, holding schedulerMutex throughout;
    // pass answers whether it completed (listing and index refresh). After a
    // scheduled pass nextRunTime moves on by whole intervals until it lies
    // ahead of nowNs: however many intervals were missed (a suspended host,
    // a clock set forward), one pass brings the index up to date. Returns
    // whether pass ran.
    bool runIfDue(int64_t nowNs, const std::function<bool()>& pass);

    // Today's (the local date of nowNs) hour:minute:00, local time.
    static int64_t todayAt(int64_t nowNs, int hour, int minute);
    // The local date of timeNs moved on by days, at hour:minute:00 local
    // time. The daylight-saving offset is taken from the new date, so the
    // pass keeps its wall-clock time across a change; on the day a clock is
    // set forward, a time inside the skipped hour lands after it.
    static int64_t advance(int64_t timeNs, int days, int hour, int minute);

    // The clock in use: the test clock when one is set, else the system clock.
    static int64_t now();
    // Replaces the clock of every scheduler; null restores the system clock.
    // For tests.
    static void setClockForTest(Clock clock);

private:
    const int days;
    const int runHour;
    const int runMinute;
    // Held by a running pass and while the schedule changes; the fields are
    // atomic so that they can be read while a pass runs.
    std::mutex schedulerMutex;
    std::atomic<int64_t> next{0};
    std::atomic<bool> requested{false};
    // Changed under schedulerMutex only.
    int64_t requestRetryAt = 0;
};

#endif
