// The asynchronous handshake, its time-out manager, and the TLS socket under
// several threads at once.
// ctest-labels: threaded
// ctest-timeout: 300
#include "Socket/SSLSocketAuthenTimerObjManager.h"
#include "TlsTestKit.h"

#include <random>
#include <thread>

using namespace TlsTestKit;
using Public::Base::SharedBuffer;

namespace {

// Counts the handshakes still waiting in the current manager. The local shared_ptr keeps the
// manager alive between the null check and the count; having no manager counts as zero.
size_t pendingHandshakes()
{
    std::shared_ptr<SSLSocketAuthenTimerObjManager> manager = SSLSocketAuthenTimerObjManager::current();
    return manager ? manager->pendingCount() : 0;
}

// Polls, because the last reference to the manager may be dropped on another thread shortly after
// the last handshake ends.
bool managerGone()
{
    return TestSupport::eventually([]() { return SSLSocketAuthenTimerObjManager::current() == nullptr; });
}

// Gives each test its own worker. The sockets local to a test body are destroyed before TearDown
// runs, so the worker is released after them.
class TlsHandshake : public ::testing::Test {
protected:
    void SetUp() override
    {
        trustedCA();
        worker = SocketTestKit::makeWorker(4);
    }
    void TearDown() override { SocketTestKit::releaseWorker(worker); }
    std::shared_ptr<IOWorker> worker;
};

}  // namespace

// Two time-outs, 1000 and 2000 ms, run in one manager and must end separately. The peer does not
// finish the handshake, so it is the moved clock that ends both.
TEST_F(TlsHandshake, PendingHandshakesShareOneManagerThatGoesWithTheLast)
{
    MovedClock clock;
    PythonTlsPeer stall("stall");
    std::shared_ptr<Socket> first = tlsClient(worker, stall.port, "localhost");
    std::shared_ptr<Socket> second = tlsClient(worker, stall.port, "localhost");
    HandshakeResult firstResult, secondResult;
    ASSERT_TRUE(first->asyncHandshake(firstResult.callback(), 1000));
    ASSERT_TRUE(second->asyncHandshake(secondResult.callback(), 2000));
    std::shared_ptr<SSLSocketAuthenTimerObjManager> shared = SSLSocketAuthenTimerObjManager::current();
    ASSERT_TRUE(shared != nullptr);
    EXPECT_EQ(shared->pendingCount(), 2u);
    // The test's own reference has to go, or it would keep the manager alive and managerGone could
    // not come true.
    shared.reset();

    // One millisecond past the first limit: 1001 is over 1000 but not over 2000, so the second
    // handshake has to stay pending.
    clock.advance(1001);
    EXPECT_EQ(firstResult.awaitOutcome(), "SSL Connect Timeout");
    // Read without polling: the first handshake must have left the count by the time its outcome
    // can be seen.
    EXPECT_EQ(pendingHandshakes(), 1u);
    EXPECT_EQ(secondResult.calls.load(), 0);

    // The clock now stands 2001 ms after the start, just past the second limit.
    clock.advance(1000);
    EXPECT_TRUE(TestSupport::eventually([&]() { return secondResult.calls.load() == 1; }));
    EXPECT_TRUE(managerGone());

    // The next one makes a new manager.
    HandshakeResult again;
    // A socket whose handshake timed out can be asked again, and it waits a full new time-out.
    ASSERT_TRUE(first->asyncHandshake(again.callback(), 1000));
    EXPECT_TRUE(SSLSocketAuthenTimerObjManager::current() != nullptr);
    clock.advance(1001);
    EXPECT_TRUE(TestSupport::eventually([&]() { return again.calls.load() == 1; }));
    EXPECT_TRUE(managerGone());
    // The second attempt on this socket must not call the first attempt's callback again.
    EXPECT_EQ(firstResult.calls.load(), 1);
    first->disconnect();
    second->disconnect();
}

// A time-out has passed when more time than its limit has gone by, not when the two are equal.
// With a limit of 0, no elapsed time is still within it and 1 ms is over. The blocking form fails
// without the clock being moved, while the asynchronous form accepts the call and fails later.
TEST_F(TlsHandshake, ZeroTimeOutFailsOnTheFirstTickOneMillisecondLater)
{
    MovedClock clock;
    PythonTlsPeer stall("stall");
    std::shared_ptr<Socket> tls = tlsClient(worker, stall.port, "localhost");
    EXPECT_FALSE(tls->handshake(0));
    HandshakeResult result;
    ASSERT_TRUE(tls->asyncHandshake(result.callback(), 0));
    // Real time goes by here while the test clock stands still, so a callback now would mean that
    // the limit was taken as passed too early.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(result.calls.load(), 0);
    clock.advance(1);
    EXPECT_EQ(result.awaitOutcome(), "SSL Connect Timeout");
    tls->disconnect();
}

// A disconnect withdraws the pending handshake without reporting it, neither as a failure nor as a
// time-out.
TEST_F(TlsHandshake, DisconnectWhilePendingGivesNoCallback)
{
    MovedClock clock;
    PythonTlsPeer stall("stall");
    std::shared_ptr<Socket> tls = tlsClient(worker, stall.port, "localhost");
    HandshakeResult result;
    ASSERT_TRUE(tls->asyncHandshake(result.callback(), 1000));
    EXPECT_EQ(pendingHandshakes(), 1u);
    tls->disconnect();
    // Checked without polling: the entry must be gone when disconnect returns. The manager itself
    // may take a little longer.
    EXPECT_EQ(pendingHandshakes(), 0u);
    EXPECT_TRUE(managerGone());
    // Far beyond the 1000 ms limit, so an entry left behind would now call back.
    clock.advance(5000);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(result.calls.load(), 0);
}

// Once the handshake is done, asking again succeeds in both forms even with a time-out of 0, which
// would fail a socket still waiting for its peer. The asynchronous form still answers through its
// callback.
TEST_F(TlsHandshake, SucceedsAndAnEstablishedSocketSucceedsAgain)
{
    PythonTlsPeer echo("echo");
    std::shared_ptr<Socket> tls = tlsClient(worker, echo.port, "localhost");
    HandshakeResult result;
    ASSERT_TRUE(tls->asyncHandshake(result.callback(), TestSupport::kHangMs));
    EXPECT_EQ(result.awaitOutcome(), "SSL Connect Success");
    EXPECT_TRUE(tls->handshake(0));
    HandshakeResult again;
    ASSERT_TRUE(tls->asyncHandshake(again.callback(), 0));
    EXPECT_EQ(again.awaitOutcome(), "SSL Connect Success");
    EXPECT_TRUE(managerGone());
    tls->disconnect();
}

// When a handshake is both done and past its limit, success must be reported, so the finished
// state has to be looked at before the time-out.
TEST_F(TlsHandshake, DoneHandshakeWinsOverItsPassedTimeOut)
{
    MovedClock clock;
    PythonTlsPeer echo("echo");
    std::shared_ptr<Socket> tls = tlsClient(worker, echo.port, "localhost");
    // The frozen clock lets the blocking form wait for the peer as long as it takes.
    ASSERT_TRUE(tls->handshake(1000));
    HandshakeResult result;
    // The limit is 0 and the clock is frozen, so the time-out cannot pass until the clock is
    // advanced below.
    ASSERT_TRUE(tls->asyncHandshake(result.callback(), 0));
    // Done before any tick sees the time-out passed: still a success.
    clock.advance(5000);
    EXPECT_EQ(result.awaitOutcome(), "SSL Connect Success");
    tls->disconnect();
}

// Messages sent before the handshake ends must wait for it and then leave in the order each thread
// sent them. How the two threads' messages mix is left open.
TEST_F(TlsHandshake, SendsFromTwoThreadsDuringTheHandshakeKeepTheirOrder)
{
    PythonTlsPeer echo("echo");
    const int kEach = 200;
    for (const char* version : {"1.2", "1.3"}) {
        (void)version;
        std::shared_ptr<Socket> tls = tlsClient(worker, echo.port, "localhost");
        Receiver receiver(tls);
        std::atomic<int> completions{0};
        // The number of completions running now. fetch_add returns the value before the addition,
        // so anything but 0 means that another completion was already inside.
        std::atomic<int> inside{0};
        std::atomic<int> overlaps{0};
        HandshakeResult result;
        ASSERT_TRUE(tls->asyncHandshake(result.callback(), TestSupport::kHangMs));
        auto sender = [&](char name) {
            for (int i = 0; i < kEach; ++i) {
                // A message is six characters, such as A0007; so the buffer has room to spare, and
                // the checks below can step through the echo in sixes.
                char message[16];
                std::snprintf(message, sizeof(message), "%c%04d;", name, i);
                EXPECT_TRUE(tls->async_send(SharedBuffer(message), [&](const Socket::WeakSocket&, const SharedBuffer&, int) {
                    // Completions run on the strand: never two at once.
                    if (inside.fetch_add(1) != 0) overlaps++;
                    completions++;
                    inside.fetch_sub(1);
                }));
            }
        };
        std::thread a(sender, 'A'), b(sender, 'B');
        a.join();
        b.join();
        // The peer echoes what it gets, so 2 * 200 * 6 = 2400 bytes must come back.
        EXPECT_TRUE(receiver.waitFor(2 * kEach * 6));
        EXPECT_TRUE(TestSupport::eventually([&]() { return completions.load() == 2 * kEach; }));
        EXPECT_EQ(overlaps.load(), 0);
        // The number expected next from each sender, A at index 0 and B at index 1.
        int next[2] = {0, 0};
        const std::string data = receiver.data();
        // Each step reads one whole message. If B0007; is found, next[1] must be 7 and then
        // becomes 8, so a lost, repeated or swapped message shows up as a mismatch.
        for (size_t at = 0; at + 6 <= data.size(); at += 6) {
            const int who = data[at] == 'A' ? 0 : 1;
            EXPECT_EQ(std::stoi(data.substr(at + 1, 4)), next[who]) << data.substr(at, 6);
            next[who]++;
        }
        EXPECT_EQ(next[0], kEach);
        EXPECT_EQ(next[1], kEach);
        EXPECT_EQ(result.outcome(), "SSL Connect Success");
        tls->disconnect();
    }
}

// The blocking handshake runs on the test's thread while another thread sends, so sends may come
// before, during or after it. With one sender, the echo must be exactly its messages in order.
TEST_F(TlsHandshake, SendsDuringABlockingHandshakeFollowItInOrder)
{
    const int kEach = 200;
    for (const char* version : {"1.2", "1.3"}) {
        PythonTlsPeer echo("echo", version);
        std::shared_ptr<Socket> tls = tlsClient(worker, echo.port, "localhost");
        Receiver receiver(tls);
        std::atomic<int> completions{0};
        std::thread sender([&]() {
            for (int i = 0; i < kEach; ++i) {
                char message[16];
                std::snprintf(message, sizeof(message), "A%04d;", i);
                EXPECT_TRUE(tls->async_send(SharedBuffer(message),
                                            [&](const Socket::WeakSocket&, const SharedBuffer&, int) { completions++; }));
            }
        });
        EXPECT_TRUE(tls->handshake(TestSupport::kHangMs)) << version;
        sender.join();
        EXPECT_TRUE(receiver.waitFor(kEach * 6)) << version;
        EXPECT_TRUE(TestSupport::eventually([&]() { return completions.load() == kEach; }));
        const std::string data = receiver.data();
        // An ASSERT, because substr below would throw on data that is too short. An exact size
        // also rules out repeated messages.
        ASSERT_EQ(data.size(), static_cast<size_t>(kEach * 6)) << version;
        // Message i starts at byte i * 6 and its number one byte later: for i = 2, bytes 13 to 16
        // hold 0002.
        for (int i = 0; i < kEach; ++i) EXPECT_EQ(std::stoi(data.substr(i * 6 + 1, 4)), i) << version;
        tls->disconnect();
    }
}

// Both forms drive the same handshake: when the blocking call finishes it, the pending callback
// must still come, and with success.
TEST_F(TlsHandshake, BlockingHandshakeWhileTheAsyncFormIsPendingBothSucceed)
{
    PythonTlsPeer echo("echo");
    std::shared_ptr<Socket> tls = tlsClient(worker, echo.port, "localhost");
    HandshakeResult result;
    ASSERT_TRUE(tls->asyncHandshake(result.callback(), TestSupport::kHangMs));
    EXPECT_TRUE(tls->handshake(TestSupport::kHangMs));
    EXPECT_EQ(result.awaitOutcome(), "SSL Connect Success");
    tls->disconnect();
}

// Once disconnect has returned, no callback may start. Those that come before it returns are
// allowed, so closed is set after it and just the callbacks that see it set are counted as late.
TEST_F(TlsHandshake, DisconnectRacingTheTickAndCompletionsEndsAllCalls)
{
    PythonTlsPeer echo("echo");
    std::mt19937 random(5);
    for (int round = 0; round < 30; ++round) {
        std::shared_ptr<Socket> tls = tlsClient(worker, echo.port, "localhost");
        // Shared with the callbacks by value, so that one arriving after its round has ended still
        // finds valid counters.
        std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
        std::shared_ptr<std::atomic<int>> late = std::make_shared<std::atomic<int>>(0);
        ASSERT_TRUE(tls->asyncHandshake(
            [closed, late](const Socket::WeakSocket&, bool, const std::string&) {
                if (closed->load()) (*late)++;
            },
            TestSupport::kHangMs));
        tls->async_send(SharedBuffer("ping"), [closed, late](const Socket::WeakSocket&, const SharedBuffer&, int) {
            if (closed->load()) (*late)++;
        });
        tls->async_recv([closed, late](const Socket::WeakSocket&, const SharedBuffer&) {
            if (closed->load()) (*late)++;
        }, 100);
        // From 0 to 29 ms, so that the disconnect can meet the connection at different stages. The
        // fixed seed repeats the same delays in each run.
        const int delay = static_cast<int>(random() % 30);
        std::thread closer([&]() {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            tls->disconnect();
            closed->store(true);
        });
        closer.join();
        // Gives a callback that wrongly outlived the disconnect time to show itself before the
        // count is read.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(late->load(), 0) << "round " << round << " delay " << delay;
    }
    EXPECT_TRUE(managerGone());
}

// A socket must survive losing its last owner while one of its own callbacks is running, and be
// destroyed soon afterwards.
TEST_F(TlsHandshake, SocketReleasedInsideItsOwnCallbacks)
{
    PythonTlsPeer echo("echo");
    // The handshake callback drops the last reference: the socket goes in
    // the manager's tick, and the manager with it.
    {
        // The callback keeps holder, and holder keeps the socket. Emptying the inner pointer from
        // the callback breaks that circle and drops the last reference the test has.
        std::shared_ptr<std::shared_ptr<Socket>> holder =
            std::make_shared<std::shared_ptr<Socket>>(tlsClient(worker, echo.port, "localhost"));
        std::weak_ptr<Socket> watch = *holder;
        std::atomic<int> calls{0};
        ASSERT_TRUE((*holder)->asyncHandshake(
            [holder, &calls](const Socket::WeakSocket&, bool, const std::string&) {
                holder->reset();
                calls++;
            },
            TestSupport::kHangMs));
        // Expiry is polled for as well, since the code that runs the callback may hold the socket
        // until the callback has returned.
        EXPECT_TRUE(TestSupport::eventually([&]() { return calls.load() == 1 && watch.expired(); }));
        EXPECT_TRUE(managerGone());
    }
    // A receive completion drops the last reference.
    {
        std::shared_ptr<std::shared_ptr<Socket>> holder =
            std::make_shared<std::shared_ptr<Socket>>(tlsClient(worker, echo.port, "localhost"));
        std::weak_ptr<Socket> watch = *holder;
        // The handshake is finished first, so that the receive completion is the callback that
        // releases the socket.
        ASSERT_TRUE((*holder)->handshake(TestSupport::kHangMs));
        std::atomic<int> calls{0};
        ASSERT_TRUE((*holder)->async_recv(
            [holder, &calls](const Socket::WeakSocket&, const SharedBuffer&) {
                holder->reset();
                calls++;
            },
            100));
        // The echo of this message is what completes the receive. The send itself is given an
        // empty callback.
        ASSERT_TRUE((*holder)->async_send(SharedBuffer("echo me"), Socket::SendedCallback()));
        EXPECT_TRUE(TestSupport::eventually([&]() { return calls.load() == 1 && watch.expired(); }));
    }
}

// One manager must carry 500 handshakes and report each time-out, even when all of them fall due
// at the same moment.
TEST_F(TlsHandshake, FiveHundredPendingHandshakesAllTimeOut)
{
    // Each of the 500 connections needs at least one descriptor in this process, beside those
    // already open.
    SocketTestKit::raiseDescriptorLimit();
    MovedClock clock;
    PythonTlsPeer stall("stall");
    const int kPending = 500;
    std::vector<std::shared_ptr<Socket>> sockets;
    std::atomic<int> timeouts{0};
    for (int i = 0; i < kPending; ++i) {
        sockets.push_back(tlsClient(worker, stall.port, "localhost"));
        ASSERT_TRUE(sockets.back()->asyncHandshake(
            [&timeouts](const Socket::WeakSocket&, bool ok, const std::string& text) {
                if (!ok && text == "SSL Connect Timeout") timeouts++;
            },
            3000));
    }
    // The frozen clock keeps the first handshakes from timing out while the later ones are still
    // being set up, so all 500 are pending here.
    EXPECT_EQ(pendingHandshakes(), static_cast<size_t>(kPending));
    // One millisecond over the limit of 3000 that all the handshakes share.
    clock.advance(3001);
    EXPECT_TRUE(TestSupport::eventually([&]() { return timeouts.load() == kPending; })) << timeouts.load();
    EXPECT_TRUE(managerGone());
    for (const std::shared_ptr<Socket>& one : sockets) one->disconnect();
}
