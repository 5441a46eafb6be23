// ctest-labels: threaded
// ctest-timeout: 900
// No callback of a WebSocket client starts once its disconnect() or
// destructor has returned: not the rest of a burst of messages in hand; a
// callback running on another thread is waited for, and a client may be
// ended from inside its data callback, also while a send callback runs
// elsewhere, and from inside its send callbacks. The server is a raw python peer that sends its frames behind the
// 101 in one write. QK_DISCONNECT_ROUNDS sets the rounds of the
// random-moment case (tools/disconnect-rounds.sh runs tens of thousands).
#include "Socket/WebSocketClient.h"
#include "Socket/WebSocketProtocol.h"

#include "Eventually.h"
#include "EndsAtRandomMoments.h"
#include "Gate.h"
#include "LateCallbackProbe.h"
#include "SocketPeers.h"
#include "TestSupport.h"
#include "Watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <thread>

using namespace Public::Network;
using Public::Base::SharedBuffer;
using Public::Base::URL;
using TestSupport::eventually;
using TestSupport::Gate;

namespace {

using TestSupport::End;
using TestSupport::endAndMark;

// The callbacks of one client, and the messages delivered.
struct Probe : TestSupport::LateCallbackProbe {
    std::atomic<int> messages{0};

    static WebSocketClient::RecvHeaderCallback header(const std::shared_ptr<Probe>& probe)
    {
        return WebSocketClient::RecvHeaderCallback(
            [probe](const std::shared_ptr<WebSocketClient>&, const std::shared_ptr<HTTPHeader>&) { probe->visit(); });
    }
    static WebSocketClient::RecvDataCallback data(const std::shared_ptr<Probe>& probe)
    {
        return WebSocketClient::RecvDataCallback(
            [probe](const std::shared_ptr<WebSocketClient>&, WebSocketDataType, const SharedBuffer&) {
                probe->enter();
                ++probe->messages;
                probe->leave();
            });
    }
    static WebSocketClient::DisconnectCallback lost(const std::shared_ptr<Probe>& probe)
    {
        return WebSocketClient::DisconnectCallback([probe](const std::shared_ptr<WebSocketClient>&) { probe->visit(); });
    }
};

// count text messages "m" as one run of frames, as a server sends them.
std::string burstOf(int count)
{
    WebSocketProtocol server(false);
    std::string frame = server.buildProtocol(WebSocketDataType_Text, SharedBuffer("m")).toStdString();
    std::string all;
    for (int i = 0; i < count; ++i) all += frame;
    return all;
}

// A raw peer of ws_peer.py: a valid 101, then frames in one write; one
// connection at a time, each until the client closes it.
struct BurstPeer {
    TestSupport::TempDir dir;
    uint16_t port = TestSupport::freeLoopbackPort();
    std::unique_ptr<TestSupport::PeerProcess> process;

    explicit BurstPeer(const std::string& frames)
    {
        process.reset(new TestSupport::PeerProcess({TestSupport::systemPython(),
                                                    std::string(QK_SOURCE_DIR) + "/tests/support/ws_peer.py",
                                                    "frames:" + TestSupport::hexOf(frames), std::to_string(port),
                                                    dir.file("out")}));
        EXPECT_TRUE(TestSupport::waitForTcpListen(port));
    }
    URL url() const { return URL("ws://127.0.0.1:" + std::to_string(port) + "/burst"); }
};

class DisconnectTest : public ::testing::Test {
protected:
    void SetUp() override { worker = std::make_shared<IOWorker>("wsclient-end", IOWorker::ThreadNum(4)); }

    std::shared_ptr<WebSocketClient> connect(const BurstPeer& peer, const std::shared_ptr<Probe>& probe,
                                             const WebSocketClient::RecvDataCallback& data)
    {
        std::shared_ptr<WebSocketClient> client = std::make_shared<WebSocketClient>(worker, "");
        EXPECT_TRUE(client->connect(peer.url(), 10000, Probe::header(probe), data, Probe::lost(probe)));
        return client;
    }

    std::shared_ptr<IOWorker> worker;
};

// The data callback ends the client at the burst's first message (at once:
// no wait for itself); none of the messages in hand after it is delivered.
TEST_F(DisconnectTest, RestOfABurstInHandIsNotDeliveredAfterTheCallbackDisconnects)
{
    BurstPeer peer(burstOf(2000));
    int late = 0;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::shared_ptr<Probe> probe = std::make_shared<Probe>();
        std::shared_ptr<std::weak_ptr<WebSocketClient>> self = std::make_shared<std::weak_ptr<WebSocketClient>>();
        std::shared_ptr<std::atomic<bool>> returned = std::make_shared<std::atomic<bool>>(false);
        WebSocketClient::RecvDataCallback endAtFirst(
            [probe, self, returned](const std::shared_ptr<WebSocketClient>& client, WebSocketDataType, const SharedBuffer&) {
                probe->enter();
                if (++probe->messages == 1) {
                    client->disconnect();
                    probe->ended = true;
                    *returned = true;
                }
                probe->leave();
            });
        std::shared_ptr<WebSocketClient> client = connect(peer, probe, endAtFirst);
        ASSERT_TRUE(eventually([&] { return returned->load(); }));
        // The pass that delivered the first message has offered the rest by
        // the time the engine has let go of the client.
        std::weak_ptr<WebSocketClient> weak = client;
        client.reset();
        ASSERT_TRUE(eventually([&] { return weak.expired(); }));
        late += probe->late.load();
    }
    EXPECT_EQ(late, 0) << "messages delivered after disconnect returned";
}

// disconnect() from another thread while the data callback runs returns
// only after that callback has.
TEST_F(DisconnectTest, DisconnectWaitsForTheCallbackRunningElsewhere)
{
    BurstPeer peer(burstOf(3));
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::shared_ptr<Probe> probe = std::make_shared<Probe>();
        WebSocketClient::RecvDataCallback slow(
            [probe](const std::shared_ptr<WebSocketClient>&, WebSocketDataType, const SharedBuffer&) {
                probe->enter();
                // Held until the end returns, or a while: a disconnect that
                // does not wait returns meanwhile.
                eventually([&] { return probe->ended.load(); }, 300);
                probe->leave();
            });
        std::shared_ptr<WebSocketClient> client = connect(peer, probe, slow);
        ASSERT_TRUE(eventually([&] { return probe->inside.load() == 1; }));
        endAndMark(client, End::Disconnect, *probe);
        EXPECT_EQ(probe->late.load(), 0);
    }
}

// The data callback (a worker thread) ends the client while a send
// callback runs in the send pump on another worker thread, which holds the
// engine's send lock that the ending takes too: the end returns, after the
// send callback has.
TEST_F(DisconnectTest, EndInsideTheDataCallbackWhileASendCallbackRunsElsewhere)
{
    BurstPeer peer(burstOf(1));
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        struct Both {
            std::atomic<int> inside{0};
            std::atomic<bool> sendInside{false};
            std::atomic<bool> returned{false};
            std::atomic<bool> sendDoneBeforeReturn{false};
            Gate go;
        };
        std::shared_ptr<Both> both = std::make_shared<Both>();
        TestSupport::OpenOnExit openGo{both->go};
        std::shared_ptr<Probe> probe = std::make_shared<Probe>();
        std::shared_ptr<WebSocketClient> client = connect(
            peer, probe,
            WebSocketClient::RecvDataCallback(
                [both](const std::shared_ptr<WebSocketClient>& self, WebSocketDataType, const SharedBuffer&) {
                    ++both->inside;
                    both->go.wait();
                    self->disconnect();
                    both->sendDoneBeforeReturn = !both->sendInside.load();
                    both->returned = true;
                }));
        ASSERT_TRUE(eventually([&] { return both->inside.load() == 1; }));
        ASSERT_TRUE(client->send(WebSocketDataType_Text, SharedBuffer("s"),
                                 WebSocketClient::SendCallback([both](const std::shared_ptr<WebSocketClient>&) {
                                     both->sendInside = true;
                                     ++both->inside;
                                     both->go.wait();
                                     // A while, for an end that would not wait to return meanwhile.
                                     eventually([&] { return both->returned.load(); }, 200);
                                     both->sendInside = false;
                                 })));
        ASSERT_TRUE(eventually([&] { return both->inside.load() == 2; }));
        both->go.release();
        TestSupport::endsOrFail([&] { return both->returned.load(); }, "the end inside the data callback does not return");
        EXPECT_TRUE(both->sendDoneBeforeReturn.load());
    }
}

// disconnect() inside a send callback, which runs in the send pump of the
// client's connection: of the client itself, and in a ring of two clients
// whose send callbacks, both under way, each end the other and then their
// own. Every end returns.
TEST_F(DisconnectTest, EndInsideSendCallbacksReturns)
{
    BurstPeer peers[2] = {BurstPeer(""), BurstPeer("")};
    const int rounds = TestSupport::disconnectRounds(5);
    for (int clients : {1, 2}) {
        for (int round = 0; round < rounds; ++round) {
            SCOPED_TRACE(std::to_string(clients) + " clients, round " + std::to_string(round));
            struct Shared {
                std::atomic<int> headers{0};
                std::atomic<int> inside{0};
                std::atomic<int> returned{0};
                std::weak_ptr<WebSocketClient> client[2];
            };
            std::shared_ptr<Shared> shared = std::make_shared<Shared>();
            std::shared_ptr<WebSocketClient> held[2];
            for (int i = 0; i < clients; ++i) {
                held[i] = std::make_shared<WebSocketClient>(worker, "");
                shared->client[i] = held[i];
                ASSERT_TRUE(held[i]->connect(
                    peers[i].url(), 10000,
                    WebSocketClient::RecvHeaderCallback(
                        [shared](const std::shared_ptr<WebSocketClient>&, const std::shared_ptr<HTTPHeader>&) { ++shared->headers; }),
                    WebSocketClient::RecvDataCallback(), WebSocketClient::DisconnectCallback()));
            }
            ASSERT_TRUE(eventually([&] { return shared->headers.load() == clients; }));
            for (int i = 0; i < clients; ++i) {
                const int other = (i + 1) % clients;
                ASSERT_TRUE(held[i]->send(
                    WebSocketDataType_Text, SharedBuffer("s"),
                    WebSocketClient::SendCallback([shared, clients, other](const std::shared_ptr<WebSocketClient>& self) {
                        ++shared->inside;
                        // Both pumps under way, so that each end meets the other's.
                        eventually([&] { return shared->inside.load() == clients; }, 60000);
                        std::shared_ptr<WebSocketClient> peer = shared->client[other].lock();
                        if (peer) peer->disconnect();
                        self->disconnect();
                        ++shared->returned;
                    })));
            }
            TestSupport::endsOrFail([&] { return shared->returned.load() == clients; },
                                    "an end inside a send callback does not return");
        }
    }
}

// Each client ended a random moment after its connection came up: before,
// during and after the delivery of a burst of messages.
TEST_F(DisconnectTest, EndedAtRandomMomentsNoCallbackAfterTheEnd)
{
    BurstPeer peer(burstOf(1500));
    const int rounds = TestSupport::disconnectRounds(1000, 300);
    using RandomEnds = TestSupport::EndsAtRandomMoments<WebSocketClient, Probe>;
    RandomEnds ends(3000, 16);
    ends.run(
        rounds,
        [&](int, RandomEnds::Round& started) {
            started.probe = std::make_shared<Probe>();
            started.object = connect(peer, started.probe, Probe::data(started.probe));
        },
        [](const Probe& probe) { return probe.messages.load() > 0; });
    ends.releaseEnded();
    ends.readRest();
    std::cout << rounds << " rounds, " << ends.late << " late callbacks in " << ends.lateRounds << " rounds, "
              << ends.calledBeforeEnd << " rounds with messages before the end" << std::endl;
    RecordProperty("rounds", rounds);
    RecordProperty("late", ends.late);
    EXPECT_EQ(ends.late, 0);
}

}  // namespace
