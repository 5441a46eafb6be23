// ctest-labels: threaded

#include "Base/PrintLog.h"
#include "Base/Thread.h"
#include "Base/Timer.h"

#include "Base/ThreadPoolSeam.h"
#include "Gate.h"
#include "Eventually.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace Public::Base;

using TestSupport::Gate;
using TestSupport::OpenOnExit;

namespace {

typedef std::chrono::steady_clock Clock;

long long msSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

long long msBetween(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

using TestSupport::eventually;

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Counts callbacks running at once and remembers the highest count.
class Overlap {
public:
    void enter()
    {
        const int now = ++inside;
        int seen = highest.load();
        while (now > seen && !highest.compare_exchange_weak(seen, now)) {
        }
    }
    void leave() { --inside; }

    std::atomic<int> inside{0};
    std::atomic<int> highest{0};
};

TEST(Timer, MaintenanceTimerExistsOnceTheServiceRuns)
{
    Timer timer("maintenance-probe");
    EXPECT_TRUE(eventually([] { return ThreadPoolSeam::maintenanceTimerAlive(); }));
}

TEST(Timer, FirstCallComesAtTheNextTickWithTheParameter)
{
    std::atomic<unsigned long> argument{0};
    std::atomic<long long> firstCallMs{-1};
    std::atomic<uint32_t> callThread{0};
    const Clock::time_point started = Clock::now();

    Timer timer("first-call");
    EXPECT_FALSE(timer.isStarted());
    // The delay is stored but takes no part in scheduling.
    // The time is stored last: the test reads the others once it is set.
    ASSERT_TRUE(timer.start(Timer::Proc([&](unsigned long arg) {
                                argument = arg;
                                callThread = Thread::getCurrentThreadID();
                                if (firstCallMs.load() < 0) firstCallMs = msSince(started);
                            }),
                            60000, 1000, 7));
    EXPECT_TRUE(timer.isStarted());
    EXPECT_TRUE(timer.isRunning());

    ASSERT_TRUE(eventually([&] { return firstCallMs.load() >= 0; }));
    // Ticks come every 10 ms; the bound is loose for loaded, sanitised or
    // stopped runs and only catches a call held back by the 60000 ms delay.
    EXPECT_LT(firstCallMs.load(), 30000);
    EXPECT_EQ(argument.load(), 7u);
    EXPECT_NE(callThread.load(), Thread::getCurrentThreadID());
    EXPECT_EQ(timer.getName(), "first-call");
    timer.setName("renamed");
    EXPECT_EQ(timer.getName(), "renamed");
}

TEST(Timer, SpacingIsPeriodPlusRunTimeAndRunsNeverOverlap)
{
    const int periodMs = 100;
    const int runMs = 100;
    std::mutex mutex;
    std::vector<std::pair<Clock::time_point, Clock::time_point>> calls;
    Overlap overlap;

    Timer timer("spacing");
    timer.start(Timer::Proc([&](unsigned long) {
                    overlap.enter();
                    const Clock::time_point begin = Clock::now();
                    sleepMs(runMs);
                    overlap.leave();
                    std::lock_guard<std::mutex> lock(mutex);
                    calls.emplace_back(begin, Clock::now());
                }),
                0, periodMs, 0);
    ASSERT_TRUE(eventually(
        [&] {
            std::lock_guard<std::mutex> lock(mutex);
            return calls.size() >= 7;
        }));
    timer.stopAndWait();

    // From the end of one call to the start of the next: the period, counted
    // from the tick that saw the end (ticks come every 10 ms, the clock moves
    // in 10 ms steps). A late tick on a loaded machine shifts single gaps, so
    // the median is checked; a period counted from the start would give ~0.
    std::vector<long long> gaps;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (size_t i = 1; i < calls.size(); ++i) {
            gaps.push_back(msBetween(calls[i - 1].second, calls[i].first));
            EXPECT_GE(gaps.back(), 0) << "calls overlap";
        }
    }
    std::sort(gaps.begin(), gaps.end());
    const long long median = gaps[gaps.size() / 2];
    EXPECT_GE(median, periodMs - 25);
    EXPECT_LE(median, periodMs + 200);
    EXPECT_EQ(overlap.highest.load(), 1);
}

TEST(Timer, CallbackLongerThanItsPeriodNeverOverlaps)
{
    Overlap overlap;
    std::atomic<int> count{0};
    Timer timer("slow");
    timer.start(Timer::Proc([&](unsigned long) {
                    overlap.enter();
                    sleepMs(40);
                    ++count;
                    overlap.leave();
                }),
                0, 10, 0);
    ASSERT_TRUE(eventually([&] { return count.load() >= 5; }));
    timer.stopAndWait();
    EXPECT_EQ(overlap.highest.load(), 1);
}

TEST(Timer, AtMost32CallbacksRunAtOnceAndQueuedRunsCallNothingAfterStop)
{
    const int timers = 40;
    Gate gate;
    Overlap overlap;
    std::vector<std::atomic<int>> calls(timers);
    std::vector<std::unique_ptr<Timer>> list;
    OpenOnExit opener{gate};
    for (int i = 0; i < timers; ++i) {
        list.emplace_back(new Timer("crowd"));
        list.back()->start(Timer::Proc([&, i](unsigned long) {
                               // Counted before entering: with 32 inside, a
                               // timer without a call has not begun one.
                               ++calls[i];
                               overlap.enter();
                               gate.wait();
                               overlap.leave();
                           }),
                           0, 1000, 0);
    }

    // Generous: the pool starts its 32 threads one by one.
    ASSERT_TRUE(eventually([&] { return overlap.inside.load() == 32; })) << overlap.inside.load();
    sleepMs(150);
    EXPECT_EQ(overlap.highest.load(), 32);

    // A timer whose run waits in the pool's queue: stopAndWait returns once
    // the pool has processed that run, which calls nothing.
    int queued = -1;
    for (int i = 0; i < timers && queued < 0; ++i) {
        if (calls[i].load() == 0) queued = i;
    }
    ASSERT_GE(queued, 0);
    EXPECT_TRUE(list[queued]->isCalled());
    // Another queued one is stopped without waiting: its run, still in the
    // queue, calls nothing either once a worker takes it.
    int queuedStopped = -1;
    for (int i = queued + 1; i < timers && queuedStopped < 0; ++i) {
        if (calls[i].load() == 0) queuedStopped = i;
    }
    ASSERT_GE(queuedStopped, 0);
    EXPECT_TRUE(list[queuedStopped]->isCalled());
    EXPECT_TRUE(list[queuedStopped]->stop());
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        list[queued]->stopAndWait();
        stopped = true;
    });
    // The gate opens only once the stop has taken hold; opened earlier, the
    // run could begin its call before the stopper thread is even scheduled.
    EXPECT_TRUE(eventually([&] { return !list[queued]->isStarted(); }));
    sleepMs(50);
    EXPECT_FALSE(stopped.load()) << "the picked run has not been processed yet";
    EXPECT_TRUE(list[queued]->isCalled());

    gate.release();
    stopper.join();
    EXPECT_FALSE(list[queued]->isCalled());

    // The rest start as workers free up.
    EXPECT_TRUE(eventually([&] {
        int ran = 0;
        for (int i = 0; i < timers; ++i) ran += calls[i].load() > 0 ? 1 : 0;
        return ran == timers - 2;
    }));
    // Processed by the pool, which called nothing.
    EXPECT_TRUE(eventually([&] { return !list[queuedStopped]->isCalled(); }));
    EXPECT_EQ(calls[queued].load(), 0);
    EXPECT_EQ(calls[queuedStopped].load(), 0);
    EXPECT_LE(overlap.highest.load(), 32);
    list.clear();
}

TEST(Timer, StopAndWaitFromAnotherThreadWaitsForTheCallback)
{
    std::atomic<bool> entered{false}, finished{false};
    std::atomic<int> count{0};
    Timer timer("wait-outside");
    timer.start(Timer::Proc([&](unsigned long) {
                    ++count;
                    entered = true;
                    sleepMs(200);
                    finished = true;
                }),
                0, 10, 0);
    ASSERT_TRUE(eventually([&] { return entered.load(); }));
    EXPECT_TRUE(timer.isCalled());
    EXPECT_TRUE(timer.stopAndWait());
    EXPECT_TRUE(finished.load());
    EXPECT_FALSE(timer.isStarted());
    EXPECT_FALSE(timer.isCalled());

    const int after = count.load();
    sleepMs(100);
    EXPECT_EQ(count.load(), after);
}

TEST(Timer, StopAndWaitInsideTheCallbackReturnsAtOnce)
{
    std::atomic<int> count{0};
    std::atomic<long long> waitedMs{-1};
    Timer timer("wait-inside");
    timer.start(Timer::Proc([&](unsigned long) {
                    ++count;
                    const Clock::time_point begin = Clock::now();
                    timer.stopAndWait();
                    waitedMs = msSince(begin);
                }),
                0, 10, 0);
    ASSERT_TRUE(eventually([&] { return waitedMs.load() >= 0; }));
    // Only a wait for its own call reaches this bound.
    EXPECT_LT(waitedMs.load(), 30000);
    sleepMs(100);
    EXPECT_EQ(count.load(), 1);
    EXPECT_FALSE(timer.isStarted());
}

TEST(Timer, StopInsideTheCallbackLetsItFinish)
{
    for (bool flag : {true, false}) {
        SCOPED_TRACE(flag);
        std::atomic<int> count{0};
        std::atomic<bool> finished{false};
        Timer timer("stop-inside");
        timer.start(Timer::Proc([&](unsigned long) {
                        ++count;
                        timer.stop(flag);
                        EXPECT_EQ(timer.isRunning(), timer.isStarted());
                        sleepMs(20);
                        finished = true;
                    }),
                    0, 10, 0);
        ASSERT_TRUE(eventually([&] { return finished.load(); }));
        sleepMs(100);
        EXPECT_EQ(count.load(), 1);
        EXPECT_FALSE(timer.isRunning());
    }
}

TEST(Timer, PeriodZeroRunsOnceAndNeverAgain)
{
    std::atomic<int> count{0};
    Timer timer("once");
    timer.start(Timer::Proc([&](unsigned long) { ++count; }), 0, 0, 0);
    ASSERT_TRUE(eventually([&] { return count.load() == 1; }));
    sleepMs(100);
    EXPECT_EQ(count.load(), 1);
    EXPECT_TRUE(timer.isStarted());

    // The timer has left the service for good.
    timer.start(Timer::Proc([&](unsigned long) { ++count; }), 0, 0, 0);
    timer.start(Timer::Proc([&](unsigned long) { ++count; }), 0, 20, 0);
    sleepMs(150);
    EXPECT_EQ(count.load(), 1);
}

TEST(Timer, NeverStartedNeverRuns)
{
    Timer timer("idle");
    sleepMs(60);
    EXPECT_FALSE(timer.isStarted());
    EXPECT_FALSE(timer.isCalled());
}

TEST(Timer, DestroyedInsideItsOwnCallback)
{
    std::atomic<int> count{0};
    std::atomic<bool> finished{false};
    std::atomic<Timer*> self{new Timer("self-destroy")};
    self.load()->start(Timer::Proc([&](unsigned long) {
                           ++count;
                           delete self.exchange(nullptr);
                           // The run holds its own reference; the call goes on.
                           sleepMs(10);
                           finished = true;
                       }),
                       0, 10, 0);
    ASSERT_TRUE(eventually([&] { return finished.load(); }));
    sleepMs(100);
    EXPECT_EQ(count.load(), 1);
    EXPECT_EQ(self.load(), nullptr);
}

TEST(Timer, NewCallbackTakesEffectAtTheNextCall)
{
    Gate gate;
    std::atomic<bool> entered{false};
    std::atomic<int> oldCalls{0}, newCalls{0};
    Timer timer("swap");
    OpenOnExit opener{gate};
    timer.start(Timer::Proc([&](unsigned long) {
                    entered = true;
                    gate.wait();
                    ++oldCalls;
                }),
                0, 10, 0);
    ASSERT_TRUE(eventually([&] { return entered.load(); }));
    timer.start(Timer::Proc([&](unsigned long arg) { newCalls += static_cast<int>(arg); }), 0, 10, 2);
    gate.release();
    ASSERT_TRUE(eventually([&] { return newCalls.load() >= 4; }));
    timer.stopAndWait();
    EXPECT_EQ(oldCalls.load(), 1);
}

TEST(Timer, ThrowingCallbackIsLoggedAndTheTimerGoesOn)
{
    struct Capture {
        std::mutex mutex;
        int errors = 0;
        void add(const std::shared_ptr<LogPrintInfo>& info)
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (info->level == LOG_Level_ERROR && info->message.find("thrower-timer") != std::string::npos &&
                info->message.find("boom") != std::string::npos)
                ++errors;
        }
        int count()
        {
            std::lock_guard<std::mutex> lock(mutex);
            return errors;
        }
    };
    // Static: the console thread may still be inside the hook after it is removed.
    static Capture capture;
    setlogprinter(&capture, LogPrinterProc(&Capture::add, &capture));

    std::atomic<int> count{0};
    {
        Timer timer("thrower-timer");
        timer.start(Timer::Proc([&](unsigned long) {
                        ++count;
                        throw std::runtime_error("boom");
                    }),
                    0, 10, 0);
        ASSERT_TRUE(eventually([&] { return count.load() >= 3; }));
        EXPECT_TRUE(timer.isStarted());
        timer.stopAndWait();
        EXPECT_FALSE(timer.isCalled());
    }
    EXPECT_TRUE(eventually([&] { return capture.count() >= 3; }));

    // The service still runs other timers.
    std::atomic<int> later{0};
    Timer other("after-thrower");
    other.start(Timer::Proc([&](unsigned long) { ++later; }), 0, 10, 0);
    EXPECT_TRUE(eventually([&] { return later.load() >= 2; }));
    other.stopAndWait();
    cleanlogprinter(&capture);
}

TEST(Timer, ManyThreadsMakeStartAndDestroyTimers)
{
    std::atomic<int> calls{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                Timer timer("churn");
                timer.start(Timer::Proc([&](unsigned long) { ++calls; }), 0, 1, 0);
                sleepMs(i % 3 == 0 ? 15 : 1);
            }
        });
    }
    for (auto& t : threads) t.join();
    const int after = calls.load();
    sleepMs(50);
    EXPECT_EQ(calls.load(), after) << "no call after its timer was destroyed";
}

}  // namespace
