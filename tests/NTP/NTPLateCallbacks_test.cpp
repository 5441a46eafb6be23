// ctest-labels: threaded
// ctest-timeout: 300
// Once the client's destructor, or the server's stop or destructor, has
// returned, no callback and no time function starts any more: a caller frees
// what they use right after. One running on another thread is waited for;
// one that makes the call itself is not. Two threads that end the server at
// once both wait; a start that meets a stop may fail, but never races it.
//
// QK_NTP_ROUNDS sets the rounds of the racing cases (tens of thousands for a
// soak; the default keeps the suite fast).
#include "NTP/NTPClient.h"
#include "NTP/NTPServer.h"

#include "Base/PrintLog.h"

#include "BusyWait.h"
#include "Gate.h"
#include "NTPTestKit.h"
#include "RoundCount.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <thread>
#include <vector>

using namespace NTPTestKit;
using TestSupport::busyFor;

namespace {

int rounds(int byDefault) { return TestSupport::roundCount("QK_NTP_ROUNDS", byDefault); }

int64_t nanosSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
}

// Calls that start after the call that ended them returned, and the rounds
// in which some did (counted when the next round begins).
struct LateCalls {
    std::atomic<bool> ended{false};
    std::atomic<int> calls{0};
    std::atomic<int> late{0};
    int lateRounds = 0;
    int lateAtEnd = 0;

    void called()
    {
        if (ended.load()) late.fetch_add(1);
        calls.fetch_add(1);
    }
    void begin()
    {
        settle();
        ended.store(false);
    }
    void end()
    {
        lateAtEnd = late.load();
        ended.store(true);
    }
    void settle()
    {
        if (ended.load() && late.load() != lateAtEnd) ++lateRounds;
        lateAtEnd = late.load();
    }
};

class NTPLateCallbacksTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (worker) releaseWorker(worker);
    }

    // A few ports taken in turn: a port is held for the life of the process,
    // and a stopped server's socket closes a moment after the stop.
    uint16_t port(int round) { return ports[size_t(round) % ports.size()]; }

    ClockSetRecorder clock;
    std::shared_ptr<Public::Network::IOWorker> worker = makeWorker(4);
    const std::vector<uint16_t> ports = [] {
        std::vector<uint16_t> taken;
        for (int i = 0; i < 8; ++i) taken.push_back(TestSupport::freeLoopbackPort(true));
        return taken;
    }();
};

// A server whose first answer waits until a burst of requests is queued
// behind it and the test lets it go, so the rest are answered as one batch.
class QueuedBurst {
public:
    static const int Burst = 100;

    // Called with the call's number (0 the first) from the time function.
    QueuedBurst(const std::shared_ptr<Public::Network::IOWorker>& worker, uint16_t port,
                const std::function<void(int)>& onCall)
        : server(new NTPServer(worker)), port(port)
    {
        const std::shared_ptr<State> shared = state;
        EXPECT_FALSE(server->start(NetAddr("127.0.0.1", port), [shared, onCall]() {
            const int call = shared->calls.fetch_add(1);
            if (call == 0) {
                shared->entered.store(true);
                shared->queued.wait();
            }
            onCall(call);
            return utcTime(5000);
        }));
        client.sendTo(port, bytesOf(NTPPacket::makeRequest(utcTime(1000))));
        EXPECT_TRUE(TestSupport::eventually([&]() { return state->entered.load(); }));
        for (int i = 0; i < Burst; ++i) client.sendTo(port, bytesOf(NTPPacket::makeRequest(utcTime(2000 + i))));
    }
    ~QueuedBurst() { letGo(); }

    void letGo() { state->queued.release(); }

    std::unique_ptr<NTPServer> server;

private:
    struct State {
        std::atomic<int> calls{0};
        std::atomic<bool> entered{false};
        TestSupport::Gate queued;
    };
    const std::shared_ptr<State> state = std::make_shared<State>();
    uint16_t port;
    RawUdp client;
};

// The call of the time function at which the test ends the server (ending
// set as the end begins): it runs on for a moment while the end is made, so
// that an end that does not wait for it has returned by then, and the batch
// must stop there.
void holdWhileEnding(LateCalls& state, std::atomic<bool>& reached, const std::atomic<bool>& ending)
{
    reached.store(true);
    TestSupport::eventually([&]() { return ending.load(); }, 10000, 0);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
    while (!state.ended.load() && std::chrono::steady_clock::now() < until) {
    }
}

}  // namespace

// Without a callback a completion sets the clock: a late set is a late
// completion too. Never destroyed: a late one may come at any time.
LateCalls& completions()
{
    static LateCalls* shared = new LateCalls;
    return *shared;
}
int countClockSet(const struct timeval*)
{
    completions().called();
    return 0;
}
int runNoCommand(const std::string&) { return 0; }

// A reply arrives just as the client is destroyed: its completion (the
// callback, or the clock set without one) has either begun before the
// destructor returned or never begins. The destructor starts around the
// time the reply takes to reach the callback, measured first.
TEST_F(NTPLateCallbacksTest, ClientDestroyedWhileAReplyArrives)
{
    LateCalls& state = completions();
    Public::Base::TimeSeam::setClockSetter(&countClockSet);
    Public::Base::TimeSeam::setCommandRunner(&runNoCommand);
    // The clock set's warning is still formatted, not printed.
    Public::Base::setprintloglevel(Public::Base::LOG_Level_ERROR);
    RawUdp fake;
    // Sends a reply to the query's first request; when it went out.
    const auto answer = [&fake]() {
        std::chrono::steady_clock::time_point sent;
        EXPECT_TRUE(answerNextRequest(fake, AnswerWaitMs, &sent));
        return sent;
    };
    const auto drain = [&fake]() {
        std::string request;
        while (fake.receive(request, nullptr, 0)) {
        }
    };

    std::vector<int64_t> latencies;
    for (int i = 0; i < 101; ++i) {
        NTPClient client(worker);
        std::atomic<bool> reached{false};
        std::chrono::steady_clock::time_point at;
        client.asyncUpdate("127.0.0.1", fake.port, AnswerWaitMs, [&](const ErrorInfo&, const Time&, uint64_t) {
            at = std::chrono::steady_clock::now();
            reached.store(true);
        });
        const auto sent = answer();
        ASSERT_TRUE(TestSupport::eventually([&]() { return reached.load(); }));
        latencies.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(at - sent).count());
        drain();
    }
    std::sort(latencies.begin(), latencies.end());
    const int64_t typical = latencies[latencies.size() / 2];

    const int total = rounds(4000);
    uint32_t seed = 12345;
    for (int round = 0; round < total; ++round) {
        state.begin();
        std::unique_ptr<NTPClient> client(new NTPClient(worker));
        client->asyncUpdate("127.0.0.1", fake.port, AnswerWaitMs,
                            round % 2 == 0 ? NTPClient::UpdateCallback([](const ErrorInfo&, const Time&, uint64_t) {
                                completions().called();
                            })
                                           : NTPClient::UpdateCallback());
        seed = seed * 1103515245 + 12345;
        const int64_t delay = typical / 2 + int64_t(seed >> 8) % (typical + 1);
        const auto sent = answer();
        // Lands the end anywhere in the few microseconds the reply takes
        // to be handled.
        busyFor(std::chrono::nanoseconds(delay - nanosSince(sent)));
        client.reset();
        state.end();
        drain();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    state.settle();
    Public::Base::setprintloglevel(Public::Base::LOG_Level_DEBUG);
    EXPECT_EQ(state.late.load(), 0) << "late completions in " << state.lateRounds << " of " << total
                                    << " rounds (reply to callback typically " << typical << " ns)";
    EXPECT_GT(state.calls.load(), 0) << "no reply ever came before the destructor: the rounds test nothing";
}

// A stop or destruction lands while a batch of requests is being answered,
// during one call of the time function that takes a moment: once it has
// returned, no further call starts.
TEST_F(NTPLateCallbacksTest, ServerStoppedWithABatchInHand)
{
    const std::shared_ptr<LateCalls> state = std::make_shared<LateCalls>();
    const int total = rounds(500);
    for (int round = 0; round < total; ++round) {
        state->begin();
        const int stopAt = 2 + round % 60;
        const std::shared_ptr<std::atomic<bool>> reached = std::make_shared<std::atomic<bool>>(false);
        const std::shared_ptr<std::atomic<bool>> stopping = std::make_shared<std::atomic<bool>>(false);
        QueuedBurst burst(worker, port(round), [state, stopAt, reached, stopping](int call) {
            state->called();
            if (call == stopAt) holdWhileEnding(*state, *reached, *stopping);
        });
        burst.letGo();
        ASSERT_TRUE(TestSupport::eventually([&]() { return reached->load(); })) << "round " << round;
        stopping->store(true);
        if (round % 2 == 0)
            burst.server->stop();
        else
            burst.server.reset();
        state->end();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    state->settle();
    EXPECT_EQ(state->late.load(), 0) << "late time function calls in " << state->lateRounds << " of "
                                     << total << " rounds";
}

// Two threads end the server at once while a batch of requests is being
// answered: neither returns while the time function may still be called,
// also the one that finds the server already being stopped by the other.
// A start that replaces the server is such an end too.
TEST_F(NTPLateCallbacksTest, ServerEndedByTwoThreadsAtOnce)
{
    struct Row {
        const char* name;
        bool secondStarts;  // else the second thread stops too
    };
    const Row rows[] = {{"two stops", false}, {"a stop and a start", true}};
    // Not one of the bursts' ports: a start there would take their requests.
    const uint16_t restartPort = TestSupport::freeLoopbackPort(true);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::shared_ptr<LateCalls> state = std::make_shared<LateCalls>();
        const int total = rounds(200);
        for (int round = 0; round < total; ++round) {
            state->begin();
            const int endAt = 2 + round % 60;
            const std::shared_ptr<std::atomic<bool>> reached = std::make_shared<std::atomic<bool>>(false);
            const std::shared_ptr<std::atomic<bool>> ending = std::make_shared<std::atomic<bool>>(false);
            QueuedBurst burst(worker, port(round), [state, endAt, reached, ending](int call) {
                state->called();
                if (call == endAt) holdWhileEnding(*state, *reached, *ending);
            });
            NTPServer& server = *burst.server;
            std::atomic<int> returned{0};
            const auto end = [&](bool starts) {
                while (!ending->load()) {
                }
                if (starts)
                    server.start(NetAddr("127.0.0.1", restartPort), []() { return utcTime(6000); });
                else
                    server.stop();
                if (returned.fetch_add(1) == 0) state->end();
            };
            std::thread first(end, false), second(end, row.secondStarts);
            burst.letGo();
            const bool inBatch = TestSupport::eventually([&]() { return reached->load(); });
            ending->store(true);
            first.join();
            second.join();
            ASSERT_TRUE(inBatch) << "round " << round;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        state->settle();
        EXPECT_EQ(state->late.load(), 0) << "late time function calls in " << state->lateRounds << " of "
                                         << total << " rounds";
    }
}

// Starts on one thread meet stops on another that stops again and again,
// each start a random moment after the last: a start may fail, but the two
// never use the new socket at once (the ThreadSanitizer build tells), and
// the server serves again after a start of its own.
TEST_F(NTPLateCallbacksTest, StartMeetsStop)
{
    NTPServer server(worker);
    const uint16_t at = port(0);
    const auto fiveThousand = []() { return utcTime(5000); };
    std::atomic<bool> starting{true};
    std::atomic<int> stops{0};
    std::thread stopper([&]() {
        while (starting.load()) {
            server.stop();
            stops.fetch_add(1);
        }
    });
    std::mt19937 random(20261217);
    std::uniform_int_distribution<int> pauseMicros(0, 20);
    const int total = rounds(10000);
    for (int round = 0; round < total; ++round) {
        TestSupport::busyFor(std::chrono::microseconds(pauseMicros(random)));
        server.start(NetAddr("127.0.0.1", at), fiveThousand);
    }
    starting.store(false);
    stopper.join();
    EXPECT_GT(stops.load(), 0);

    ASSERT_FALSE(server.start(NetAddr("127.0.0.1", at), fiveThousand));
    RawUdp client;
    const NTPPacket request = NTPPacket::makeRequest(utcTime(1000, 7));
    client.sendTo(at, bytesOf(request));
    std::string reply;
    ASSERT_TRUE(client.receive(reply)) << "no answer after the rounds";
    EXPECT_EQ(packetOf(reply).originateTimestamp(), request.transmitTimestamp());
    EXPECT_EQ(NTPPacket::decodeTimestamp(packetOf(reply).transmitTimestamp()), 5000.0);
}

// The call made from inside a callback or time function returns at once;
// the call in progress finishes, and nothing starts afterwards.
TEST_F(NTPLateCallbacksTest, EndedFromInsideItsOwnCall)
{
    struct Row {
        const char* name;
        bool server;       // else the client
        bool destroy;      // the server: destroyed, else stopped
        uint32_t timeoutMs;  // the client: 0 ends by time-out, else by a reply
    };
    const Row rows[] = {
        {"server stopped", true, false, 0},
        {"server destroyed", true, true, 0},
        {"client destroyed by its reply", false, true, 60000},
        {"client destroyed by its time-out", false, true, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LateCalls state;
        std::atomic<bool> returned{false};
        RawUdp peer;
        if (row.server) {
            std::unique_ptr<QueuedBurst> burst;
            std::atomic<NTPServer*> server{nullptr};
            // Within the batch: the first call answers the received datagram.
            burst.reset(new QueuedBurst(worker, port(int(&row - rows)), [&](int call) {
                state.called();
                if (call != 5) return;
                NTPServer* own = server.exchange(nullptr);
                if (row.destroy)
                    delete own;
                else
                    own->stop();
                state.end();
                returned.store(true);
            }));
            // Handed over before the burst is let go.
            server.store(row.destroy ? burst->server.release() : burst->server.get());
            burst->letGo();
            ASSERT_TRUE(TestSupport::eventually([&]() { return returned.load(); })) << "the call did not return";
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_EQ(state.late.load(), 0);
        } else {
            std::atomic<NTPClient*> client{new NTPClient(worker)};
            client.load()->asyncUpdate("127.0.0.1", peer.port, row.timeoutMs,
                                       [&](const ErrorInfo&, const Time&, uint64_t) {
                                           state.called();
                                           delete client.exchange(nullptr);
                                           state.end();
                                           returned.store(true);
                                       });
            if (row.timeoutMs != 0) {
                ASSERT_TRUE(answerNextRequest(peer, 60000));
            }
            ASSERT_TRUE(TestSupport::eventually([&]() { return returned.load(); })) << "the call did not return";
            EXPECT_EQ(state.calls.load(), 1);
        }
    }
}

// Two servers whose time functions, running at once, each stop the other:
// each stop would wait for the other's call, which waits in turn for it, so
// neither waits and both return. Nothing is called after.
TEST_F(NTPLateCallbacksTest, TwoServersStoppingEachOtherFromTheirTimeFunctions)
{
    // Kept when the calls never return: they still use it. A worker each:
    // a worker's receives are armed one after another, and the call held on
    // one would hold up the other server's.
    struct Shared {
        std::shared_ptr<Public::Network::IOWorker> workers[2];
        std::unique_ptr<NTPServer> servers[2];
        std::atomic<int> inside{0}, returned{0};
        LateCalls state;
    };
    Shared& shared = *new Shared;
    uint16_t ports[2];
    for (int i = 0; i < 2; ++i) {
        ports[i] = TestSupport::freeLoopbackPort(true);
        shared.workers[i] = i == 0 ? worker : makeWorker();
        shared.servers[i].reset(new NTPServer(shared.workers[i]));
    }
    for (int i = 0; i < 2; ++i) {
        NTPServer& other = *shared.servers[1 - i];
        ASSERT_FALSE(shared.servers[i]->start(NetAddr("127.0.0.1", ports[i]), [&shared, &other]() {
            shared.state.called();
            if (shared.inside.fetch_add(1) < 2) {
                TestSupport::eventually([&]() { return shared.inside.load() >= 2; }, 60000, 0);
                other.stop();
                shared.returned.fetch_add(1);
            }
            return utcTime(5000);
        }));
    }
    RawUdp client;
    for (int i = 0; i < 2; ++i) client.sendTo(ports[i], bytesOf(NTPPacket::makeRequest(utcTime(1000))));
    if (!TestSupport::eventually([&]() { return shared.returned.load() == 2; }, 120000)) {
        ADD_FAILURE() << "the two stops wait for each other: " << shared.inside.load() << " calls, "
                      << shared.returned.load() << " returned";
        // The workers' threads are held: they are never let go.
        worker.reset();
        return;
    }
    shared.state.end();
    for (int i = 0; i < 2; ++i) client.sendTo(ports[i], bytesOf(NTPPacket::makeRequest(utcTime(1000))));
    std::string reply;
    EXPECT_FALSE(client.receive(reply, nullptr, 200)) << "a stopped server answered";
    EXPECT_EQ(shared.state.late.load(), 0);
    EXPECT_EQ(shared.state.calls.load(), 2);
    for (std::unique_ptr<NTPServer>& server : shared.servers) server.reset();
    releaseWorker(shared.workers[1]);
    delete &shared;
}

// A callback or time function running on another thread holds up the call
// until it has returned.
TEST_F(NTPLateCallbacksTest, EndingWaitsForACallRunningElsewhere)
{
    for (const bool server : {true, false}) {
        SCOPED_TRACE(server ? "server stop" : "client destructor");
        TestSupport::Gate gate;
        std::atomic<bool> entered{false}, finished{false}, returned{false};
        const auto held = [&]() {
            entered.store(true);
            gate.wait();
            finished.store(true);
        };
        RawUdp peer;
        std::unique_ptr<NTPServer> ntpServer;
        std::unique_ptr<NTPClient> client;
        TestSupport::OpenOnExit opener{gate};
        if (server) {
            const uint16_t port = TestSupport::freeLoopbackPort(true);
            ntpServer.reset(new NTPServer(worker));
            ASSERT_FALSE(ntpServer->start(NetAddr("127.0.0.1", port), [&]() {
                if (!entered.load()) held();
                return utcTime(5000);
            }));
            peer.sendTo(port, bytesOf(NTPPacket::makeRequest(utcTime(1000))));
        } else {
            // Ended by a reply, on a worker thread: the destructor waits for
            // a time-out's callback through its timer anyway.
            client.reset(new NTPClient(worker));
            client->asyncUpdate("127.0.0.1", peer.port, 60000,
                                [&](const ErrorInfo&, const Time&, uint64_t) { held(); });
            ASSERT_TRUE(answerNextRequest(peer, 60000));
        }
        ASSERT_TRUE(TestSupport::eventually([&]() { return entered.load(); }));
        std::thread ender([&]() {
            if (server)
                ntpServer->stop();
            else
                client.reset();
            returned.store(true);
        });
        // Held by the gate, which only this thread opens: however long this
        // takes, the call cannot have returned.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(returned.load()) << "returned while the call ran";
        gate.release();
        ender.join();
        EXPECT_TRUE(finished.load());
    }
}
