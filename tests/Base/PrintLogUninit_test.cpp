// ctest-labels: threaded
// Shutting the console log down is permanent, so this runs in its own process.
#include "Base/PrintLog.h"
#include "Base/Thread.h"

#include "ThreadProbe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <string>
#include <thread>

using namespace Public::Base;
using TestSupport::StdStreamCapture;
using TestSupport::taskCount;
using TestSupport::waitTaskCount;

namespace {

const int gRestingTasks = TestSupport::restingTaskCount();

// Kernel state letter of one of our threads ('S' while it sleeps).
char taskState(uint32_t tid)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

TEST(PrintLogUninit, ShutdownIsPermanent)
{
    const int baseline = gRestingTasks;

    // Created on first use, once.
    printLogInit();
    EXPECT_EQ(taskCount(), baseline + 1);
    printLogInit();
    printer(LOG_Level_INFO, "a.cpp", "f", 1, "warm up", {});
    EXPECT_EQ(taskCount(), baseline + 1);

    // The console thread is held in a hook while two more entries wait.
    struct Gate {
        std::promise<void> blocked;
        std::promise<void> open;
        std::shared_future<void> opened{open.get_future().share()};
        std::atomic<int> calls{0};
    };
    auto gate = std::make_shared<Gate>();
    int key = 0;
    setlogprinter(&key, [gate](const std::shared_ptr<LogPrintInfo>& info) {
        ++gate->calls;
        if (info->message == "block") {
            gate->blocked.set_value();
            gate->opened.wait();
        }
    });

    StdStreamCapture capture(stdout);
    printer(LOG_Level_INFO, "a.cpp", "f", 1, "block", {});
    gate->blocked.get_future().wait();
    const int callsBefore = gate->calls;
    printer(LOG_Level_INFO, "a.cpp", "f", 2, "queued one", {});
    printer(LOG_Level_INFO, "a.cpp", "f", 3, "queued two", {});

    // Shut down from another thread; it waits for the console thread, which
    // is let go once the shutdown is under way.
    std::atomic<uint32_t> stopperId{0};
    std::thread stopper([&] {
        stopperId = Thread::getCurrentThreadID();
        printLogUninit();
    });
    while (stopperId == 0) std::this_thread::yield();
    EXPECT_TRUE(TestSupport::eventually([&] { return taskState(stopperId) == 'S'; }, TestSupport::kHangMs, 1));
    Thread::sleep(50);
    gate->open.set_value();
    stopper.join();
    const std::string output = capture.finish();

    EXPECT_EQ(waitTaskCount(baseline), baseline);
    // Queued entries were dropped, neither printed nor handed to the hook.
    EXPECT_EQ(gate->calls.load(), callsBefore);
    EXPECT_NE(output.find("INFO - block  [a.cpp:1]"), std::string::npos);
    EXPECT_EQ(output.find("queued"), std::string::npos);

    // Nothing starts it again.
    StdStreamCapture after(stdout);
    printLogInit();
    setlogprinter(&key, [gate](const std::shared_ptr<LogPrintInfo>&) { ++gate->calls; });
    setprintloglevel(LOG_Level_DEBUG);
    printer(LOG_Level_FATAL, "a.cpp", "f", 4, "after shutdown", {});
    logerror("after shutdown %d", 2);
    cleanlogprinter(&key);
    EXPECT_EQ(taskCount(), baseline);
    Thread::sleep(100);
    EXPECT_EQ(after.finish(), "");
    EXPECT_EQ(gate->calls.load(), callsBefore);
    EXPECT_EQ(taskCount(), baseline);

    printLogUninit();  // a second shutdown is harmless
}

}  // namespace
