// ctest-labels: threaded
// ctest-timeout: 900
// Stopping a server-side WebSocket session while its callbacks are due: a
// stop inside a send callback (which the engine's send pump calls) returns,
// also in a ring of two sessions stopping each other; stop waits for a
// receive callback running on another thread, and no receive callback
// starts once it has returned. QK_DISCONNECT_ROUNDS sets the rounds of the
// random-moment case (tools/disconnect-rounds.sh runs many more) and of the
// stops inside send callbacks.
#include "../HTTPServer/WebSocketSessionKit.h"

#include "BusyWait.h"
#include "LateCallbackProbe.h"
#include "Watchdog.h"

#include <cstdlib>
#include <deque>
#include <iostream>
#include <random>

using namespace Public::Network;
using namespace WebSocketSessionKit;
using Public::Base::SharedBuffer;
using ServerTestKit::RawClient;
using ServerTestKit::Server;
using TestSupport::eventually;

namespace {

int owner;

// A server whose listener starts each session with the callbacks the test
// gives and hands it over.
struct SessionServer {
    Server server{"", 4};
    std::mutex mutex;
    std::deque<std::shared_ptr<WebSocketSession>> given;
    WebSocketSession::RecvDataCallback receive;

    SessionServer()
    {
        server.server->httpListen(&owner, "/s", WebSocketListenCallback([this](const std::shared_ptr<WebSocketSession>& session) {
                                      WebSocketSession::RecvDataCallback onMessage;
                                      {
                                          std::lock_guard<std::mutex> guard(mutex);
                                          onMessage = receive;
                                      }
                                      session->start(onMessage, WebSocketSession::DisconnectCallback());
                                      std::lock_guard<std::mutex> guard(mutex);
                                      given.push_back(session);
                                  }));
    }
    // An upgraded raw client and its started session.
    std::shared_ptr<WebSocketSession> open(std::unique_ptr<RawClient>& client,
                                           const WebSocketSession::RecvDataCallback& onMessage = WebSocketSession::RecvDataCallback())
    {
        {
            std::lock_guard<std::mutex> guard(mutex);
            receive = onMessage;
        }
        client = upgraded(server.port, "/s");
        std::shared_ptr<WebSocketSession> session;
        EXPECT_TRUE(eventually([&] {
            std::lock_guard<std::mutex> guard(mutex);
            if (given.empty()) return false;
            session = given.front();
            given.pop_front();
            return true;
        }));
        return session;
    }
};

// stop(false) inside a send callback, which runs in the send pump of the
// session's connection: of the session itself, and in a ring of two
// sessions whose send callbacks, both under way, each stop the other and
// then their own.
TEST(WebSocketSessionStop, StopInsideSendCallbacksReturns)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    SessionServer s;
    const int rounds = TestSupport::disconnectRounds(5);
    for (int sessions : {1, 2}) {
        for (int round = 0; round < rounds; ++round) {
            SCOPED_TRACE(std::to_string(sessions) + " sessions, round " + std::to_string(round));
            struct Shared {
                std::atomic<int> inside{0};
                std::atomic<int> returned{0};
                std::weak_ptr<WebSocketSession> session[2];
            };
            std::shared_ptr<Shared> shared = std::make_shared<Shared>();
            std::unique_ptr<RawClient> clients[2];
            std::shared_ptr<WebSocketSession> held[2];
            for (int i = 0; i < sessions; ++i) {
                held[i] = s.open(clients[i]);
                ASSERT_TRUE(held[i]);
                shared->session[i] = held[i];
            }
            for (int i = 0; i < sessions; ++i) {
                const int other = (i + 1) % sessions;
                ASSERT_TRUE(held[i]->send(
                    WebSocketDataType_Text, SharedBuffer("s"),
                    WebSocketSession::SendedCallback([shared, sessions, other](const std::shared_ptr<WebSocketSession>& self) {
                        ++shared->inside;
                        // Both pumps under way, so that each stop meets the other's.
                        eventually([&] { return shared->inside.load() == sessions; }, 60000);
                        std::shared_ptr<WebSocketSession> peer = shared->session[other].lock();
                        if (peer) peer->stop(false);
                        self->stop(false);
                        ++shared->returned;
                    })));
            }
            TestSupport::endsOrFail([&] { return shared->returned.load() == sessions; }, "a stop inside a send callback does not return");
            for (int i = 0; i < sessions; ++i) {
                clients[i]->receive(60000);
                EXPECT_TRUE(clients[i]->closed());
            }
        }
    }
}

// The receive callback, one message on a worker thread; the end comes from
// the test's thread while it runs.
struct Probe : TestSupport::LateCallbackProbe {
    static WebSocketSession::RecvDataCallback counting(const std::shared_ptr<Probe>& probe)
    {
        return WebSocketSession::RecvDataCallback(
            [probe](WebSocketSession*, WebSocketDataType, const SharedBuffer&) { probe->visit(); });
    }
};

// How a session is ended.
enum class SessionEnd { StopWithClose, StopNow, Destroy };
const SessionEnd SessionEnds[] = {SessionEnd::StopWithClose, SessionEnd::StopNow, SessionEnd::Destroy};
const char* nameOf(SessionEnd end)
{
    return end == SessionEnd::StopWithClose ? "stop(true)" : end == SessionEnd::StopNow ? "stop(false)" : "destroy";
}

// Ends session as told and marks the probe; a stopped session is kept in
// stopped, so that a late callback would still find it alive.
void endAndMark(std::shared_ptr<WebSocketSession>& session, SessionEnd how, Probe& probe,
                std::deque<std::shared_ptr<WebSocketSession>>& stopped)
{
    if (how == SessionEnd::Destroy) {
        std::weak_ptr<WebSocketSession> weak = session;
        session.reset();
        if (!weak.expired()) return;
    } else {
        session->stop(how == SessionEnd::StopWithClose);
        stopped.push_back(session);
        session.reset();
    }
    probe.ended = true;
    EXPECT_EQ(probe.inside.load(), 0) << "a receive callback still runs after " << nameOf(how);
}

// count client text messages "m" in one write.
std::string burstOf(int count)
{
    std::string all;
    for (int i = 0; i < count; ++i) all += clientFrame(WebSocketDataType_Text, "m");
    return all;
}

// stop() from another thread while the receive callback runs returns only
// after that callback has.
TEST(WebSocketSessionStop, StopWaitsForTheReceiveCallbackRunningElsewhere)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    SessionServer s;
    for (SessionEnd how : {SessionEnd::StopWithClose, SessionEnd::StopNow}) {
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(std::string(nameOf(how)) + ", round " + std::to_string(round));
            std::shared_ptr<Probe> probe = std::make_shared<Probe>();
            std::unique_ptr<RawClient> client;
            std::shared_ptr<WebSocketSession> session =
                s.open(client, WebSocketSession::RecvDataCallback([probe](WebSocketSession*, WebSocketDataType, const SharedBuffer&) {
                           probe->enter();
                           // Held until the end returns, or a while: a stop
                           // that does not wait returns meanwhile.
                           eventually([&] { return probe->ended.load(); }, 1000);
                           probe->leave();
                       }));
            ASSERT_TRUE(session);
            ASSERT_TRUE(client->send(burstOf(3)));
            ASSERT_TRUE(eventually([&] { return probe->inside.load() == 1; }));
            std::deque<std::shared_ptr<WebSocketSession>> stopped;
            endAndMark(session, how, *probe, stopped);
            EXPECT_EQ(probe->late.load(), 0);
        }
    }
}

// Each session ended a random moment after a client's burst of messages
// went out: before, during and after their delivery.
TEST(WebSocketSessionStop, EndedAtRandomMomentsNoReceiveCallbackAfterTheEnd)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    SessionServer s;
    const std::string burst = burstOf(1500);
    const int rounds = TestSupport::disconnectRounds(300, 100);
    std::mt19937 random(20261217);
    std::uniform_int_distribution<int> pauseMicros(0, 3000);
    std::deque<std::shared_ptr<WebSocketSession>> stopped;
    std::deque<std::shared_ptr<Probe>> probes;
    int late = 0, calledBeforeEnd = 0;
    for (int round = 0; round < rounds; ++round) {
        SessionEnd how = SessionEnds[round % 3];
        std::shared_ptr<Probe> probe = std::make_shared<Probe>();
        std::unique_ptr<RawClient> client;
        std::shared_ptr<WebSocketSession> session = s.open(client, Probe::counting(probe));
        ASSERT_TRUE(session);
        ASSERT_TRUE(client->send(burst));
        TestSupport::busyFor(std::chrono::microseconds(pauseMicros(random)));
        calledBeforeEnd += probe->started.load() > 0 ? 1 : 0;
        endAndMark(session, how, *probe, stopped);
        if (stopped.size() > 16) stopped.pop_front();
        // Read some rounds later, when a late callback has had its time.
        probes.push_back(probe);
        if (probes.size() > 64) {
            late += probes.front()->late.load();
            probes.pop_front();
        }
    }
    stopped.clear();
    for (const std::shared_ptr<Probe>& probe : probes) late += probe->late.load();
    std::cout << rounds << " rounds, " << late << " late receive callbacks, " << calledBeforeEnd
              << " rounds with messages before the end" << std::endl;
    RecordProperty("rounds", rounds);
    RecordProperty("late", late);
    EXPECT_EQ(late, 0);
}

}  // namespace
