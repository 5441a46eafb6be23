// ctest-labels: threaded
// ctest-timeout: 300
#include "DispatchTestKit.h"
#include "Gate.h"
#include "LateCallbackProbe.h"

#include <ostream>
#include <thread>
#include <vector>

using namespace DispatchTestKit;
using TestSupport::TlsTestCA;

namespace {

// A clock whose first reading after arming tells the test that the sweep
// runs and holds the sweep there until the test lets it go.
std::atomic<bool> gHoldNextReading{false};
TestSupport::Gate* gReadingStarted = nullptr;
TestSupport::Gate* gReadingMayEnd = nullptr;

uint64_t heldReading()
{
    if (gHoldNextReading.exchange(false)) {
        gReadingStarted->release();
        gReadingMayEnd->wait();
    }
    return Public::Base::Time::getCurrentMilliSecond();
}

class TCPDispatcherThreadsTest : public ::testing::Test {
protected:
    std::shared_ptr<IOWorker> worker = makeWorker();
    uint16_t port = TestSupport::freeLoopbackPort();
    TlsTestCA& ca = TlsTestCA::instance();
};

// Which dispatcher of a pair each one's handler stops (0 the first, 1 the
// second, -1 none).
struct HandlersThatStop {
    const char* name;
    int firstStops;
    int secondStops;
};

void PrintTo(const HandlersThatStop& stops, std::ostream* out) { *out << stops.name; }

// Connections of each dispatcher sent PING at once in a round, and what
// follows the PING: many bytes, so that the copy the handler gets takes a
// while after the connection has left the dispatcher's table.
const int ConnectionsEach = 8;
const size_t BytesAfterPing = 50000;

// One of the pair, started again on its port every round.
struct Side {
    std::shared_ptr<TCPDispatcher> dispatcher;
    uint16_t port;
    int key;
};

typedef std::shared_ptr<TestSupport::LateCallbackProbe> Probe;

// The checks and the handlers of one dispatcher in one round.
struct RoundProbes {
    Probe checks = std::make_shared<TestSupport::LateCallbackProbe>();
    Probe handlers = std::make_shared<TestSupport::LateCallbackProbe>();
};

// Once stop() has returned, no check or handler of that dispatcher starts:
// the probes are told.
void stopAndMark(TCPDispatcher& dispatcher, const RoundProbes& probes)
{
    dispatcher.stop();
    probes.checks->ended = true;
    probes.handlers->ended = true;
}

class LateCallbacks : public ::testing::TestWithParam<HandlersThatStop> {
protected:
    // This round's PING check and handler of side, seen by its probes; the
    // handler stops the side numbered stops, if any, whose probes are then
    // told.
    void registerHandler(int number, const RoundProbes probes[2], int stops)
    {
        Side& side = sides[number];
        side.dispatcher->unregisteSocketCallback(&side.key);
        const RoundProbes own = probes[number];
        const std::weak_ptr<TCPDispatcher> target = stops < 0 ? nullptr : sides[stops].dispatcher;
        const RoundProbes targetProbes = stops < 0 ? RoundProbes{nullptr, nullptr} : probes[stops];
        side.dispatcher->registeSocketCallback(
            &side.key,
            [own](const char* data, int len) {
                own.checks->enter();
                const bool ping = PingProtocol::check(data, len);
                own.checks->leave();
                return ping;
            },
            [own, target, targetProbes](const std::shared_ptr<Socket>&, const SharedBuffer&) {
                own.handlers->enter();
                std::shared_ptr<TCPDispatcher> stopped = target.lock();
                if (stopped) stopAndMark(*stopped, targetProbes);
                own.handlers->leave();
            });
    }

    std::shared_ptr<IOWorker> worker = makeWorker(8);
    Side sides[2] = {{std::make_shared<TCPDispatcher>(worker), TestSupport::freeLoopbackPort(), 0},
                     {std::make_shared<TCPDispatcher>(worker), TestSupport::freeLoopbackPort(), 0}};
};

// A pass of the second dispatcher of a pair, held between entering its
// guard and running its checks (at its clock reading) while its thread
// stops the first dispatcher, whose handler, on another thread, stops the
// second: each stop() is then in a ring of waits with the other's thread.
// The handler stops the second once the first's listener is closed, so the
// held pass's stop is most likely waiting already and the second's stop()
// returns first; the first's then waits for the rest of that handler.
struct HeldPass {
    TestSupport::Gate firstInHandler;
    TestSupport::Gate passHeld;
    TestSupport::Gate secondStopped;
    std::shared_ptr<TestSupport::LateCallbackProbe> secondChecks = std::make_shared<TestSupport::LateCallbackProbe>();
    std::weak_ptr<TCPDispatcher> first;
    std::weak_ptr<TCPDispatcher> second;
    uint16_t firstPort = 0;

    // On the held pass's thread.
    void stopFirst()
    {
        passHeld.release();
        std::shared_ptr<TCPDispatcher> dispatcher = first.lock();
        if (dispatcher) dispatcher->stop();
    }
    // In the first dispatcher's handler.
    void stopSecond()
    {
        firstInHandler.release();
        passHeld.wait();
        TestSupport::endsOrFail([this]() { return Fd(rawConnect(firstPort)) < 0; }, "the first listener never closed");
        std::shared_ptr<TCPDispatcher> dispatcher = second.lock();
        if (dispatcher) dispatcher->stop();
        secondChecks->ended = true;
        secondStopped.release();
    }
};

// The clock reading that holds a pass: counted down from the test's arming
// (the accept reads the clock once before the connection's first pass).
std::atomic<int> gReadingsBeforeHold{0};
std::mutex gHeldPassMutex;
std::shared_ptr<HeldPass> gHeldPass;

void armHeldPass(const std::shared_ptr<HeldPass>& held, int readings)
{
    std::lock_guard<std::mutex> guard(gHeldPassMutex);
    gHeldPass = held;
    gReadingsBeforeHold = readings;
}

uint64_t readingThatHoldsAPass()
{
    if (gReadingsBeforeHold.load() > 0 && gReadingsBeforeHold.fetch_sub(1) == 1) {
        std::shared_ptr<HeldPass> held;
        {
            std::lock_guard<std::mutex> guard(gHeldPassMutex);
            held = gHeldPass;
        }
        if (held) held->stopFirst();
    }
    return Public::Base::Time::getCurrentMilliSecond();
}

}  // namespace

// 200 connections sniffed at once (HTTP, HTTPS, PING, junk) while another
// thread keeps adding and removing registrations behind them.
TEST_F(TCPDispatcherThreadsTest, MixedConnectionsWhileRegistrationsChange)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    std::shared_ptr<TCPDispatcher> dispatcher = std::make_shared<TCPDispatcher>(worker);
    HttpResponder http;
    http.registerOn(*dispatcher);
    ASSERT_EQ(dispatcher->start(port, ca.text("localhost.pem"), ca.text("leaf.key")).errorCode(), 0);
    PingProtocol ping;
    ping.registerOn(*dispatcher);
    std::atomic<bool> done{false};
    std::atomic<int> churn{0};
    std::thread changer([&]() {
        int keys[4];
        while (!done.load() && churn.load() < 100000) {
            for (int& key : keys) {
                dispatcher->registeSocketCallback(&key, [](const char* d, int n) { return n >= 5 && std::memcmp(d, "NEVER", 5) == 0; },
                                                  [](const std::shared_ptr<Socket>&, const SharedBuffer&) {});
            }
            for (int& key : keys) dispatcher->unregisteSocketCallback(&key);
            churn++;
            std::this_thread::yield();
        }
    });
    const std::string out = pythonPeers("mix " + std::to_string(port) + " " + ca.file("ca.pem") + " 50");
    done = true;
    changer.join();
    EXPECT_EQ(out, "50 50 50 50\n");
    EXPECT_EQ(http.plain->load(), 50);
    EXPECT_EQ(http.overTls->load(), 50);
    EXPECT_EQ(ping.served->load(), 50);
    EXPECT_GT(churn.load(), 0);
    dispatcher->stop();
}

// stop() while connections are being sniffed and their receives complete:
// every connection is closed and nothing is handed over afterwards.
TEST_F(TCPDispatcherThreadsTest, StopWhileReceivesComplete)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    std::shared_ptr<TCPDispatcher> dispatcher = std::make_shared<TCPDispatcher>(worker);
    std::atomic<int> handed{0};
    dispatcher->registeSocketCallback(&handed, [](const char* d, int n) { return n >= 4 && std::memcmp(d, "DONE", 4) == 0; },
                                      [&](const std::shared_ptr<Socket>&, const SharedBuffer&) { handed++; });
    ASSERT_EQ(dispatcher->start(port, "", "").errorCode(), 0);
    std::vector<int> clients;
    for (int i = 0; i < 20; i++) clients.push_back(rawConnect(port));
    std::atomic<bool> sending{true};
    std::thread writer([&]() {
        for (int round = 0; round < 200 && sending.load(); round++) {
            for (int fd : clients) ::send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(dispatcher->stop().errorCode(), 0);
    sending = false;
    writer.join();
    for (int fd : clients) {
        EXPECT_TRUE(closedByPeer(fd, TestSupport::kHangMs));
        ::send(fd, "DONE", 4, MSG_NOSIGNAL);
        ::close(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(handed.load(), 0);
}

// The last reference to the dispatcher released inside its own handler, and
// while its sweep may be running: it goes on the callback's thread.
TEST_F(TCPDispatcherThreadsTest, LastReferenceReleasedInsideItsCallbacks)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    for (int round = 0; round < 5; round++) {
        std::shared_ptr<SafeSharedPtr<TCPDispatcher>> owner = std::make_shared<SafeSharedPtr<TCPDispatcher>>();
        std::shared_ptr<TCPDispatcher> dispatcher = std::make_shared<TCPDispatcher>(worker);
        std::weak_ptr<TCPDispatcher> watch = dispatcher;
        dispatcher->registeSocketCallback(owner.get(), &PingProtocol::check,
                                          [owner](const std::shared_ptr<Socket>&, const SharedBuffer&) { owner->setPtr(nullptr); });
        const uint16_t p = TestSupport::freeLoopbackPort();
        ASSERT_EQ(dispatcher->start(p, "", "").errorCode(), 0);
        owner->setPtr(dispatcher);
        dispatcher.reset();
        Fd client(rawConnect(p));
        ASSERT_TRUE(sendAll(client, "PING"));
        EXPECT_TRUE(eventually([&]() { return watch.expired(); }));
        EXPECT_TRUE(closedByPeer(client, TestSupport::kHangMs));
    }
    for (int round = 0; round < 5; round++) {
        std::shared_ptr<TCPDispatcher> dispatcher = std::make_shared<TCPDispatcher>(worker);
        std::weak_ptr<TCPDispatcher> watch = dispatcher;
        ASSERT_EQ(dispatcher->start(TestSupport::freeLoopbackPort(), "", "").errorCode(), 0);
        // The sweep's first run comes at the timer service's next tick.
        std::this_thread::sleep_for(std::chrono::milliseconds(round * 3));
        dispatcher.reset();
        EXPECT_TRUE(eventually([&]() { return watch.expired(); }));
    }
}

// The sweep holds the last reference when the test lets go of its own: the
// dispatcher goes at the end of that sweep, on the timer's thread.
TEST_F(TCPDispatcherThreadsTest, LastReferenceReleasedInsideTheSweep)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    TestSupport::Gate started, mayEnd;
    TestSupport::OpenOnExit opener{mayEnd};
    gReadingStarted = &started;
    gReadingMayEnd = &mayEnd;
    dispatchClock().set(&heldReading);
    gHoldNextReading = true;
    std::shared_ptr<TCPDispatcher> dispatcher = std::make_shared<TCPDispatcher>(worker);
    std::weak_ptr<TCPDispatcher> watch = dispatcher;
    ASSERT_EQ(dispatcher->start(port, "", "").errorCode(), 0);
    started.wait();
    dispatcher.reset();
    EXPECT_FALSE(watch.expired());
    mayEnd.release();
    EXPECT_TRUE(eventually([&]() { return watch.expired(); }));
    // The listener closes once its pending accept is cancelled.
    EXPECT_TRUE(eventually([&]() { return Fd(rawConnect(port)) < 0; }));
    dispatchClock().set(nullptr);
}

// A receive pass that has entered the guard is not waited for by a stop()
// whose caller its thread waits for (two dispatchers stopping each other);
// once that stop() has returned, the pass runs no check: it sees the
// dispatcher stopped. The pass is held at its clock reading, its thread
// stopping the first dispatcher while the first's handler stops the second
// (HeldPass). Before the mend nearly every round had its late check.
TEST_F(TCPDispatcherThreadsTest, PassInARingWithTheStopRunsNoCheckAfterIt)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    const uint16_t secondPort = TestSupport::freeLoopbackPort();
    // A worker each: a handler blocking one of the first's threads holds no
    // connection of the second.
    std::shared_ptr<TCPDispatcher> first = std::make_shared<TCPDispatcher>(makeWorker(2));
    std::shared_ptr<TCPDispatcher> second = std::make_shared<TCPDispatcher>(makeWorker(2));
    dispatchClock().set(&readingThatHoldsAPass);
    // QK_HELD_PASS_ROUNDS for long runs (tools/disconnect-rounds.sh).
    const int rounds = TestSupport::roundCount("QK_HELD_PASS_ROUNDS", 20);
    TestSupport::RoundWatchdog watchdog(std::chrono::seconds(120));
    int checks = 0, late = 0, round = 0;
    for (; round < rounds && !HasFailure(); ++round) {
        watchdog.roundBegins("round " + std::to_string(round));
        std::shared_ptr<HeldPass> held = std::make_shared<HeldPass>();
        held->first = first;
        held->second = second;
        held->firstPort = port;
        int key = 0;
        first->unregisteSocketCallback(&key);
        second->unregisteSocketCallback(&key);
        first->registeSocketCallback(&key, &PingProtocol::check,
                                     [held](const std::shared_ptr<Socket>&, const SharedBuffer&) { held->stopSecond(); });
        second->registeSocketCallback(
            &key,
            [held](const char* data, int len) {
                held->secondChecks->visit();
                return PingProtocol::check(data, len);
            },
            [](const std::shared_ptr<Socket>&, const SharedBuffer&) {});
        ASSERT_TRUE(startAgain(*first, port, "", "")) << "round " << round;
        ASSERT_TRUE(startAgain(*second, secondPort, "", "")) << "round " << round;

        Fd toFirst(rawConnect(port));
        ASSERT_TRUE(sendAll(toFirst, "PING"));
        held->firstInHandler.wait();
        armHeldPass(held, 2);
        Fd toSecond(rawConnect(secondPort));
        sendAll(toSecond, "PING");
        held->secondStopped.wait();
        // Not in a ring: these wait for the held pass to end.
        first->stop();
        second->stop();
        armHeldPass(nullptr, 0);
        first->unregisteSocketCallback(&key);
        second->unregisteSocketCallback(&key);
        checks += held->secondChecks->started.load();
        late += held->secondChecks->late.load();
    }
    dispatchClock().set(nullptr);
    std::cout << round << " rounds, " << checks << " checks of the second dispatcher, " << late << " late" << std::endl;
    EXPECT_EQ(late, 0) << "checks that started after the second dispatcher's stop() had returned";
}

// Both dispatchers get PINGs at once and a handler stops a dispatcher while
// its receive passes are running its checks and taking their connections to
// its handler; at the end of the round the test's thread stops both. No
// check and no handler starts once a stop() of its dispatcher has returned,
// and every stop returns: from a handler of its own, and in the ring of
// handlers stopping each other (a watchdog ends the program at a deadlock).
TEST_P(LateCallbacks, NoneStartsOnceStopHasReturned)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    const HandlersThatStop& stops = GetParam();
    const int rounds = TestSupport::disconnectRounds(1000, 300);
    TestSupport::RoundWatchdog watchdog(std::chrono::seconds(120));
    std::vector<RoundProbes> probes;
    int round = 0;
    for (; round < rounds && !HasFailure(); ++round) {
        watchdog.roundBegins("round " + std::to_string(round));
        const RoundProbes roundProbes[2];
        registerHandler(0, roundProbes, stops.firstStops);
        registerHandler(1, roundProbes, stops.secondStops);
        for (Side& side : sides) ASSERT_TRUE(startAgain(*side.dispatcher, side.port, "", "")) << "round " << round;
        std::vector<int> clients;
        for (int i = 0; i < ConnectionsEach; ++i) {
            for (Side& side : sides) clients.push_back(rawConnect(side.port));
        }
        // A stop from a handler may have closed some before their PING.
        const std::string ping = "PING" + std::string(BytesAfterPing, 'x');
        for (int fd : clients) sendAll(fd, ping);
        // Handed over and let go, or closed by a stop.
        for (int fd : clients) {
            EXPECT_TRUE(closedByPeer(fd, 60000)) << "round " << round;
            ::close(fd);
        }
        for (int number = 0; number < 2; ++number) {
            stopAndMark(*sides[number].dispatcher, roundProbes[number]);
            probes.push_back(roundProbes[number]);
        }
    }
    int checks = 0, handlers = 0, lateChecks = 0, lateHandlers = 0;
    for (const RoundProbes& probe : probes) {
        checks += probe.checks->started.load();
        handlers += probe.handlers->started.load();
        lateChecks += probe.checks->late.load();
        lateHandlers += probe.handlers->late.load();
    }
    std::cout << stops.name << ": " << round << " rounds, " << checks << " check calls (" << lateChecks << " late), "
              << handlers << " handler calls (" << lateHandlers << " late)" << std::endl;
    EXPECT_GT(handlers, 0);
    EXPECT_EQ(lateChecks, 0) << "check calls that started after stop() had returned";
    EXPECT_EQ(lateHandlers, 0) << "handler calls that started after stop() had returned";
}

INSTANTIATE_TEST_SUITE_P(Pairs, LateCallbacks,
                         ::testing::Values(HandlersThatStop{"StoppingEachOther", 1, 0},
                                           HandlersThatStop{"SecondStoppingFirst", -1, 0},
                                           HandlersThatStop{"EachStoppingItself", 0, 1}),
                         [](const ::testing::TestParamInfo<HandlersThatStop>& info) {
                             return std::string(info.param.name);
                         });
