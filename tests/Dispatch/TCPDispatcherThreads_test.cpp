// ctest-labels: threaded
// ctest-timeout: 300
#include "DispatchTestKit.h"
#include "Gate.h"

#include <thread>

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
        EXPECT_TRUE(closedByPeer(fd, 5000));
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
        EXPECT_TRUE(closedByPeer(client, 5000));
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
