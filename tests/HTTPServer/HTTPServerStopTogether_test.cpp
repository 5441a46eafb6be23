// ctest-labels: threaded
// ctest-timeout: 900
// Two listener calls that stop their server at the same moment: neither
// waits for the other until the server gives up on it (a warning names the
// calls still running), both return, and every connection ends.
// QK_STOP_TOGETHER_ROUNDS sets the rounds.
#include "ServerTestKit.h"

#include "LogCapture.h"
#include "RoundCount.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

using namespace Public::Network;
using ServerTestKit::RawClient;
using ServerTestKit::Server;
using TestSupport::eventually;

namespace {

int owner;

// The listener calls meet here, so that both are under way before either
// stops the server.
class Meeting {
public:
    // False when the others did not come (calls on one thread, one after
    // the other).
    bool meet(int count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        ++arrived;
        changed.notify_all();
        return changed.wait_for(lock, std::chrono::seconds(60), [&]() { return arrived >= count; });
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    int arrived = 0;
};

}  // namespace

TEST(HTTPServerStopTogether, TwoListenersStoppingTheirServerBothReturn)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    const int rounds = TestSupport::roundCount("QK_STOP_TOGETHER_ROUNDS", 20);
    for (int round = 0; round < rounds && !HasFailure(); ++round) {
        TestSupport::LogCapture log;
        Meeting meeting;
        std::atomic<int> returned{0};
        std::atomic<bool> metTogether{true};
        {
            // Three loop threads: the two connections, accepted one after
            // the other, are served on two of them.
            Server s("", 3);
            std::weak_ptr<HTTPServer> weakServer = s.server;
            s.server->httpListen(&owner, "/stop", "GET",
                                 HTTPListenCallback([&](const std::shared_ptr<HTTPServerSession>&) {
                                     if (!meeting.meet(2)) metTogether = false;
                                     {
                                         std::shared_ptr<HTTPServer> server = weakServer.lock();
                                         if (server) server->stop();
                                     }
                                     ++returned;
                                 }),
                                 HTTPCacheType_Mem);
            RawClient first(s.port), second(s.port);
            ASSERT_TRUE(first.send("GET /stop HTTP/1.1\r\nHost: x\r\n\r\n"));
            ASSERT_TRUE(second.send("GET /stop HTTP/1.1\r\nHost: x\r\n\r\n"));
            EXPECT_TRUE(eventually([&]() { return returned.load() == 2; }, 60000)) << "round " << round;
            // The stop ended both connections.
            first.receive(TestSupport::kHangMs);
            second.receive(TestSupport::kHangMs);
            EXPECT_TRUE(first.closed()) << "round " << round;
            EXPECT_TRUE(second.closed()) << "round " << round;
        }
        ASSERT_TRUE(metTogether.load()) << "the listener calls ran on one thread";
        EXPECT_FALSE(log.contains("listener calls still running")) << "round " << round;
    }
}
