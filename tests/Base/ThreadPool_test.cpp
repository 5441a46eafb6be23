// ctest-labels: threaded
// This program makes no Timer: the timer service's threads would disturb the
// thread counts read from /proc, so retirement passes are run by hand.

#include "Base/PrintLog.h"
#include "Base/Thread.h"
#include "Base/ThreadPool.h"

#include "Base/ThreadPoolSeam.h"
#include "Gate.h"
#include "Eventually.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace Public::Base;

using TestSupport::Gate;
using TestSupport::OpenOnExit;

namespace {

// Kernel ids of this process's threads. Threads of earlier tests may still
// be leaving the list, so tests look at which ids appear and disappear
// rather than at a bare count.
std::set<uint32_t> processThreads()
{
    std::set<uint32_t> ids;
    DIR* dir = opendir("/proc/self/task");
    // An unreadable directory gives an empty set, which callers see as no threads.
    if (dir == nullptr) return ids;
    while (struct dirent* entry = readdir(dir)) {
        // Skips the two dot entries; the remaining names are decimal thread ids, which stoul can
        // parse.
        if (entry->d_name[0] != '.') ids.insert(static_cast<uint32_t>(std::stoul(entry->d_name)));
    }
    closedir(dir);
    return ids;
}

// Ids that have gone since the snapshot are ignored: with 10 and 11 before and 10 and 12 now, the
// result is just 12.
std::set<uint32_t> newThreadsSince(const std::set<uint32_t>& before)
{
    std::set<uint32_t> added;
    for (uint32_t id : processThreads()) {
        if (before.count(id) == 0) added.insert(id);
    }
    return added;
}

// Reads the list anew on each call, so it can be polled until a thread has left.
bool threadAlive(uint32_t id) { return processThreads().count(id) != 0; }

using TestSupport::eventually;

// Records what tasks did, in the order they did it.
class Journal {
public:
    void add(const std::string& entry)
    {
        std::lock_guard<std::mutex> lock(mutex);
        entries.push_back(entry);
    }
    // Returns a copy, so the caller can compare it without the lock while tasks go on adding.
    std::vector<std::string> get()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return entries;
    }
    size_t size()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return entries.size();
    }

private:
    // Guards entries, which workers extend while the test thread reads them.
    std::mutex mutex;
    std::vector<std::string> entries;
};

ThreadPool::Proc task(const std::function<void()>& body)
{
    // The body is copied into the callback, so the function passed in may be a temporary. What the
    // body captures by reference must still outlive the task.
    return ThreadPool::Proc([body](const std::shared_ptr<ThreadPool::ThreadPoolParam>&) { body(); });
}

// Atomic because workers may read the time while a test moves it.
std::atomic<uint64_t> gFakeNow{0};
uint64_t fakeClock() { return gFakeNow.load(); }

// Installs a hand-set clock for its lifetime. Tests create it before their pool, so the pool is
// destroyed first and its workers do not see the clock change under them.
class FakeClock {
public:
    explicit FakeClock(uint64_t start)
    {
        // The time is set before the clock is installed, so no reader gets a value left by an
        // earlier test.
        gFakeNow = start;
        ThreadPoolSeam::setClock(&fakeClock);
    }
    ~FakeClock() { ThreadPoolSeam::setClock(nullptr); }
    void set(uint64_t now) { gFakeNow = now; }
};

class ThreadPoolTest : public ::testing::Test {
protected:
    // The console log thread starts on the first log line; start it now so
    // that it does not show up in a thread count.
    void SetUp() override { printLogInit(); }
};

TEST_F(ThreadPoolTest, MaximumIsClampedToOneTo128)
{
    struct Case {
        uint32_t requested;
        size_t expected;
    };
    // Values at and beyond both ends: 0 is raised to 1, while 129 and 1000 are cut to 128.
    for (const Case& c : {Case{0, 1}, Case{1, 1}, Case{129, 128}, Case{1000, 128}}) {
        SCOPED_TRACE(c.requested);
        Gate gate;
        std::atomic<int> started{0};
        {
            ThreadPool pool("clamp", c.requested);
            // Declared after the pool so that it is destroyed first. If an assertion leaves the
            // scope early, the gate opens before the pool's destructor waits for the blocked
            // tasks.
            OpenOnExit opener{gate};
            // Two tasks more than the expected workers, so some must queue: a request for 0 gives
            // 1 worker and 3 tasks.
            for (size_t i = 0; i < c.expected + 2; ++i) {
                EXPECT_TRUE(pool.dispatch(nullptr, task([&] { ++started; gate.wait(); }), nullptr));
            }
            ASSERT_TRUE(eventually([&] { return started.load() == static_cast<int>(c.expected); }));
            // Gives a surplus worker time to appear, as the wait above ends as soon as the
            // expected number is reached.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_EQ(ThreadPoolSeam::workerCount(pool), c.expected);
            EXPECT_EQ(started.load(), static_cast<int>(c.expected));
            gate.release();
            // The two queued tasks run on the workers freed by the gate; at the upper limit that
            // makes 130 starts from 128 workers.
            ASSERT_TRUE(eventually([&] { return started.load() == static_cast<int>(c.expected + 2); }));
        }
    }
}

TEST_F(ThreadPoolTest, ThreeTasksWithMaximumTwoUseTwoWorkers)
{
    // Taken before the pool exists, so threads still leaving from earlier tests are not counted as
    // its workers.
    const std::set<uint32_t> before = processThreads();
    // Separate gates let the test decide which worker becomes free first.
    Gate first, second;
    Journal journal;
    std::atomic<uint32_t> firstThread{0}, secondThread{0}, thirdThread{0};
    ThreadPool pool("three", 2);
    OpenOnExit openFirst{first}, openSecond{second};

    pool.dispatch(nullptr, task([&] { firstThread = Thread::getCurrentThreadID(); journal.add("1"); first.wait(); }),
                  nullptr);
    pool.dispatch(nullptr, task([&] { secondThread = Thread::getCurrentThreadID(); journal.add("2"); second.wait(); }), nullptr);
    pool.dispatch(nullptr, task([&] { thirdThread = Thread::getCurrentThreadID(); journal.add("3"); }), nullptr);

    ASSERT_TRUE(eventually([&] { return journal.size() == 2; }));
    // Leaves time for the third task to start wrongly; without the pause the check could pass too
    // early.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(journal.size(), 2u) << "the third task must wait for a worker";
    // Compares ids as well as their number: the new threads are exactly the two that ran the
    // tasks.
    EXPECT_EQ(newThreadsSince(before), (std::set<uint32_t>{firstThread.load(), secondThread.load()}));
    EXPECT_EQ(ThreadPoolSeam::workerCount(pool), 2u);

    // The third task goes to whichever worker ends its task first.
    first.release();
    ASSERT_TRUE(eventually([&] { return journal.size() == 3; }));
    // The second worker is still held at its gate, so only the first one can have taken the third
    // task.
    EXPECT_EQ(thirdThread.load(), firstThread.load());
    EXPECT_EQ(newThreadsSince(before).size(), 2u);
    second.release();
}

TEST_F(ThreadPoolTest, EmptyCallbackLeavesTheWorkerIdle)
{
    std::atomic<bool> ran{false};
    ThreadPool pool("empty", 1);
    // An empty callback is accepted, and a worker is started for it as for any task.
    EXPECT_TRUE(pool.dispatch(nullptr, ThreadPool::Proc(), nullptr));
    // Going idle shows that the worker got past the empty callback instead of ending on it.
    ASSERT_TRUE(eventually([&] { return ThreadPoolSeam::idleWorkerCount(pool) == 1; }));

    pool.dispatch(nullptr, task([&] { ran = true; }), nullptr);
    EXPECT_TRUE(eventually([&] { return ran.load(); }));
    // Still one worker, so the second task was run by the one that had handled the empty callback.
    EXPECT_EQ(ThreadPoolSeam::workerCount(pool), 1u);
}

TEST_F(ThreadPoolTest, ParameterReachesTheCallback)
{
    struct Param : ThreadPool::ThreadPoolParam {
        int value = 41;
    };
    std::atomic<int> seen{0};
    ThreadPool pool("param", 1);
    auto param = std::make_shared<Param>();
    pool.dispatch(nullptr,
                  ThreadPool::Proc([&](const std::shared_ptr<ThreadPool::ThreadPoolParam>& p) {
                      // The cast holds because the object dispatched below is a Param; 41 plus 1
                      // gives the 42 awaited at the end.
                      seen = static_cast<Param*>(p.get())->value + 1;
                  }),
                  param);
    EXPECT_TRUE(eventually([&] { return seen.load() == 42; }));
}

TEST_F(ThreadPoolTest, RemoveDispatchDropsOnlyQueuedTasksOfTheKey)
{
    Gate gate;
    Journal journal;
    int k1 = 0, k2 = 0, k3 = 0;
    // With a single worker, tasks run one after another in queue order, which makes the journal
    // predictable.
    ThreadPool pool("remove", 1);
    OpenOnExit opener{gate};

    // Already handed to the only worker: removal does not touch it.
    pool.dispatch(&k1, task([&] { gate.wait(); journal.add("running-k1"); }), nullptr);
    // Waits until the worker exists and has its task, so the entries below can only queue behind
    // it.
    ASSERT_TRUE(eventually([&] { return ThreadPoolSeam::workerCount(pool) == 1; }));

    // Removing k1 takes out b, d and f. What remains is a, c and e in their old order, after the
    // task already running, which shares the removed key.
    const struct {
        void* key;
        const char* name;
    } queued[] = {{&k2, "a"}, {&k1, "b"}, {&k2, "c"}, {&k1, "d"}, {&k3, "e"}, {&k1, "f"}};
    for (const auto& q : queued) {
        // Copied for each task, since the tasks run after the loop has moved on.
        const std::string name = q.name;
        pool.dispatch(q.key, task([&journal, name] { journal.add(name); }), nullptr);
    }
    pool.removeDispatch(&k1);
    gate.release();

    ASSERT_TRUE(eventually([&] { return journal.size() == 4; }));
    // A removed task that ran after all would add a fifth entry during this pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(journal.get(), (std::vector<std::string>{"running-k1", "a", "c", "e"}));
}

TEST_F(ThreadPoolTest, DestructorDropsQueuedTasksAndWaitsForRunningOnes)
{
    std::atomic<bool> firstDone{false}, secondRan{false};
    std::atomic<bool> entered{false};
    {
        ThreadPool pool("destroy", 1);
        pool.dispatch(nullptr, task([&] {
                          entered = true;
                          std::this_thread::sleep_for(std::chrono::milliseconds(100));
                          firstDone = true;
                      }),
                      nullptr);
        pool.dispatch(nullptr, task([&] { secondRan = true; }), nullptr);
        // The destructor must meet a running task. Without this wait the first one might still be
        // unstarted when the pool goes.
        ASSERT_TRUE(eventually([&] { return entered.load(); }));
    }
    // Already true when the scope ends, so the destructor waited out the task's 100 ms sleep.
    EXPECT_TRUE(firstDone.load());
    // Time for a queued task to run late if the destructor had left it behind.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(secondRan.load());
}

TEST_F(ThreadPoolTest, IdleWorkerRetiresAt60000msNotAt59999)
{
    // The task starts at 1000000, so at 1059999 the worker is 59999 ms old and stays, and at
    // 1060000 it reaches the limit and goes.
    FakeClock clock(1000000);
    std::atomic<bool> ran{false};
    std::atomic<uint32_t> worker{0};
    ThreadPool pool("retire", 4);
    pool.dispatch(nullptr, task([&] { worker = Thread::getCurrentThreadID(); ran = true; }), nullptr);
    // A busy worker is not retired, so the passes must wait until this one is idle.
    ASSERT_TRUE(eventually([&] { return ThreadPoolSeam::idleWorkerCount(pool) == 1; }));
    ASSERT_TRUE(ran.load());
    EXPECT_TRUE(threadAlive(worker));

    clock.set(1000000 + 59999);
    // Called by hand in place of the timer, which makes the pass run on this thread at a chosen
    // time.
    ThreadPool::onPoolThreadTimerProc(0);
    EXPECT_EQ(ThreadPoolSeam::workerCount(pool), 1u);
    EXPECT_TRUE(threadAlive(worker));

    clock.set(1000000 + 60000);
    const auto passStart = std::chrono::steady_clock::now();
    ThreadPool::onPoolThreadTimerProc(0);
    // The retiring worker is woken and joined at once; the bound leaves room
    // for the process being stopped a few seconds meanwhile.
    EXPECT_LT(std::chrono::steady_clock::now() - passStart, std::chrono::seconds(30));
    // Checked without polling: the pass has removed the worker by the time it returns.
    EXPECT_EQ(ThreadPoolSeam::workerCount(pool), 0u);
    // Polled, because the kernel may list the thread for a moment after it has ended.
    EXPECT_TRUE(eventually([&] { return !threadAlive(worker); }));

    // A later task starts a new worker.
    ran = false;
    pool.dispatch(nullptr, task([&] { ran = true; }), nullptr);
    EXPECT_TRUE(eventually([&] { return ran.load(); }));
    EXPECT_EQ(ThreadPoolSeam::workerCount(pool), 1u);
}

TEST_F(ThreadPoolTest, BusyWorkerIsNotRetiredAndStampIsTaskStart)
{
    FakeClock clock(5000000);
    Gate gate;
    std::atomic<bool> entered{false}, done{false};
    ThreadPool pool("busy", 2);
    OpenOnExit opener{gate};

    pool.dispatch(nullptr, task([&] { entered = true; gate.wait(); done = true; }), nullptr);
    ASSERT_TRUE(eventually([&] { return entered.load(); }));

    // Five minutes after the task began, far past the limit, yet being busy protects the worker.
    clock.set(5000000 + 300000);
    ThreadPool::onPoolThreadTimerProc(0);
    EXPECT_EQ(ThreadPoolSeam::workerCount(pool), 1u);

    // The stamp is when the task began, so the worker retires at the next
    // pass after a task that ran for more than a minute.
    gate.release();
    ASSERT_TRUE(eventually([&] { return ThreadPoolSeam::idleWorkerCount(pool) == 1; }));
    // The clock still reads 5300000 and the stamp 5000000, an age of 300000 ms. Had the stamp been
    // taken at the end of the task, the age would be 0 and the worker would stay.
    ThreadPool::onPoolThreadTimerProc(0);
    EXPECT_EQ(ThreadPoolSeam::workerCount(pool), 0u);
    EXPECT_TRUE(done.load());
}

TEST_F(ThreadPoolTest, RetirementLeavesRecentlyUsedWorkers)
{
    FakeClock clock(9000000);
    Gate gate;
    std::atomic<int> done{0};
    ThreadPool pool("mixed", 2);
    OpenOnExit opener{gate};
    // Both tasks block at the gate, so neither worker can serve the two of them and the pool has
    // to start a second.
    pool.dispatch(nullptr, task([&] { gate.wait(); ++done; }), nullptr);
    pool.dispatch(nullptr, task([&] { gate.wait(); ++done; }), nullptr);
    ASSERT_TRUE(eventually([&] { return ThreadPoolSeam::workerCount(pool) == 2; }));
    gate.release();
    ASSERT_TRUE(eventually([&] { return ThreadPoolSeam::idleWorkerCount(pool) == 2; }));

    // One worker takes a new task 30 s later; only the other one retires.
    clock.set(9000000 + 30000);
    pool.dispatch(nullptr, task([&] { ++done; }), nullptr);
    // Waits for the task count as well, since both workers are idle already before the new task is
    // taken up.
    ASSERT_TRUE(eventually([&] { return done.load() == 3 && ThreadPoolSeam::idleWorkerCount(pool) == 2; }));
    // The ages are now 60000 ms for the unused worker and 30000 ms for the one stamped at 9030000,
    // so one goes.
    clock.set(9000000 + 60000);
    ThreadPool::onPoolThreadTimerProc(0);
    EXPECT_EQ(ThreadPoolSeam::workerCount(pool), 1u);
    // The second worker reaches 60000 ms here and is retired by the next pass.
    clock.set(9000000 + 90000);
    ThreadPool::onPoolThreadTimerProc(0);
    EXPECT_EQ(ThreadPoolSeam::workerCount(pool), 0u);
}

TEST_F(ThreadPoolTest, ThrowingTaskIsLoggedAndTheWorkerGoesOn)
{
    struct Capture {
        // The hook is called on the console thread while the test searches the entries.
        std::mutex mutex;
        std::vector<std::shared_ptr<LogPrintInfo>> entries;
        void add(const std::shared_ptr<LogPrintInfo>& info)
        {
            std::lock_guard<std::mutex> lock(mutex);
            entries.push_back(info);
        }
        bool hasError(const std::string& needle)
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (const auto& e : entries) {
                // Both the level and the text must match, so the same words logged at another
                // level do not count.
                if (e->level == LOG_Level_ERROR && e->message.find(needle) != std::string::npos) return true;
            }
            return false;
        }
    };
    // Static: the console thread may still be inside the hook after it is removed.
    static Capture capture;
    // The address serves as the key under which the hook is removed at the end of the test.
    setlogprinter(&capture, LogPrinterProc(&Capture::add, &capture));

    std::atomic<int> after{0};
    // Plain integers suffice: the worker writes them before raising the atomic count, and the test
    // reads them after seeing it raised.
    uint32_t workerThread = 0, laterThread = 0;
    ThreadPool pool("thrower", 1);
    pool.dispatch(nullptr, task([&] {
                      workerThread = Thread::getCurrentThreadID();
                      throw std::runtime_error("task failure 17");
                  }),
                  nullptr);
    // Not derived from std::exception, so there is no text to log and the generic message is
    // expected.
    pool.dispatch(nullptr, task([] { throw 5; }), nullptr);
    pool.dispatch(nullptr, task([&] {
                      laterThread = Thread::getCurrentThreadID();
                      ++after;
                  }),
                  nullptr);

    ASSERT_TRUE(eventually([&] { return after.load() == 1; }));
    // The same thread ran the first and the last task, so neither exception ended the worker or
    // had it replaced.
    EXPECT_EQ(laterThread, workerThread);
    EXPECT_EQ(ThreadPoolSeam::workerCount(pool), 1u);
    // Polled, because the log line reaches the hook from another thread after the task has failed.
    EXPECT_TRUE(eventually([&] { return capture.hasError("task failure 17"); }));
    EXPECT_TRUE(eventually([&] { return capture.hasError("unknown exception"); }));
    cleanlogprinter(&capture);
}

std::atomic<int> gFailStarts{0};
// Refuses as many starts as the counter says. From 1, the first call reads 1 and returns false,
// the second reads 0 and returns true, and later ones read negative values and also pass.
bool failingGate() { return gFailStarts.fetch_sub(1) <= 0; }

TEST_F(ThreadPoolTest, TaskOfAWorkerThatCannotStartIsGivenBack)
{
    Journal journal;
    ThreadPool pool("nostart", 1);

    gFailStarts = 1;
    ThreadPoolSeam::setStartGate(&failingGate);
    pool.dispatch(nullptr, task([&] { journal.add("a"); }), nullptr);
    // Holds as soon as dispatch returns. With a maximum of 1, a failed worker left in the count
    // would block any further start.
    EXPECT_EQ(ThreadPoolSeam::workerCount(pool), 0u) << "the failed worker must not count against the maximum";
    // Shows that the task waits in the queue and is not run by some other thread.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(journal.size(), 0u);

    // The next dispatch starts a worker, which takes the given-back task first.
    pool.dispatch(nullptr, task([&] { journal.add("b"); }), nullptr);
    ASSERT_TRUE(eventually([&] { return journal.size() == 2; }));
    // One worker serves the queue in order, so the older task must have been put back ahead of the
    // new one.
    EXPECT_EQ(journal.get(), (std::vector<std::string>{"a", "b"}));
    // The gate is global and would otherwise stay in force for the tests that follow.
    ThreadPoolSeam::setStartGate(nullptr);
}

TEST_F(ThreadPoolTest, ManyDispatchersRunEveryTaskOnce)
{
    std::atomic<int> count{0};
    ThreadPool pool("stress", 4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            // Four threads with 500 tasks each make the 2000 awaited below; a lost task would keep
            // the count short of it.
            for (int i = 0; i < 500; ++i) pool.dispatch(nullptr, task([&] { ++count; }), nullptr);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_TRUE(eventually([&] { return count.load() == 2000; }));
    EXPECT_LE(ThreadPoolSeam::workerCount(pool), 4u);
}

TEST_F(ThreadPoolTest, PoolDestroyedFromItsOwnTask)
{
    std::atomic<bool> finished{false};
    std::atomic<uint32_t> worker{0};
    // Atomic because the worker takes the pointer over while the test thread has only just used it
    // to dispatch.
    std::atomic<ThreadPool*> pool{new ThreadPool("self", 2)};
    pool.load()->dispatch(nullptr, task([&] {
                              worker = Thread::getCurrentThreadID();
                              // Runs the destructor on one of the pool's own workers, while the
                              // task that called it is still on the stack.
                              delete pool.exchange(nullptr);
                              // Uses a capture after the pool is gone, so the running callback
                              // must not be destroyed together with the pool.
                              finished = true;
                          }),
                          nullptr);
    ASSERT_TRUE(eventually([&] { return finished.load(); }));
    // The worker cannot wait for itself; it ends once its task returns.
    EXPECT_TRUE(eventually([&] { return !threadAlive(worker); }));
}

// Last in this program: it brings up the timer service, whose threads and
// maintenance passes the tests above do without.
TEST_F(ThreadPoolTest, KeeperMakesTheMaintenanceTimerOnlyWhileAPoolExists)
{
    // Every pool above is gone again.
    ThreadPool::onPoolThreadTimer();
    // With no pool left, the keeper call above must not have made a timer.
    EXPECT_FALSE(ThreadPoolSeam::maintenanceTimerAlive());

    ThreadPool pool("keeper", 1);
    // The same call makes the timer now that a pool exists; it is invoked by hand rather than
    // waited for.
    ThreadPool::onPoolThreadTimer();
    EXPECT_TRUE(ThreadPoolSeam::maintenanceTimerAlive());
}

}  // namespace
