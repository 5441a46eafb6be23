// ctest-labels: threaded
#include "Base/RecourceProc.h"

#include "Base/RecourceProcSeam.h"

#include "Eventually.h"
#include "StartProgram.h"

#include <gtest/gtest.h>
#include <fcntl.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <atomic>
#include <cstdlib>
#include <string>
#include <functional>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using Public::Base::IResource;
using Public::Base::RecourceProc;
namespace Seam = Public::Base::RecourceProcSeam;

namespace {

std::atomic<uint64_t> fakeNow(1000);
thread_local bool handingOver = false;
uint64_t fakeClock()
{
    return fakeNow.load();
}

// Counts its destruction and runs an optional action from its destructor.
class Tracked : public IResource {
public:
    explicit Tracked(std::atomic<int>& destroyed, std::function<void()> onDestroy = nullptr)
        : destroyed(destroyed), onDestroy(std::move(onDestroy))
    {
    }
    ~Tracked() override
    {
        if (onDestroy) onDestroy();
        ++destroyed;
    }

private:
    std::atomic<int>& destroyed;
    std::function<void()> onDestroy;
};

// The service's clock is ours for the test; its own timer keeps running but
// finds nothing due while the clock stands still.
class RecourceProcTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fakeNow = 1000;
        Seam::setClock(fakeClock);
        RecourceProc::instance();
    }
    void TearDown() override
    {
        // Whatever a failed test left waiting.
        fakeNow = fakeNow + 1000000000;
        Seam::runOnce();
        Seam::setClock(nullptr);
    }
};

}  // namespace

TEST_F(RecourceProcTest, DestroyedOnceTheDelayHasPassed)
{
    std::atomic<int> destroyed(0);
    RecourceProc::instance()->put(new Tracked(destroyed), 5000);
    fakeNow = 5999;
    Seam::runOnce();
    EXPECT_EQ(destroyed, 0);
    fakeNow = 6000;
    Seam::runOnce();
    EXPECT_EQ(destroyed, 1);
    Seam::runOnce();
    EXPECT_EQ(destroyed, 1);
}

TEST_F(RecourceProcTest, DelayZeroGoesAtTheNextPass)
{
    std::atomic<int> destroyed(0);
    RecourceProc::instance()->put(new Tracked(destroyed), 0);
    Seam::runOnce();
    EXPECT_EQ(destroyed, 1);
}

TEST_F(RecourceProcTest, SecondHandOverKeepsTheFirst)
{
    std::atomic<int> destroyed(0);
    Tracked* object = new Tracked(destroyed);
    RecourceProc::instance()->put(object, 5000);
    fakeNow = 3000;
    RecourceProc::instance()->put(object, 100);
    fakeNow = 3100;
    Seam::runOnce();
    EXPECT_EQ(destroyed, 0);
    // Also not sooner by a longer second delay: the first time counts.
    RecourceProc::instance()->put(object, 100000);
    fakeNow = 6000;
    Seam::runOnce();
    EXPECT_EQ(destroyed, 1);
}

TEST_F(RecourceProcTest, ClockWrapStillCountsTheDelay)
{
    std::atomic<int> destroyed(0);
    fakeNow = UINT64_MAX - 500;
    RecourceProc::instance()->put(new Tracked(destroyed), 1000);
    fakeNow = 400;  // 901 ms later
    Seam::runOnce();
    EXPECT_EQ(destroyed, 0);
    fakeNow = 499;  // 1000 ms later
    Seam::runOnce();
    EXPECT_EQ(destroyed, 1);
}

TEST_F(RecourceProcTest, DestructorMayHandOverMore)
{
    std::atomic<int> destroyed(0);
    RecourceProc::instance()->put(
        new Tracked(destroyed, [&] { RecourceProc::instance()->put(new Tracked(destroyed), 0); }), 0);
    Seam::runOnce();
    EXPECT_EQ(destroyed, 1);
    Seam::runOnce();
    EXPECT_EQ(destroyed, 2);
}

TEST_F(RecourceProcTest, NullIsIgnored)
{
    RecourceProc::instance()->put(nullptr, 0);
    Seam::runOnce();
}

// The service's own timer: objects go on one of its threads, every one
// exactly once, while many threads hand over at once.
TEST_F(RecourceProcTest, TimerDestroysWhatManyThreadsHandOver)
{
    std::atomic<int> destroyed(0);
    std::atomic<int> onCaller(0);
    const int threads = 8, each = 500;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            handingOver = true;
            for (int i = 0; i < each; ++i) {
                RecourceProc::instance()->put(new Tracked(destroyed,
                                                          [&onCaller] {
                                                              if (handingOver) ++onCaller;
                                                          }),
                                              0);
            }
        });
    }
    for (auto& worker : workers) worker.join();
    // The timer passes once a second.
    EXPECT_TRUE(TestSupport::eventually([&] { return destroyed >= threads * each; }, TestSupport::kHangMs, 10));
    EXPECT_EQ(destroyed, threads * each);
    EXPECT_EQ(onCaller, 0);
}

// At the end of the process the objects still waiting are not destroyed.
// Checked in a fresh run of this program (a forked copy would lack the
// timer service's threads), which hands one object over and ends.
TEST(RecourceProcExit, WaitingObjectsSurviveTheServiceEnd)
{
    const char* childFd = getenv("QK_RECOURCE_EXIT_FD");
    if (childFd != nullptr) {
        // The fresh run: the destructor would write to the parent's pipe.
        static std::atomic<int> destroyed(0);
        int out = atoi(childFd);
        Tracked* object = new Tracked(destroyed, [out] {
            ssize_t ignored = write(out, "x", 1);
            (void)ignored;
        });
#if defined(__SANITIZE_ADDRESS__)
        // Left undestroyed on purpose.
        __lsan_ignore_object(object);
#endif
        RecourceProc::instance()->put(object, 3600000);
        return;
    }

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The write end goes to the child; the read end stays ours.
    ASSERT_EQ(fcntl(fds[0], F_SETFD, FD_CLOEXEC), 0);
    TestSupport::SpawnOptions options;
    options.searchPath = false;
    options.extraEnv = {"QK_RECOURCE_EXIT_FD=" + std::to_string(fds[1])};
    const pid_t pid =
        TestSupport::spawnProgram({"/proc/self/exe", "--gtest_filter=RecourceProcExit.*"}, options);
    ASSERT_GT(pid, 0);
    close(fds[1]);
    char c;
    EXPECT_EQ(read(fds[0], &c, 1), 0) << "a waiting object was destroyed at the end";
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}
