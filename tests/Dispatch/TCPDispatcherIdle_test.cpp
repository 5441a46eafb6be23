// ctest-labels: slow
// ctest-timeout: 180
#include "DispatchTestKit.h"
#include "LibraryStopwatch.h"

#include <chrono>

using namespace DispatchTestKit;

// On the real clock: a client that says nothing is closed by the first
// sweep after about 30 s; one that spoke a second later is still open.
TEST(TCPDispatcherIdle, SilentClientGoesAfterThirtySeconds)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    std::shared_ptr<IOWorker> worker = makeWorker(2);
    std::shared_ptr<TCPDispatcher> dispatcher = std::make_shared<TCPDispatcher>(worker);
    const uint16_t port = TestSupport::freeLoopbackPort();
    ASSERT_EQ(dispatcher->start(port, "", "").errorCode(), 0);
    const TestSupport::LibraryStopwatch stopwatch;
    Fd silent(rawConnect(port));
    ASSERT_GE(silent, 0);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    Fd talking(rawConnect(port));
    ASSERT_TRUE(sendAll(talking, "hello"));
    EXPECT_TRUE(closedByPeer(silent, TestSupport::kHangMs));
    EXPECT_GE(stopwatch.elapsedMs(), 29999u);
    EXPECT_FALSE(closedByPeer(talking, 100));
    dispatcher->stop();
}
