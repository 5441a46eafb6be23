// ctest-labels: threaded
#include "Base/PrintLog.h"
#include "Base/Semaphore.h"
#include "Base/Thread.h"

#include "ThreadProbe.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <semaphore.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using namespace Public::Base;

// ---- interposed semaphore calls ----
// Defined in the executable, these take precedence over the C library's for
// the library under test too. A timed wait's clock and deadline are kept for
// the calling thread; both forward unless that thread asked for a fake result.

namespace {

thread_local bool tFakeClockWait = false;
thread_local clockid_t tSeenClock = -1;
thread_local timespec tSeenDeadline = {0, 0};
thread_local bool tFailSemWait = false;

template <typename Fn>
Fn nextSymbol(const char* name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int sem_clockwait(sem_t* sem, clockid_t clock, const struct timespec* deadline)
{
    typedef int (*Real)(sem_t*, clockid_t, const struct timespec*);
    static Real real = nextSymbol<Real>("sem_clockwait");
    tSeenClock = clock;
    tSeenDeadline = *deadline;
    if (tFakeClockWait) {
        errno = ETIMEDOUT;
        return -1;
    }
    return real(sem, clock, deadline);
}

extern "C" int sem_wait(sem_t* sem)
{
    typedef int (*Real)(sem_t*);
    static Real real = nextSymbol<Real>("sem_wait");
    if (tFailSemWait) {
        errno = EINVAL;
        return -1;
    }
    return real(sem);
}

namespace {

double monotonicSeconds()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec + now.tv_nsec / 1e9;
}

TEST(Semaphore, TimedWaitDeadlineIsWholeSecondsOnTheMonotonicClock)
{
    struct Case {
        uint32_t timeout;
        long seconds;
    };
    const Case cases[] = {
        {0, 1},     {10, 1},     {100, 1},     {999, 1},         {1000, 1},          {1999, 1},
        {2000, 2},  {2500, 2},   {2999, 2},    {3000, 3},        {60000, 60},        {4294967295u, 4294967},
    };
    Semaphore semaphore(0);
    for (const Case& c : cases) {
        tFakeClockWait = true;
        const double before = monotonicSeconds();
        const int result = semaphore.pend(c.timeout);
        const double after = monotonicSeconds();
        tFakeClockWait = false;

        EXPECT_EQ(result, -1) << c.timeout;
        EXPECT_EQ(tSeenClock, CLOCK_MONOTONIC) << c.timeout;
        const double deadline = tSeenDeadline.tv_sec + tSeenDeadline.tv_nsec / 1e9;
        EXPECT_GE(deadline, before + c.seconds - 1e-6) << c.timeout;
        EXPECT_LE(deadline, after + c.seconds + 1e-6) << c.timeout;
    }
}

// The deadline itself is checked above. Here the real waits run out: none
// ends before the deadline it was given, nor before its whole seconds. The
// upper bound only catches a wait that never ends (a deadline on another
// clock): the process may be stopped for seconds at any moment.
TEST(Semaphore, TimedWaitsWithoutPostLastAboutOneOrTwoSeconds)
{
    struct Case {
        uint32_t timeout;
        double expected;
    };
    const Case cases[] = {{10, 1.0}, {100, 1.0}, {999, 1.0}, {2500, 2.0}};
    std::vector<double> elapsed(4);
    std::vector<double> lateBy(4);
    std::vector<int> results(4);
    std::vector<clockid_t> clocks(4);
    std::vector<std::thread> waiters;
    for (size_t i = 0; i < 4; ++i) {
        waiters.emplace_back([&, i] {
            Semaphore semaphore(0);
            const double start = monotonicSeconds();
            results[i] = semaphore.pend(cases[i].timeout);
            const double end = monotonicSeconds();
            elapsed[i] = end - start;
            clocks[i] = tSeenClock;
            lateBy[i] = end - (tSeenDeadline.tv_sec + tSeenDeadline.tv_nsec / 1e9);
        });
    }
    for (auto& waiter : waiters) waiter.join();
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(results[i], -1) << cases[i].timeout;
        EXPECT_EQ(clocks[i], CLOCK_MONOTONIC) << cases[i].timeout;
        EXPECT_GE(lateBy[i], 0.0) << cases[i].timeout;
        EXPECT_GE(elapsed[i], cases[i].expected - 0.01) << cases[i].timeout;
        EXPECT_LT(elapsed[i], cases[i].expected + 60.0) << cases[i].timeout;
    }
}

TEST(Semaphore, PostEndsATimedWaitAtOnce)
{
    // A time-out of ten minutes: a wait over in less than half of it was
    // ended by the post, however long the process was held up meanwhile.
    Semaphore semaphore(0);
    std::thread poster([&] {
        Thread::sleep(100);
        semaphore.post();
    });
    const double start = monotonicSeconds();
    EXPECT_EQ(semaphore.pend(600000), 0);
    EXPECT_LT(monotonicSeconds() - start, 300.0);
    poster.join();
}

TEST(Semaphore, CountsPostsAndInitialCount)
{
    Semaphore semaphore(2);
    Semaphore ignoredSecond(2, 123456789);
    for (Semaphore* s : {&semaphore, &ignoredSecond}) {
        EXPECT_EQ(s->pend(), 0);
        EXPECT_EQ(s->pend(0), 0);
        EXPECT_EQ(s->post(), 0);
        EXPECT_EQ(s->post(), 0);
        EXPECT_EQ(s->pend(), 0);
        EXPECT_EQ(s->pend(), 0);
    }
}

TEST(Semaphore, ManyThreadsPassOneCountAround)
{
    Semaphore semaphore(0);
    std::atomic<int> taken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 8; ++i) {
        waiters.emplace_back([&, i] {
            for (int n = 0; n < 100; ++n) {
                if ((i + n) % 2 == 0) {
                    ASSERT_EQ(semaphore.pend(), 0);
                } else {
                    while (semaphore.pend(5000) != 0) {
                    }
                }
                ++taken;
            }
        });
    }
    for (int n = 0; n < 800; ++n) semaphore.post();
    for (auto& waiter : waiters) waiter.join();
    EXPECT_EQ(taken.load(), 800);
}

void ignoreSignal(int) {}

TEST(Semaphore, SignalsDoNotEndAWait)
{
    struct sigaction action = {};
    action.sa_handler = ignoreSignal;  // no SA_RESTART: waits see EINTR
    sigemptyset(&action.sa_mask);
    struct sigaction previous;
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    for (bool timed : {false, true}) {
        Semaphore semaphore(0);
        std::atomic<bool> done{false};
        int result = 1;
        std::thread waiter([&] {
            // Far beyond any hold-up of the process: only the post ends it.
            result = timed ? semaphore.pend(600000) : semaphore.pend();
            done = true;
        });
        for (int i = 0; i < 20; ++i) {
            pthread_kill(waiter.native_handle(), SIGUSR1);
            Thread::sleep(5);
        }
        EXPECT_FALSE(done.load()) << timed;
        semaphore.post();
        waiter.join();
        EXPECT_EQ(result, 0) << timed;
    }
    sigaction(SIGUSR1, &previous, nullptr);
}

TEST(Semaphore, FailedWaitIsLoggedAndReported)
{
    struct Seen {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::shared_ptr<LogPrintInfo>> entries;
    };
    auto seen = std::make_shared<Seen>();
    setlogprinter(seen.get(), [seen](const std::shared_ptr<LogPrintInfo>& info) {
        std::lock_guard<std::mutex> guard(seen->mutex);
        seen->entries.push_back(info);
        seen->changed.notify_all();
    });

    Semaphore semaphore(1);
    std::string errorText;
    {
        TestSupport::StdStreamCapture capture(stderr);
        tFailSemWait = true;
        EXPECT_EQ(semaphore.pend(), -1);
        tFailSemWait = false;
        errorText = capture.finish();
    }
    EXPECT_EQ(errorText, "sem_wait: Invalid argument\n");
    EXPECT_EQ(semaphore.pend(), 0);  // the count was not taken

    std::unique_lock<std::mutex> lock(seen->mutex);
    ASSERT_TRUE(seen->changed.wait_for(lock, std::chrono::seconds(60), [&] { return !seen->entries.empty(); }));
    const LogPrintInfo& info = *seen->entries.front();
    EXPECT_EQ(info.level, LOG_Level_ERROR);
    EXPECT_EQ(info.message, "Semaphore::pend() errno 22");
    EXPECT_EQ(info.funcName, "pend");
    EXPECT_EQ(info.fileName, "Semaphore.cpp");
    lock.unlock();
    cleanlogprinter(seen.get());
}

}  // namespace
