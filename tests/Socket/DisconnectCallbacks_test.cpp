// ctest-labels: threaded
// ctest-timeout: 600
// Once disconnect() of a TCP, UDP or TLS socket has returned, none of its
// callbacks runs: rounds in which a datagram or bytes arrive while another
// thread disconnects. Threads that disconnect each other's sockets, or
// their own, from inside the callbacks do not wait for each other.
// QK_DISCONNECT_ROUNDS sets the rounds per kind (tools/disconnect-rounds.sh
// runs many).
#include "Socket/TCPClient.h"
#include "Socket/ThreadUsed.h"
#include "Socket/UDP.h"

#include "BusyWait.h"
#include "Gate.h"
#include "LateCallbackProbe.h"
#include "RawUdp.h"
#include "SocketTestKit.h"
#include "TlsTestKit.h"

#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>

using namespace Public::Network;
using namespace SocketTestKit;
using Public::Base::SharedBuffer;
using TestSupport::eventually;

namespace {

// The order of events across threads: each mark takes the next number.
std::atomic<uint64_t> sequence{0};
uint64_t mark() { return ++sequence; }

// What one round's callback did; shared with it, so that a callback that
// runs late still writes to live memory and is seen.
struct Marks {
    std::atomic<uint64_t> started{0};
    std::atomic<uint64_t> ended{0};
    void run()
    {
        started = mark();
        // A callback at work.
        TestSupport::busyFor(std::chrono::microseconds(100));
        ended = mark();
    }
};

struct Tally {
    int rounds = 0;
    int ran = 0;           // the callback ran at all
    int startedLate = 0;   // began after disconnect() returned
    int endedLate = 0;     // was still running when it returned
    void take(const Marks& marks, uint64_t returned)
    {
        ++rounds;
        if (marks.started != 0) ++ran;
        if (marks.started > returned) ++startedLate;
        if (marks.ended > returned) ++endedLate;
    }
};

std::ostream& operator<<(std::ostream& out, const Tally& tally)
{
    return out << tally.rounds << " rounds, callback ran in " << tally.ran << ", started after disconnect returned in "
               << tally.startedLate << ", still running when it returned in " << tally.endedLate;
}

// Returns once everything queued on the worker's one loop before it has
// run: a callback that had entered before disconnect() has ended.
void drain(const std::shared_ptr<IOWorker>& worker)
{
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ended = done->get_future();
    ASSERT_TRUE(worker->postEvent(IOWorker::EventCallback([done](const std::shared_ptr<IOWorker::EventParam>&) {
                                      done->set_value();
                                  }),
                                  nullptr));
    ASSERT_EQ(std::future_status::ready, ended.wait_for(std::chrono::seconds(60)));
}

// A socket with a receive armed, and the peer's way to make it complete.
struct Armed {
    std::shared_ptr<Socket> socket;
    std::function<void()> sendToIt;
    std::function<void()> cleanUp;
};

// One kind of socket under the race.
struct Kind {
    const char* name;
    // Makes a socket whose armed receive runs marks when it completes.
    std::function<Armed(const std::shared_ptr<IOWorker>&, const std::shared_ptr<Marks>&)> arm;
};

void PrintTo(const Kind& kind, std::ostream* out) { *out << kind.name; }

Armed armUdp(const std::shared_ptr<IOWorker>& worker, const std::shared_ptr<Marks>& marks)
{
    static TestSupport::RawUdp peer;
    Armed armed;
    armed.socket = UDP::create(worker, INET_IPV4);
    EXPECT_TRUE(armed.socket && armed.socket->bind(NetAddr("127.0.0.1", 0), true));
    const uint16_t port = armed.socket->getMyAddr().getPort();
    EXPECT_TRUE(armed.socket->async_recvfrom(
        [marks](const Socket::WeakSocket&, const SharedBuffer&, const NetAddr&) { marks->run(); }, 64));
    armed.sendToIt = [port]() { peer.sendTo(port, "x"); };
    armed.cleanUp = []() {};
    return armed;
}

Armed armTcp(const std::shared_ptr<IOWorker>& worker, const std::shared_ptr<Marks>& marks)
{
    static PlainListener listener;
    Armed armed;
    armed.socket = TCPClient::create(worker, INET_IPV4);
    EXPECT_TRUE(armed.socket && armed.socket->connect(NetAddr("127.0.0.1", listener.port), 10000));
    const int peer = listener.accept();
    EXPECT_GE(peer, 0);
    EXPECT_TRUE(armed.socket->async_recv([marks](const Socket::WeakSocket&, const SharedBuffer&) { marks->run(); }, 64));
    armed.sendToIt = [peer]() { ::send(peer, "x", 1, MSG_NOSIGNAL); };
    armed.cleanUp = [peer]() { ::close(peer); };
    return armed;
}

// The peer echoes: the socket's own send brings the bytes its receive waits
// for. Both completions run marks, on the worker's one loop in turn: the
// send's is handed on by the inner socket's, the receive's by the TLS layer.
Armed armTls(const std::shared_ptr<IOWorker>& worker, const std::shared_ptr<Marks>& marks)
{
    static TlsTestKit::PythonTlsPeer echo("echo");
    Armed armed;
    armed.socket = TlsTestKit::tlsClient(worker, echo.port, "localhost");
    EXPECT_TRUE(armed.socket && armed.socket->handshake(TestSupport::kHangMs));
    if (!armed.socket) return armed;
    EXPECT_TRUE(armed.socket->async_recv([marks](const Socket::WeakSocket&, const SharedBuffer&) { marks->run(); }, 64));
    std::weak_ptr<Socket> weak = armed.socket;
    armed.sendToIt = [weak, marks]() {
        std::shared_ptr<Socket> socket = weak.lock();
        EXPECT_TRUE(socket && socket->async_send(SharedBuffer("x"), [marks](const Socket::WeakSocket&,
                                                                            const SharedBuffer&, int) { marks->run(); }));
    };
    armed.cleanUp = []() {};
    return armed;
}

class DisconnectRace : public ::testing::TestWithParam<Kind> {
protected:
    void TearDown() override { releaseWorker(worker); }
    // One loop thread runs every callback; the test's thread disconnects.
    std::shared_ptr<IOWorker> worker = makeWorker(1);
};

}  // namespace

// The peer's bytes come while the test's thread disconnects, a little
// later each round, so that some rounds meet the callback just starting
// and others inside it; every eighth round disconnects once the callback
// has begun.
TEST_P(DisconnectRace, NoCallbackRunsOnceDisconnectHasReturned)
{
    const Kind& kind = GetParam();
    const int rounds = TestSupport::disconnectRounds(2000);
    Tally tally;
    for (int round = 0; round < rounds; ++round) {
        std::shared_ptr<Marks> marks = std::make_shared<Marks>();
        Armed armed = kind.arm(worker, marks);
        if (HasFailure()) break;
        armed.sendToIt();
        if (round % 8 == 0) {
            // Once the callback is under way, for certain.
            ASSERT_TRUE(eventually([&]() { return marks->started != 0; }, 60000, 0));
        } else {
            // A thread that calls a little later.
            TestSupport::busyFor(std::chrono::microseconds(round % 40));
        }
        armed.socket->disconnect();
        const uint64_t returned = mark();
        drain(worker);
        tally.take(*marks, returned);
        armed.socket.reset();
        armed.cleanUp();
    }
    std::cout << kind.name << ": " << tally << std::endl;
    EXPECT_EQ(0, tally.startedLate) << tally;
    EXPECT_EQ(0, tally.endedLate) << tally;
}

INSTANTIATE_TEST_SUITE_P(Kinds, DisconnectRace,
                         ::testing::Values(Kind{"UDP", armUdp}, Kind{"TCP", armTcp}, Kind{"TLS", armTls}),
                         [](const ::testing::TestParamInfo<Kind>& info) { return std::string(info.param.name); });

// Two threads inside callbacks each quit a guard the other is inside and
// wait for its other callbacks: each would wait for the other for ever, so
// neither waits for the other. Two callbacks of one socket disconnecting it
// share one guard; two connections closing each other make a ring of two.
TEST(CallbackGuardWaits, CallbacksWaitingForEachOtherBothReturn)
{
    struct Case {
        const char* name;
        bool oneGuard;
    };
    const Case cases[] = {{"two callbacks waiting on their guard", true}, {"a ring of waits across two guards", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Kept when the threads never return: they still use it.
        struct Shared {
            ThreadUsed guards[2];
            TestSupport::Gate bothInside;
            std::atomic<int> inside{0}, returned{0};
        };
        Shared& shared = *new Shared;
        ThreadUsed& x = shared.guards[0];
        ThreadUsed& y = c.oneGuard ? x : shared.guards[1];
        auto callback = [&shared](ThreadUsed& own, ThreadUsed& other) {
            ASSERT_TRUE(own.callbackThreadUsedStart());
            if (++shared.inside == 2) shared.bothInside.release();
            shared.bothInside.wait();
            other.quit();
            other.waitAllOtherCallbackThreadUsedEnd();
            ++shared.returned;
            own.callbackThreadUsedEnd();
        };
        std::thread a(callback, std::ref(x), std::ref(y)), b(callback, std::ref(y), std::ref(x));
        if (!eventually([&]() { return shared.returned.load() == 2; }, 60000)) {
            ADD_FAILURE() << "the two waits wait for each other";
            a.detach();
            b.detach();
            return;
        }
        a.join();
        b.join();
        EXPECT_FALSE(x.callbackThreadUsedStart());
        EXPECT_FALSE(y.callbackThreadUsedStart());
        delete &shared;
    }
}

// A waits, from inside a callback of X, for B's callback of Y, which goes
// on: a thread outside every callback that waits for X's callbacks waits
// until A has left X.
TEST(CallbackGuardWaits, OutsideWaiterWaitsForOneWaitingInside)
{
    ThreadUsed x, y;
    TestSupport::Gate bInside, aWaiting, releaseB;
    TestSupport::OpenOnExit openB{releaseB};
    std::atomic<bool> aLeft{false}, outsideReturned{false}, aLeftFirst{false};
    std::thread b([&]() {
        ASSERT_TRUE(y.callbackThreadUsedStart());
        bInside.release();
        releaseB.wait();
        y.callbackThreadUsedEnd();
    });
    bInside.wait();
    std::thread a([&]() {
        ASSERT_TRUE(x.callbackThreadUsedStart());
        aWaiting.release();
        y.waitAllOtherCallbackThreadUsedEnd();
        aLeft = true;
        x.callbackThreadUsedEnd();
    });
    aWaiting.wait();
    std::thread outside([&]() {
        x.waitAllOtherCallbackThreadUsedEnd();
        aLeftFirst = aLeft.load();
        outsideReturned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(outsideReturned.load());
    releaseB.release();
    EXPECT_TRUE(eventually([&]() { return outsideReturned.load(); }, 60000));
    EXPECT_TRUE(aLeftFirst.load());
    a.join();
    b.join();
    outside.join();
}

// The same between two TCP connections on two loop threads: each one's
// receive callback disconnects the other connection and then its own, at
// the same moment; every disconnect returns, and nothing is called after.
TEST(CallbackGuardWaits, TwoConnectionsClosingEachOtherFromTheirCallbacks)
{
    std::shared_ptr<IOWorker> worker = makeWorker(2);
    {
        PlainListener listener;
        // Made one after the other, the two take the worker's two loops.
        std::shared_ptr<Socket> sockets[2] = {TCPClient::create(worker, INET_IPV4), TCPClient::create(worker, INET_IPV4)};
        int peers[2];
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(sockets[i]->connect(NetAddr("127.0.0.1", listener.port), 10000));
            peers[i] = listener.accept();
            ASSERT_GE(peers[i], 0);
        }
        std::mutex mutex;
        std::condition_variable changed;
        int inside = 0;
        std::atomic<int> done{0}, calls{0};
        std::atomic<bool> metTogether{true};
        for (int i = 0; i < 2; ++i) {
            std::weak_ptr<Socket> other = sockets[1 - i];
            ASSERT_TRUE(sockets[i]->async_recv(
                [&, other](const Socket::WeakSocket& self, const SharedBuffer&) {
                    ++calls;
                    {
                        std::unique_lock<std::mutex> lock(mutex);
                        ++inside;
                        changed.notify_all();
                        if (!changed.wait_for(lock, std::chrono::seconds(60), [&]() { return inside == 2; }))
                            metTogether = false;
                    }
                    std::shared_ptr<Socket> peer = other.lock();
                    if (peer) peer->disconnect();
                    std::shared_ptr<Socket> own = self.lock();
                    if (own) own->disconnect();
                    ++done;
                },
                64));
        }
        for (int peer : peers) ::send(peer, "x", 1, MSG_NOSIGNAL);
        EXPECT_TRUE(eventually([&]() { return done.load() == 2; }, 60000));
        EXPECT_TRUE(metTogether.load()) << "the two callbacks ran on one thread";
        for (std::shared_ptr<Socket>& socket : sockets) {
            EXPECT_FALSE(socket->async_recv([&](const Socket::WeakSocket&, const SharedBuffer&) { ++calls; }, 64));
            socket.reset();
        }
        for (int peer : peers) ::close(peer);
        EXPECT_EQ(2, calls.load());
    }
    releaseWorker(worker);
}
