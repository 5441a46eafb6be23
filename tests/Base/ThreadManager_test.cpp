// ctest-labels: threaded
#include "Base/EmptyThread.h"
#include "Base/ThreadManager.h"

#include "Eventually.h"
#include "ThreadProbe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

using namespace Public::Base;

namespace {

// Counted before any test starts a thread.
const int kResting = TestSupport::restingTaskCount();

// One limit for the waits on conditions and on futures, so a step that does not come fails its
// test instead of hanging it.
const auto kPatience = std::chrono::milliseconds(TestSupport::kHangMs);

// Polls until cond holds or patience runs out.
template <typename Cond>
bool eventually(Cond cond)
{
    // Returns false once the limit has passed, so callers put the result in an expectation.
    return TestSupport::eventually(cond, static_cast<int>(std::chrono::milliseconds(kPatience).count()));
}

// Workers are not waited for: whatever a step touches is shared with it.
typedef std::shared_ptr<std::atomic<int>> Counter;

// The count is owned jointly by the test and the callbacks that capture it, so a step still
// running after the test body has returned writes to live memory.
Counter counter()
{
    return std::make_shared<std::atomic<int>>(0);
}

// A light thread counting its steps.
std::shared_ptr<EmptyThread> counting(const Counter& calls)
{
    // The step returns false, and that does not end the calls: with a count of 3 the manager still
    // makes three. Capturing the pointer by value keeps the count alive as long as the callback.
    return std::make_shared<EmptyThread>(
        [calls] {
            ++*calls;
            return false;
        },
        EmptyThread::ExitCallback());
}

TEST(ThreadManager, StartsThreadNumWorkersAndTheyLeaveWhenItGoes)
{
    struct Case {
        unsigned int threadNum;
        int workers;
    };
    // The worker count has a floor of two: asking for 0 or 1 gives 2, while 5 gives 5.
    for (const Case& c : {Case{0, 2}, Case{1, 2}, Case{5, 5}}) {
        {
            ThreadManager manager(c.threadNum, 10);
            EXPECT_EQ(TestSupport::taskCount(), kResting) << "nothing runs before start";
            EXPECT_TRUE(manager.start());
            // A second start on a running manager reports success but adds no workers; the count
            // below would otherwise exceed c.workers.
            EXPECT_TRUE(manager.start());
            // Waits for the count, since new workers may take a moment to appear.
            EXPECT_EQ(TestSupport::waitTaskCount(kResting + c.workers), kResting + c.workers) << c.threadNum;
        }
        // The manager has just gone out of scope without a call to stop, so its destructor alone
        // has to end the workers.
        EXPECT_EQ(TestSupport::waitUntilResting(), kResting) << c.threadNum;
    }
}

TEST(ThreadManager, RestartRunsOneFreshSetOfWorkers)
{
    ThreadManager manager(3, 10);
    manager.start();
    manager.stop();
    manager.start();
    // Three rather than six: the set from the first start is gone and the second start made a new
    // one.
    EXPECT_EQ(TestSupport::waitTaskCount(kResting + 3), kResting + 3);
    Counter calls = counter();
    auto worker = counting(calls);
    // With keepRef false the manager does not keep the object alive, so the local pointer must
    // stay until the five calls are made.
    manager.attach(worker, 5, ThreadManager::Priority_Normal, false);
    EXPECT_TRUE(eventually([&] { return calls->load() == 5; }));
}

TEST(ThreadManager, QueueLimits)
{
    auto light = std::make_shared<EmptyThread>();
    // A limit of 0 leaves no room in either queue, and asking to keep the reference makes no
    // difference.
    ThreadManager closed(2, 0);
    EXPECT_FALSE(closed.attach(light, 1, ThreadManager::Priority_Normal, false));
    EXPECT_FALSE(closed.attach(light, 1, ThreadManager::Priority_High, true));

    // The limit applies to each queue separately. With 2, the normal queue refuses its third entry
    // while the high one still has room. The manager is not started, so nothing drains the queues
    // between the attaches, and one object may be queued several times.
    ThreadManager two(2, 2);
    EXPECT_TRUE(two.attach(light, 1, ThreadManager::Priority_Normal, false));
    EXPECT_TRUE(two.attach(light, 1, ThreadManager::Priority_Normal, false));
    EXPECT_FALSE(two.attach(light, 1, ThreadManager::Priority_Normal, false));
    EXPECT_TRUE(two.attach(light, 1, ThreadManager::Priority_High, false));
    // The normal queue is full here and the high one has a place left, so a refusal shows which
    // queue the value was sent to.
    EXPECT_FALSE(two.attach(light, 1, ThreadManager::Priority(7), false)) << "any value but 1 is the normal queue";
    // Takes the second high place, which shows that the refused attach above did not use it up.
    EXPECT_TRUE(two.attach(light, 1, ThreadManager::Priority_High, false));
    EXPECT_FALSE(two.attach(light, 1, ThreadManager::Priority_High, false));
}

TEST(ThreadManager, CountLimitsTheCalls)
{
    for (unsigned int count : {1u, 3u}) {
        ThreadManager manager(2, 10);
        Counter calls = counter();
        auto light = counting(calls);
        // The future becomes ready when the object is destroyed. It has to be fetched before the
        // local pointer is reset.
        std::future<void> gone = light->syncExit();
        ASSERT_TRUE(manager.attach(light, count, ThreadManager::Priority_Normal, true));
        light.reset();
        // Started only after the reset, so the queue entry is the sole owner when the first call
        // is made.
        manager.start();
        // The entry held the last reference: it drops the object after its
        // last call.
        ASSERT_EQ(gone.wait_for(kPatience), std::future_status::ready) << count;
        // Read after the object is gone, when no further call can change the count, so an extra
        // call would show as well as a missing one.
        EXPECT_EQ(calls->load(), static_cast<int>(count));
    }
}

TEST(ThreadManager, ZeroAndAllBitsRunWithoutLimit)
{
    // Both values mean no limit; reaching 50 calls rules out their being taken as a small count.
    for (unsigned int count : {0u, 0xFFFFFFFFu}) {
        ThreadManager manager(2, 10);
        Counter calls = counter();
        auto light = counting(calls);
        // The object lives through the local pointer, which outlasts the stop below.
        manager.attach(light, count, ThreadManager::Priority_High, false);
        manager.start();
        EXPECT_TRUE(eventually([&] { return calls->load() >= 50; })) << count;
        manager.stop();
    }
}

TEST(ThreadManager, HighPriorityEntriesAreServedFirst)
{
    // With 100 high entries and 2 workers the normal step must see at least 99 started: while one
    // worker runs it, the other can hold at most one high entry that it has taken but not counted.
    const int kHigh = 100;
    const unsigned int kWorkers = 2;
    ThreadManager manager(kWorkers, 1000);
    Counter highStarted = counter();
    // Set to -1 so that a normal step that did not run cannot be mistaken for one that saw no high
    // entries.
    Counter seenByNormal = counter();
    *seenByNormal = -1;

    auto normal = std::make_shared<EmptyThread>(
        [highStarted, seenByNormal] {
            *seenByNormal = highStarted->load();
            return false;
        },
        EmptyThread::ExitCallback());
    std::future<void> normalDone = normal->syncExit();
    // Attached before the high entries, so serving in order of arrival would run it first and fail
    // the test.
    ASSERT_TRUE(manager.attach(normal, 1, ThreadManager::Priority_Normal, true));
    normal.reset();
    for (int i = 0; i < kHigh; ++i) {
        auto high = std::make_shared<EmptyThread>(
            [highStarted] {
                ++*highStarted;
                return false;
            },
            EmptyThread::ExitCallback());
        ASSERT_TRUE(manager.attach(high, 1, ThreadManager::Priority_High, true));
    }
    manager.start();
    // The entry owns the normal object alone, so readiness means its one step has finished and the
    // seen value is written.
    ASSERT_EQ(normalDone.wait_for(kPatience), std::future_status::ready);
    // Every high entry had been taken before the normal one; the other
    // workers may not yet have entered the last ones they took.
    EXPECT_GE(seenByNormal->load(), kHigh - static_cast<int>(kWorkers - 1));
}

TEST(ThreadManager, BusyHighQueueStarvesTheNormalOne)
{
    ThreadManager manager(2, 10);
    Counter highCalls = counter();
    Counter normalCalls = counter();
    // The entries are attached without keepRef, so this vector is what keeps the high objects
    // alive during the run.
    std::vector<std::shared_ptr<EmptyThread>> highs;
    for (int i = 0; i < 3; ++i) {
        highs.push_back(counting(highCalls));
        manager.attach(highs.back(), 0, ThreadManager::Priority_High, false);
    }
    auto normal = counting(normalCalls);
    manager.attach(normal, 0, ThreadManager::Priority_Normal, false);
    manager.start();
    // Two workers never hold all three high entries, so one always waits.
    EXPECT_TRUE(eventually([&] { return highCalls->load() >= 2000; }));
    // Exactly zero is required: after 2000 high calls the normal entry must not have had a single
    // turn.
    EXPECT_EQ(normalCalls->load(), 0);
    manager.stop();
}

TEST(ThreadManager, WithoutKeepRefAnEntryDiesWithItsObject)
{
    // The queue holds one entry, so a later attach can succeed only after the first entry has
    // left.
    ThreadManager manager(2, 1);
    Counter calls = counter();
    auto light = counting(calls);
    std::future<void> gone = light->syncExit();
    ASSERT_TRUE(manager.attach(light, 0, ThreadManager::Priority_Normal, false));
    manager.start();
    ASSERT_TRUE(eventually([&] { return calls->load() >= 5; }));
    EXPECT_TRUE(manager.detach(light));
    // A snapshot taken after detach; more than five further calls prove that the entry is still
    // being served although detach returned true.
    const int before = calls->load();
    EXPECT_TRUE(eventually([&] { return calls->load() > before + 5; })) << "detach changes nothing";

    // Drops the test's reference. A worker may be in the middle of a step, so the end of the
    // object is awaited rather than assumed.
    light.reset();
    ASSERT_EQ(gone.wait_for(kPatience), std::future_status::ready);
    // The dead entry leaves its queue, making room in the one-entry queue.
    Counter otherCalls = counter();
    auto other = counting(otherCalls);
    // The attach is repeated until a worker has cleared the dead entry. Polling ends at the first
    // success, so the object is queued once.
    EXPECT_TRUE(eventually([&] { return manager.attach(other, 1, ThreadManager::Priority_Normal, false); }));
    EXPECT_TRUE(eventually([&] { return otherCalls->load() == 1; }));
}

TEST(ThreadManager, WithKeepRefTheEntryKeepsItsObjectUntilStop)
{
    ThreadManager manager(2, 10);
    Counter calls = counter();
    auto light = counting(calls);
    std::future<void> gone = light->syncExit();
    ASSERT_TRUE(manager.attach(light, 0, ThreadManager::Priority_Normal, true));
    light.reset();
    manager.start();
    // These calls can only come through the entry's own reference, as the test's pointer has been
    // reset.
    EXPECT_TRUE(eventually([&] { return calls->load() >= 20; }));
    // A zero wait just reads the state: timeout means the object still exists.
    EXPECT_EQ(gone.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    manager.stop();
    EXPECT_EQ(gone.wait_for(kPatience), std::future_status::ready);
}

TEST(ThreadManager, InstanceIsSharedWhileHeld)
{
    std::weak_ptr<ThreadManager> first;
    {
        std::shared_ptr<ThreadManager> a = ThreadManager::instance(3, 10);
        // The arguments of a later call are ignored while the manager is held: the count below is
        // 3 workers, not 7.
        std::shared_ptr<ThreadManager> b = ThreadManager::instance(7, 1);
        EXPECT_EQ(a, b);
        EXPECT_EQ(TestSupport::waitTaskCount(kResting + 3), kResting + 3) << "started with the first arguments";
        // A weak pointer watches the manager without holding it, so expiry shows that nothing else
        // keeps it alive.
        first = a;
    }
    EXPECT_TRUE(first.expired());
    EXPECT_EQ(TestSupport::waitUntilResting(), kResting);

    // Concurrent first calls all get one manager.
    std::vector<std::shared_ptr<ThreadManager>> got(8);
    std::vector<std::thread> threads;
    // Holds the threads back until they are released together, which makes their first calls
    // likely to overlap.
    std::promise<void> go;
    std::shared_future<void> goSignal = go.get_future().share();
    for (size_t i = 0; i < got.size(); ++i) {
        threads.emplace_back([&, i] {
            goSignal.wait();
            // Each thread writes its own slot, so no lock is needed; the joins make the results
            // visible to the test.
            got[i] = ThreadManager::instance(2, 10);
        });
    }
    go.set_value();
    for (auto& t : threads) t.join();
    for (const auto& m : got) EXPECT_EQ(m, got[0]);
    // Two workers in total show that the race did not start a second manager.
    EXPECT_EQ(TestSupport::waitTaskCount(kResting + 2), kResting + 2);
    got.clear();
    EXPECT_EQ(TestSupport::waitUntilResting(), kResting);
}

TEST(EmptyThread, SyncExitFromInsideAndOutside)
{
    Counter insideValid = counter();
    *insideValid = -1;
    auto light = std::make_shared<EmptyThread>();
    // A raw pointer on purpose: a shared one captured in the object's own callback would form a
    // cycle, and the object would not be destroyed.
    EmptyThread* raw = light.get();
    light->setCallback(
        [raw, insideValid] {
            *insideValid = raw->syncExit().valid() ? 1 : 0;
            return false;
        },
        EmptyThread::ExitCallback());

    std::future<void> gone = light->syncExit();
    EXPECT_TRUE(gone.valid());
    try {
        light->syncExit();
        ADD_FAILURE() << "a second syncExit must throw";
    } catch (const std::future_error& e) {
        EXPECT_EQ(e.code(), std::make_error_code(std::future_errc::future_already_retrieved));
    }

    ThreadManager manager(2, 10);
    ASSERT_TRUE(manager.attach(light, 1, ThreadManager::Priority_Normal, true));
    light.reset();
    manager.start();
    ASSERT_EQ(gone.wait_for(kPatience), std::future_status::ready);
    // The three values tell the outcomes apart: -1 is a step that did not run, 1 a valid future,
    // and 0 the expected empty one. The inner call does not throw, although the future was already
    // taken outside.
    EXPECT_EQ(insideValid->load(), 0);
}

TEST(EmptyThread, ExitCallbackRunsOnlyWhenNeverRun)
{
    for (bool run : {false, true}) {
        int exits = 0;
        int steps = 0;
        {
            EmptyThread light(
                [&steps] {
                    ++steps;
                    return true;
                },
                [&exits] { ++exits; });
            if (run) {
                // Runs the step directly on this thread with no manager, so plain ints are enough
                // for the counts.
                EXPECT_TRUE(light.onPool());
            }
        }
        EXPECT_EQ(steps, run ? 1 : 0);
        // Checked after the inner scope has destroyed the object: not run gives 0 steps and 1
        // exit, run gives 1 step and 0 exits.
        EXPECT_EQ(exits, run ? 0 : 1);
    }

    // With no callbacks set, a run is harmless and reports false.
    EmptyThread bare;
    EXPECT_FALSE(bare.onPool());
    EXPECT_EQ(bare.interval(), 0);
}

TEST(EmptyThread, CallbacksMayBeReplacedWhileRunning)
{
    ThreadManager manager(2, 10);
    Counter calls = counter();
    auto light = counting(calls);
    manager.attach(light, 0, ThreadManager::Priority_Normal, false);
    manager.start();
    Counter replaced = counter();
    // Replaces the callback 200 times while workers may be inside the old one, so the swap and the
    // call must not disturb each other.
    for (int i = 0; i < 200; ++i) {
        light->setCallback(
            [replaced] {
                ++*replaced;
                return false;
            },
            EmptyThread::ExitCallback());
    }
    // Ten calls of the replacement show that the entry goes on with the new callback without being
    // attached again.
    EXPECT_TRUE(eventually([&] { return replaced->load() >= 10; }));
    manager.stop();
}

}  // namespace
