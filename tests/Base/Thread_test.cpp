// ctest-labels: threaded
#include "Base/Semaphore.h"
#include "Base/Thread.h"

#include "ThreadProbe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

using namespace Public::Base;
using TestSupport::taskCount;
using TestSupport::taskExists;
using TestSupport::restingTaskCount;
using TestSupport::waitTaskCount;
using TestSupport::waitUntilResting;

namespace {

// What getThreadID returns until the first run; afterwards the object keeps the id of its last
// run.
const uint32_t kNoThreadId = 0xFFFFFFFF;
// Tests that count threads first check that the process is back at this number, so a thread left
// by an earlier test is not blamed on them.
const int gRestingTasks = restingTaskCount();

// A thread whose body is a std::function; stops its thread in its own
// destructor, as every subclass must.
class FunctionThread : public Thread {
public:
    explicit FunctionThread(std::function<void(FunctionThread*)> body, const std::string& name = "test")
        : Thread(name), body(std::move(body))
    {
    }
    // The thread must have ended before body is destroyed and before the object stops being a
    // FunctionThread, because threadProc is virtual and uses body. The base destructor would be
    // too late.
    ~FunctionThread() override { destroyThread(); }

private:
    // Passes the object itself, so a body can poll looping, stop its thread or delete it.
    void threadProc() override { body(this); }

    std::function<void(FunctionThread*)> body;
};

// Checks for a stop request about every 5 ms, which bounds how long destroyThread has to wait for
// it.
void loopUntilCancelled(FunctionThread* self)
{
    while (self->looping()) Thread::sleep(5);
}

TEST(Thread, NeverStartedThreadIsOverAndStopsAtOnce)
{
    for (const char* name : {"", "worker"}) {
        FunctionThread thread(loopUntilCancelled, name);
        EXPECT_TRUE(thread.isThreadOver());
        EXPECT_FALSE(thread.looping());
        EXPECT_EQ(thread.getThreadID(), kNoThreadId);
        // Both calls succeed with nothing to stop, and neither changes the id.
        EXPECT_TRUE(thread.cancelThread());
        EXPECT_TRUE(thread.destroyThread());
        EXPECT_EQ(thread.getThreadID(), kNoThreadId);
    }
}

TEST(Thread, CreateReturnsOnceTheBodyRunsWithAKernelThreadId)
{
    std::atomic<uint32_t> bodyId{0};
    FunctionThread thread([&](FunctionThread* self) {
        bodyId = Thread::getCurrentThreadID();
        loopUntilCancelled(self);
    });

    ASSERT_TRUE(thread.createThread());
    // Valid at once, with no wait, because createThread returns only after the new thread is
    // running.
    const uint32_t id = thread.getThreadID();
    EXPECT_NE(id, kNoThreadId);
    EXPECT_FALSE(thread.isThreadOver());
    EXPECT_TRUE(thread.looping());
    EXPECT_NE(id, Thread::getCurrentThreadID());
    // The id is the kernel's: the thread is listed under it.
    EXPECT_TRUE(taskExists(id));

    EXPECT_TRUE(thread.destroyThread());
    EXPECT_TRUE(thread.isThreadOver());
    EXPECT_FALSE(thread.looping());
    // Read after destroyThread, when the body has ended and its write is complete.
    EXPECT_EQ(bodyId.load(), id);
    // The id outlives the run.
    EXPECT_EQ(thread.getThreadID(), id);
}

TEST(Thread, CurrentThreadIdIsTheKernelId)
{
    // On Linux the main thread's kernel id equals the process id, which gives a value to compare
    // with.
    EXPECT_EQ(Thread::getCurrentThreadID(), static_cast<uint32_t>(getpid()));  // the main thread
}

TEST(Thread, SecondCreateFailsWhileRunningAndWorksAfterTheEnd)
{
    std::atomic<int> runs{0};
    FunctionThread thread([&](FunctionThread* self) {
        ++runs;
        loopUntilCancelled(self);
    });

    ASSERT_TRUE(thread.createThread());
    // Refused while the first run is active, and the refusal leaves that run alone: it still
    // loops, and the body was entered once.
    EXPECT_FALSE(thread.createThread());
    EXPECT_TRUE(thread.looping());
    thread.destroyThread();
    EXPECT_EQ(runs.load(), 1);

    // The object can be used again after destroyThread; the stop request of the first run must be
    // cleared, or looping would be false here.
    ASSERT_TRUE(thread.createThread());
    EXPECT_TRUE(thread.looping());
    EXPECT_FALSE(thread.isThreadOver());
    thread.destroyThread();
    EXPECT_EQ(runs.load(), 2);
    EXPECT_TRUE(thread.isThreadOver());
}

TEST(Thread, DestroyWaitsForABodyThatIgnoresTheStopRequest)
{
    std::atomic<bool> finished{false};
    FunctionThread thread([&](FunctionThread*) {
        // The body does not look at looping, so only its own return can end the thread.
        Thread::sleep(300);
        finished = true;
    });
    ASSERT_TRUE(thread.createThread());
    thread.destroyThread();
    // True only if destroyThread waited for the full 300 ms body instead of returning after the
    // request.
    EXPECT_TRUE(finished.load());
    EXPECT_TRUE(thread.isThreadOver());
}

TEST(Thread, CancelOnlyAsksTheBodyToStop)
{
    // Declared before the thread, so it outlives the body that posts to it.
    Semaphore bodyDone(0);
    FunctionThread thread([&](FunctionThread* self) {
        loopUntilCancelled(self);
        bodyDone.post();
    });
    ASSERT_TRUE(thread.createThread());
    EXPECT_TRUE(thread.cancelThread());
    // The request shows at once, whether or not the body has noticed it.
    EXPECT_FALSE(thread.looping());
    // The post comes after the loop, so this returns once the body has seen the request, before
    // any call to destroyThread.
    EXPECT_EQ(bodyDone.pend(), 0);
    thread.destroyThread();
    EXPECT_TRUE(thread.isThreadOver());
}

TEST(Thread, TaskCountReturnsToBaselineAfterDestroy)
{
    const int baseline = waitUntilResting();
    ASSERT_EQ(baseline, gRestingTasks);
    std::vector<std::unique_ptr<FunctionThread>> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back(new FunctionThread(loopUntilCancelled));
        ASSERT_TRUE(threads.back()->createThread());
    }
    // No wait is needed for threads to appear, as createThread returns with the thread running.
    EXPECT_EQ(taskCount(), baseline + 4);

    for (auto& thread : threads) thread->destroyThread();
    // Leaving the kernel's list may lag behind destroyThread, so this count is waited for.
    EXPECT_EQ(waitTaskCount(baseline), baseline);

    // Restarted and destroyed again, with the objects deleted right away.
    for (auto& thread : threads) ASSERT_TRUE(thread->createThread());
    EXPECT_EQ(taskCount(), baseline + 4);
    // Deletes the running objects without an explicit stop; their destructors end the threads.
    threads.clear();
    EXPECT_EQ(waitTaskCount(baseline), baseline);
}

TEST(Thread, ManyThreadsWaitingToDestroyTheSameThread)
{
    FunctionThread thread(loopUntilCancelled);
    ASSERT_TRUE(thread.createThread());
    std::vector<std::unique_ptr<FunctionThread>> stoppers;
    for (int i = 0; i < 4; ++i) {
        // Four threads may be inside destroyThread on the same object at once, and each call must
        // return.
        stoppers.emplace_back(new FunctionThread([&](FunctionThread*) { thread.destroyThread(); }));
        ASSERT_TRUE(stoppers.back()->createThread());
    }
    // Waits for each stopper's body, so an unfinished destroyThread call would hang the test here.
    for (auto& stopper : stoppers) stopper->destroyThread();
    EXPECT_TRUE(thread.isThreadOver());
}

// Signalled by bodies that delete their own object, after the delete.
Semaphore gSelfDeleted(0);

TEST(Thread, BodyDestroysAndDeletesItsOwnObject)
{
    const int baseline = waitUntilResting();
    ASSERT_EQ(baseline, gRestingTasks);
    std::atomic<bool> destroyReturned{false};
    FunctionThread* thread = new FunctionThread([&](FunctionThread* self) {
        Thread::sleep(20);  // let createThread return first
        // Called on the thread it is meant to end, so it must return without waiting for itself.
        self->destroyThread();
        destroyReturned = true;
        // The destructor calls destroyThread again on this same thread, so a repeated call must
        // return too.
        delete self;
        // The delete destroyed the closure with its captures, so nothing captured may be used from
        // here on; the semaphore is global for that reason.
        gSelfDeleted.post();
    });
    ASSERT_TRUE(thread->createThread());
    ASSERT_EQ(gSelfDeleted.pend(), 0);
    EXPECT_TRUE(destroyReturned.load());
    // The exit bookkeeping found the state gone and the thread still ended.
    EXPECT_EQ(waitTaskCount(baseline), baseline);
}

TEST(Thread, ThreadExRunsTheCallbackWithItsThreadAndParameter)
{
    int param = 0;
    std::atomic<Thread*> seenThread{nullptr};
    std::atomic<void*> seenParam{nullptr};
    Semaphore ran(0);
    std::shared_ptr<Thread> thread = ThreadEx::creatThreadEx(
        "ex",
        [&](Thread* self, void* p) {
            seenThread = self;
            seenParam = p;
            // Posted after both values are stored, so the test reads them complete once pend
            // returns.
            ran.post();
            while (self->looping()) Thread::sleep(5);
        },
        &param);
    ASSERT_TRUE(thread);
    EXPECT_TRUE(thread->isThreadOver());  // not started by creatThreadEx
    EXPECT_EQ(thread->getThreadID(), kNoThreadId);

    ASSERT_TRUE(thread->createThread());
    ASSERT_EQ(ran.pend(), 0);
    // The callback receives the very object that creatThreadEx returned.
    EXPECT_EQ(seenThread.load(), thread.get());
    EXPECT_EQ(seenParam.load(), &param);
    thread->destroyThread();
    EXPECT_TRUE(thread->isThreadOver());
}

TEST(Thread, ThreadExBodyDropsTheLastReferenceToItsThread)
{
    const int baseline = waitUntilResting();
    ASSERT_EQ(baseline, gRestingTasks);
    // The body shares this holder with the test, so it can drop the reference to its own thread.
    // Resetting it also breaks the cycle of holder, thread and callback.
    auto holder = std::make_shared<std::shared_ptr<Thread>>();
    *holder = ThreadEx::creatThreadEx(
        "self-release",
        [holder](Thread* self, void*) {
            // The holder has the only owning reference, so the object must not go while
            // createThread is still working on it.
            Thread::sleep(20);
            self->destroyThread();
            holder->reset();  // deletes the thread object from its own thread
            gSelfDeleted.post();
        },
        nullptr);
    // Tells whether the object is gone without keeping it alive.
    std::weak_ptr<Thread> watch = *holder;
    ASSERT_TRUE((*holder)->createThread());
    ASSERT_EQ(gSelfDeleted.pend(), 0);
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(waitTaskCount(baseline), baseline);
}

TEST(Thread, EmptyThreadExCallbackRunsAndEnds)
{
    // With an empty callback the start still succeeds and the thread ends with nothing to run.
    std::shared_ptr<Thread> thread = ThreadEx::creatThreadEx("", ThreadEx::Proc(), nullptr);
    ASSERT_TRUE(thread->createThread());
    thread->destroyThread();
    EXPECT_TRUE(thread->isThreadOver());
}

TEST(Thread, SleepOfZeroOrLessOnlyYields)
{
    Thread::sleep(0);
    Thread::sleep(-5);
    auto start = std::chrono::steady_clock::now();
    Thread::sleep(20);
    // Only the lower bound is checked, as a loaded machine may wake the thread much later.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
}

}  // namespace
