// ctest-labels: threaded
// A server stopped from inside a callback of one of its WebSocket
// connections while a sweep pass is under way: a message's callback holds
// the connection's receive side, which the pass reaches after the stop began
// to wait for it. The stop returns and ends the connection. The timers run
// on a held clock, so that each round meets a pass at once.
// QK_STOP_SWEEP_ROUNDS sets the rounds.
#include "WebSocketSessionKit.h"

#include "LogCapture.h"
#include "RoundCount.h"
#include "TimerHold.h"
#include "Watchdog.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

using namespace Public::Network;
using namespace WebSocketSessionKit;
using ServerTestKit::RawClient;
using ServerTestKit::Server;
using TestSupport::eventually;

namespace {

int owner;

// Returns once a sweep pass of server has begun after the call (false: none
// in 60 s); the held clock is moved on while no pass is under way.
bool awaitSweepPass(const HTTPServer& server, TestSupport::TimerHold& hold)
{
    const uint64_t begun = HTTPServerSeam::sweepPassesBegun(server);
    return eventually(
        [&] {
            const uint64_t now = HTTPServerSeam::sweepPassesBegun(server);
            if (now > begun) return true;
            if (now == HTTPServerSeam::sweepPasses(server)) hold.advance(1000);
            return false;
        },
        60000);
}

// Where the server is stopped from.
enum class StopFrom { Message, Listener };

struct StopCase {
    const char* name;
    StopFrom from;
};

const StopCase stopCases[] = {
    // The message's callback runs inside the receive side.
    {"FromAMessage", StopFrom::Message},
    // The listener is called with the receive side free.
    {"FromTheListener", StopFrom::Listener},
};

class HTTPServerStopDuringSweep : public ::testing::TestWithParam<StopCase> {};

}  // namespace

TEST_P(HTTPServerStopDuringSweep, StopReturnsAndEndsTheConnection)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    const StopCase row = GetParam();
    const int rounds = TestSupport::roundCount("QK_STOP_SWEEP_ROUNDS", 20);
    TestSupport::TimerHold hold;
    TestSupport::RoundWatchdog watchdog(std::chrono::seconds(120));
    for (int round = 0; round < rounds && !HasFailure(); ++round) {
        watchdog.roundBegins(std::string(row.name) + " round " + std::to_string(round));
        TestSupport::LogCapture log;
        Kept kept;
        std::atomic<int> returned{0};
        std::atomic<bool> met{true};
        {
            Server s;
            std::weak_ptr<HTTPServer> weakServer = s.server;
            auto stopDuringSweep = [&]() {
                std::shared_ptr<HTTPServer> server = weakServer.lock();
                if (!server) return;
                if (!awaitSweepPass(*server, hold)) met = false;
                server->stop();
                ++returned;
            };
            s.server->httpListen(&owner, "/stop", WebSocketListenCallback([&](const std::shared_ptr<WebSocketSession>& session) {
                                     kept.keep(session);
                                     if (row.from == StopFrom::Listener) {
                                         stopDuringSweep();
                                         return;
                                     }
                                     session->start(WebSocketSession::RecvDataCallback(
                                                        [&](WebSocketSession*, WebSocketDataType, const SharedBuffer&) {
                                                            stopDuringSweep();
                                                        }),
                                                    WebSocketSession::DisconnectCallback());
                                 }));
            std::unique_ptr<RawClient> client;
            if (row.from == StopFrom::Message) {
                client = upgraded(s.port, "/stop");
                ASSERT_TRUE(client->send(clientFrame(WebSocketDataType_Text, "stop")));
            } else {
                client.reset(new RawClient(s.port));
                ASSERT_TRUE(client->send(upgradeRequest("/stop")));
            }
            EXPECT_TRUE(eventually([&] { return returned.load() == 1; }, 60000)) << "round " << round;
            EXPECT_TRUE(met.load()) << "round " << round << ": no sweep pass began in 60 s";
            // The stop ended the connection.
            client->receive(TestSupport::kHangMs);
            EXPECT_TRUE(client->closed()) << "round " << round;
        }
        EXPECT_FALSE(log.contains("listener calls still running")) << "round " << round;
    }
}

INSTANTIATE_TEST_SUITE_P(Callbacks, HTTPServerStopDuringSweep, ::testing::ValuesIn(stopCases),
                         [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });
