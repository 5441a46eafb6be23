// ctest-labels: threaded
// Global timer objects: due rules through ticks driven by an injected clock,
// and the real 1-second timer's start, stop and wait.

#include "Base/Thread.h"
#include "Base/globalTimerObject.h"
#include "Base/globalTimerObjectManager.h"
#include "Base/GlobalTimerSeam.h"
#include "Eventually.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace Public::Base;

namespace {

// The injected clock in milliseconds. It is atomic because a tick may run on another thread, and
// it keeps its value from test to test, which is why each fixture test sets it first.
std::atomic<uint64_t> gNow{0};
uint64_t injectedNow()
{
    return gNow.load();
}

// A timer object that counts its runs and can carry extra work. The manager holds no strong
// reference, so a test has to keep the shared_ptr for as long as it wants the object called.
class Counter : public globalTimerObject {
public:
    explicit Counter(unsigned int interval) : interval_(interval) {}
    unsigned int timerInterval() override { return interval_; }
    void onPoolTimerProc() override
    {
        // The count goes up before work starts, so work can recognise its first run by runs == 1,
        // as the registrar test does.
        ++runs;
        if (work) work();
    }

    std::atomic<int> runs{0};
    // Not synchronised, so it is set before registration or while no tick can run.
    std::function<void()> work;

private:
    unsigned int interval_;
};

// Ticks driven by hand; the real timer is not started in these tests.
class GlobalTimerTicks : public testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running. A started timer would add
        // ticks of its own and spoil the exact counts.
        ASSERT_FALSE(globalTimerObjectManager::instance()->haveStart());
        GlobalTimerSeam::setMilliSecondSource(&injectedNow);
    }
    void TearDown() override { GlobalTimerSeam::setMilliSecondSource(nullptr); }

    // Advances the clock by step, then runs one tick.
    void tick(uint64_t step = 1000)
    {
        // The clock moves first, so the tick judges what is due by the new time.
        gNow += step;
        GlobalTimerSeam::runTick();
    }
};

long threadId()
{
    return syscall(SYS_gettid);
}

}  // namespace

TEST_F(GlobalTimerTicks, IntervalsRoundUpToWholeTicks)
{
    struct Case {
        unsigned int interval;
        const char* pattern;  // one character per tick: x ran, . did not
    };
    // After a run, an object is due again at the first tick where its interval has passed. For
    // 1001, one tick later only 1000 ms have gone by, so it waits for 2000, which gives the
    // pattern ".x". For 2500 it takes three ticks, and 0 to 1000 fit into a single one.
    const Case cases[] = {
        {0, "xxxxxxxxx"},
        {1, "xxxxxxxxx"},
        {999, "xxxxxxxxx"},
        {1000, "xxxxxxxxx"},
        {1001, ".x.x.x.x."},
        {2000, ".x.x.x.x."},
        {2500, "..x..x..x"},
        {3000, "..x..x..x"},
    };
    gNow = 100000;  // far from 0: every object starts due once its interval has passed since 0
    std::vector<std::shared_ptr<Counter>> counters;
    for (const Case& c : cases) {
        counters.push_back(std::make_shared<Counter>(c.interval));
        globalTimerObjectManager::instance()->addGlobalTimerObject(counters.back());
    }
    // First tick: everything is due (never run, the clock is well past every interval).
    tick();
    std::vector<std::string> seen(counters.size());
    std::vector<int> before(counters.size());
    for (int t = 0; t < 9; ++t) {
        // Remembers the counts before the tick, so that an increase afterwards marks exactly this
        // tick.
        for (size_t i = 0; i < counters.size(); ++i) before[i] = counters[i]->runs;
        tick();
        for (size_t i = 0; i < counters.size(); ++i) seen[i] += counters[i]->runs > before[i] ? 'x' : '.';
    }
    for (size_t i = 0; i < counters.size(); ++i) {
        EXPECT_EQ(seen[i], cases[i].pattern) << "interval " << cases[i].interval;
        // The leading 1 is the tick before the pattern loop. This total also catches an object
        // that ran twice in one tick, which the pattern would show as a single x.
        EXPECT_EQ(counters[i]->runs, 1 + static_cast<int>(std::count(seen[i].begin(), seen[i].end(), 'x')));
    }
}

TEST_F(GlobalTimerTicks, FirstRunComesOnceTheIntervalHasPassedSinceClockZero)
{
    gNow = 0;
    auto object = std::make_shared<Counter>(2500);
    globalTimerObjectManager::instance()->addGlobalTimerObject(object);
    // At 1000 and 2000 the interval of 2500 has not yet passed; 3000 is the first tick beyond it.
    tick();  // 1000
    tick();  // 2000
    EXPECT_EQ(object->runs, 0);
    tick();  // 3000
    EXPECT_EQ(object->runs, 1);
}

TEST_F(GlobalTimerTicks, AClockThatDidNotAdvanceRunsNothingAgain)
{
    gNow = 500000;
    auto object = std::make_shared<Counter>(0);
    globalTimerObjectManager::instance()->addGlobalTimerObject(object);
    tick();
    // A step of 0 repeats the tick at the same clock value. An interval of 0 would otherwise be
    // due at once, so this shows that time must have moved; 10 ms are then enough.
    tick(0);
    tick(0);
    EXPECT_EQ(object->runs, 1) << "due only when the last run is below now";
    tick(10);
    EXPECT_EQ(object->runs, 2);
}

TEST_F(GlobalTimerTicks, ReleasedObjectIsNeverCalledAndDoubleRegistrationRunsTwice)
{
    gNow = 700000;
    auto kept = std::make_shared<Counter>(1000);
    auto released = std::make_shared<Counter>(1000);
    std::weak_ptr<Counter> watch = released;
    globalTimerObjectManager::instance()->addGlobalTimerObject(kept);
    // Registering the same object again adds a second entry instead of being ignored. Both entries
    // run in one tick although the clock stands still between them, so the count goes 2 and then
    // 4.
    globalTimerObjectManager::instance()->addGlobalTimerObject(kept);
    globalTimerObjectManager::instance()->addGlobalTimerObject(released);
    released.reset();
    EXPECT_TRUE(watch.expired()) << "the manager holds no strong reference";
    tick();
    EXPECT_EQ(kept->runs, 2);
    tick();
    EXPECT_EQ(kept->runs, 4);
}

TEST_F(GlobalTimerTicks, ObjectReleasedDuringATickDiesOnTheTickThreadAfterItsRun)
{
    gNow = 900000;
    // Static because a member function of a local class cannot use the automatic variables of the
    // function around it.
    static std::atomic<long> diedOn{0};
    struct Watched : Counter {
        using Counter::Counter;
        ~Watched() override { diedOn = threadId(); }
    };
    auto victim = std::make_shared<Watched>(0);
    auto killer = std::make_shared<Counter>(0);
    // Captured by reference so that the test's own strong pointer is dropped in the middle of the
    // tick.
    killer->work = [&victim] { victim.reset(); };  // runs before the victim: registered first
    globalTimerObjectManager::instance()->addGlobalTimerObject(killer);
    globalTimerObjectManager::instance()->addGlobalTimerObject(victim);
    std::weak_ptr<Watched> watch = victim;

    // A plain long is enough: join makes the ticker's write visible before it is read below.
    long tickThread = 0;
    std::thread ticker([&] {
        tickThread = threadId();
        tick();
    });
    ticker.join();
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(diedOn.load(), tickThread);
}

TEST_F(GlobalTimerTicks, ObjectRegisteredDuringWorkWaitsForTheNextTick)
{
    gNow = 1100000;
    auto later = std::make_shared<Counter>(0);
    auto registrar = std::make_shared<Counter>(0);
    // The captures are references. Capturing registrar by value would make the object own itself
    // through work, and it would not be freed. The test on runs keeps the second tick from
    // registering later once more.
    registrar->work = [&] {
        if (registrar->runs == 1) globalTimerObjectManager::instance()->addGlobalTimerObject(later);
    };
    globalTimerObjectManager::instance()->addGlobalTimerObject(registrar);
    tick();
    EXPECT_EQ(later->runs, 0);
    tick();
    EXPECT_EQ(later->runs, 1);
}

// ---- the real timer ----

TEST(GlobalTimerReal, RegisteredBeforeInitRunsAfterInitAndUninitWaitsForARunningTick)
{
    std::shared_ptr<globalTimerObjectManager> manager = globalTimerObjectManager::instance();
    ASSERT_FALSE(manager->haveStart());

    std::mutex mutex;
    std::condition_variable changed;
    bool inWork = false;
    bool release = false;
    auto blocker = std::make_shared<Counter>(0);
    // Holds the tick inside work until release is set. Waiting gives up the mutex, so the test
    // thread can take it to look at inWork and to set release. As release stays true, a later tick
    // passes straight through.
    blocker->work = [&] {
        std::unique_lock<std::mutex> lock(mutex);
        inWork = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
    };
    manager->addGlobalTimerObject(blocker);

    ASSERT_TRUE(manager->init());
    EXPECT_TRUE(manager->init()) << "a second init starts nothing";
    EXPECT_TRUE(manager->haveStart());
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::milliseconds(TestSupport::kHangMs), [&] { return inWork; }))
            << "the first tick comes about 10 ms after init";
    }

    std::atomic<bool> uninitReturned{false};
    // uninit waits for the running tick, and that tick waits for this thread to set release, so
    // calling uninit directly here would deadlock.
    std::thread stopper([&] {
        manager->uninit();
        uninitReturned = true;
    });
    // haveStart turns false as uninit begins; uninit itself waits for the tick.
    EXPECT_TRUE(TestSupport::eventually([&] { return !manager->haveStart(); }));
    // Gives uninit time to return too early; the tick is still blocked, so the flag has to be
    // false after the pause.
    Thread::sleep(200);
    EXPECT_FALSE(uninitReturned.load()) << "uninit returned while a tick was running";
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
        changed.notify_all();
    }
    stopper.join();
    EXPECT_TRUE(uninitReturned.load());

    const int runs = blocker->runs;
    // Changed while the timer is stopped, since the tick thread reads work without a lock.
    blocker->work = nullptr;
    // Longer than the 1-second period, so a timer that was still alive would have ticked at least
    // once.
    Thread::sleep(1300);
    EXPECT_EQ(blocker->runs, runs) << "no tick after uninit";

    // Registrations stay: a new init serves them again.
    ASSERT_TRUE(manager->init());
    EXPECT_TRUE(TestSupport::eventually([&] { return blocker->runs > runs; }));
    // Stops the timer before the locals of this test go out of scope.
    manager->uninit();
}
