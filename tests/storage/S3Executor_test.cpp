// ctest-labels: threaded
// ctest-link: taliverde_s3client
//
// The S3 client's worker threads: queued work is answered (run, or
// cancelled) exactly once, and workers of an executor released from one of
// its own tasks are still joined, not left running.

#include "s3/S3Executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace {

struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;

    void release()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            open = true;
        }
        changed.notify_all();
    }
    void wait()
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this]() { return open; });
    }
};

}  // namespace

TEST(S3Executor, ShutdownFromOutsideRunsStartedWorkAndCancelsTheRest)
{
    std::atomic<int> ran{0}, cancelled{0};
    Gate started, proceed;
    auto executor = std::make_unique<S3Executor>(1);
    executor->post([&](bool wasCancelled) {
        started.release();
        proceed.wait();
        (wasCancelled ? cancelled : ran)++;
    });
    for (int i = 0; i < 5; ++i) executor->post([&](bool wasCancelled) { (wasCancelled ? cancelled : ran)++; });
    started.wait();
    std::thread opener([&]() {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        proceed.release();
    });
    executor->shutdown();  // joins: everything is answered when it returns
    opener.join();
    EXPECT_EQ(ran.load(), 1);
    EXPECT_EQ(cancelled.load(), 5);

    bool lateCancelled = false;
    executor->post([&](bool wasCancelled) { lateCancelled = wasCancelled; });
    EXPECT_TRUE(lateCancelled) << "work posted after shutdown is answered at once, cancelled";
}

TEST(S3Executor, ReleasedFromItsOwnTaskItsWorkersAreStillJoined)
{
    for (int round = 0; round < 20; ++round) {
        std::shared_ptr<S3Executor> executor = std::make_shared<S3Executor>(3);
        std::atomic<int> answered{0};
        std::atomic<bool> releasingTaskEnded{false};
        Gate othersRunning;
        std::atomic<int> runningOthers{0};
        for (int i = 0; i < 2; ++i) {
            executor->post([&](bool) {
                if (++runningOthers == 2) othersRunning.release();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                answered++;
            });
        }
        othersRunning.wait();
        std::atomic<bool> handedOver{false};
        S3Executor* raw = executor.get();
        // The last reference goes inside one of its own tasks, as when a
        // client is released from its own callback.
        std::shared_ptr<S3Executor>* holder = new std::shared_ptr<S3Executor>(std::move(executor));
        raw->post([&, holder](bool) {
            delete holder;  // shutdown() on a worker: cannot join here
            handedOver = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            answered++;
            releasingTaskEnded = true;
        });
        while (!handedOver) std::this_thread::yield();
        // Returns once the workers, this task's own included, have ended.
        S3Executor::joinReleasedWorkers();
        EXPECT_TRUE(releasingTaskEnded.load()) << "round " << round;
        EXPECT_EQ(answered.load(), 3) << "round " << round;
    }
}
