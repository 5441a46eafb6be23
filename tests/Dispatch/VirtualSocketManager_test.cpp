// ctest-labels: threaded
// ctest-timeout: 120
#include "Dispatch/DispatchSeam.h"
#include "VirtualSocketKit.h"

#include <climits>
#include <thread>

using namespace VirtualSocketKit;

namespace {

// Carries each send at once: records `carry` bytes (all of them when -1).
class ImmediateCarrier : public VirtualSocketManager {
public:
    ImmediateCarrier(const std::shared_ptr<IOWorker>& worker, int carry) : VirtualSocketManager(worker), carry(carry) {}
    void doSocketSendData(const std::shared_ptr<Socket>&, const std::shared_ptr<VirtualSendBuffer>& request) override
    {
        {
            // The whole buffer is recorded whatever carry is, and before the read position moves,
            // so the copy does not depend on that move.
            std::lock_guard<std::mutex> guard(mutex);
            carried.append(request->bufferaddr(), request->bufferlen());
        }
        // The read position is what the send later reports: for 10 bytes, carry -1 moves it by 10
        // and carry 3 by 3, while carry 0 leaves it alone and the send reports 0.
        if (carry != 0) request->appendBufferReadPos(carry < 0 ? static_cast<int>(request->bufferlen()) : carry);
        // Called with the mutex released, so a completion that leads to another send can enter
        // this method again without locking itself out.
        request->doSendResult();
    }
    std::mutex mutex;
    std::string carried;
    int carry;
};

class VirtualSocketManagerTest : public ::testing::Test {
protected:
    std::shared_ptr<IOWorker> worker = makeWorker();
    std::shared_ptr<VirtualSocketManager> manager = std::make_shared<VirtualSocketManager>(worker);
    Events events;

    // No network is involved; the status update alone makes the socket connected. Sockets from
    // repeated calls all have handle 1, so tests that hold two of them rely on the manager telling
    // them apart by object, not by handle.
    std::shared_ptr<VirtualSocket> connected()
    {
        std::shared_ptr<VirtualSocket> socket = manager->createSocket1(NetAddr("127.0.0.1", 9), 1);
        socket->updateStatus(NetStatus_connected);
        return socket;
    }
    void deliver(const std::shared_ptr<Socket>& socket, const std::string& bytes)
    {
        manager->inputSocketRecvData(socket, SharedBuffer(bytes.data(), static_cast<unsigned long>(bytes.size())));
    }
    // Arms one receive of at most maxlen bytes and waits for it.
    std::string receive(const std::shared_ptr<VirtualSocket>& socket, int maxlen)
    {
        // Read before arming, because bytes already queued may complete the receive at once. With
        // two texts recorded, the wait is for a third and the answer is entry 2. This holds only
        // while no other receive of this recorder is outstanding.
        const size_t before = events.receivedTexts().size();
        EXPECT_TRUE(socket->async_recv(events.onData(), maxlen));
        if (!eventually([&]() { return events.receivedTexts().size() > before; })) return "<none>";
        return events.receivedTexts()[before];
    }
};

}  // namespace

TEST(VirtualSocketHandles, CountFromOneSkipZeroAndWrap)
{
    using Public::Network::DispatchSeam::setSocketHandleCounter;
    struct Case {
        // The last handle given out; the next call starts from the value after it.
        int32_t counter;
        std::vector<int> next;
    };
    // From INT_MAX - 1 the count reaches INT_MAX and then wraps to INT_MIN. From -2 it gives -1,
    // passes over 0 and goes on with 1.
    const Case cases[] = {
        {0, {1, 2, 3}},
        {INT_MAX - 1, {INT_MAX, INT_MIN, INT_MIN + 1}},
        {-2, {-1, 1, 2}},
    };
    for (const Case& c : cases) {
        setSocketHandleCounter(c.counter);
        std::vector<int> got;
        for (size_t i = 0; i < c.next.size(); i++) got.push_back(VirtualSocketManager::AllocSocketHandle());
        EXPECT_EQ(got, c.next) << c.counter;
    }
}

TEST_F(VirtualSocketManagerTest, NewSocketsAreOnTheManagersWorker)
{
    std::shared_ptr<VirtualSocket> socket = manager->createSocket1(NetAddr("127.0.0.1", 9), 42);
    EXPECT_EQ(socket->ioWorker(), worker);
    EXPECT_EQ(manager->ioWorker(), worker);
    EXPECT_EQ(socket->getHandle(), 42);
    EXPECT_EQ(manager->setSocket1(nullptr), nullptr);
    // A manager on the stack belongs to no shared_ptr, so it cannot obtain a shared pointer to
    // itself, and creating a socket throws. Managers have to be made with make_shared, as in the
    // fixture.
    VirtualSocketManager unowned(worker);
    EXPECT_THROW(unowned.createSocket1(NetAddr(), 1), std::bad_weak_ptr);
}

// One delivery is handed out across receives, never two in one receive.
TEST_F(VirtualSocketManagerTest, DeliveriesAndReceivesMatchInOrder)
{
    struct Case {
        std::vector<std::string> deliveries;
        std::vector<int> receives;
        std::vector<std::string> expected;
    };
    // Ten bytes read with room for 4 come out as 4, 4 and 2. Room for 100 still yields only "abc",
    // since a receive stops at the end of a delivery. An empty delivery uses up a receive of its
    // own rather than being skipped.
    const Case cases[] = {
        {{"0123456789"}, {4, 4, 4}, {"0123", "4567", "89"}},
        {{"abc", "defgh"}, {100, 100}, {"abc", "defgh"}},
        {{""}, {10}, {""}},
        {{"ab", "", "cd"}, {10, 10, 10}, {"ab", "", "cd"}},
    };
    for (const Case& c : cases) {
        events.received.clear();
        std::shared_ptr<VirtualSocket> socket = connected();
        // Everything is delivered before the first receive is armed, so this covers bytes waiting
        // for receives; the next test covers a receive waiting for bytes.
        for (const std::string& d : c.deliveries) deliver(socket, d);
        std::vector<std::string> got;
        for (int room : c.receives) got.push_back(receive(socket, room));
        EXPECT_EQ(got, c.expected) << ::testing::PrintToString(c.deliveries);
    }
}

TEST_F(VirtualSocketManagerTest, WaitingReceiveCompletesOnTheDeliveringThread)
{
    std::shared_ptr<VirtualSocket> socket = connected();
    std::atomic<bool> onThisThread{false};
    const std::thread::id me = std::this_thread::get_id();
    std::atomic<int> done{0};
    ASSERT_TRUE(socket->async_recv([&](const Socket::WeakSocket&, const SharedBuffer& data) {
        // One flag covers both the thread and the length. It is set before done is raised, so it
        // is final once the wait below sees 1.
        onThisThread = std::this_thread::get_id() == me && data.size() == 5;
        done++;
    }, 10));
    // Let the request reach the manager first.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Were this to run before the request arrived, the bytes would be queued, and the receive
    // could then complete on a worker thread instead of this one.
    deliver(socket, "hello");
    ASSERT_TRUE(eventually([&]() { return done.load() == 1; }));
    EXPECT_TRUE(onThisThread.load());
}

TEST_F(VirtualSocketManagerTest, BytesOutsideTheConnectionAreDropped)
{
    std::shared_ptr<VirtualSocket> socket = manager->createSocket1(NetAddr(), 1);
    // Not connected yet, so these bytes must not be queued. If they were, the first receive below
    // would return "early".
    deliver(socket, "early");
    socket->updateStatus(NetStatus_connected);
    deliver(socket, "on time");
    EXPECT_EQ(receive(socket, 100), "on time");

    // Registering the socket again forgets what was queued for it.
    deliver(socket, "queued");
    manager->setSocket1(socket);
    deliver(socket, "fresh");
    EXPECT_EQ(receive(socket, 100), "fresh");

    // A socket the manager does not know is ignored.
    std::shared_ptr<VirtualSocket> stranger = std::make_shared<VirtualSocket>(
        worker, NetAddr(), 2, VirtualSocket::RecvHandOff(&VirtualSocketManager::socketRcvCallback, manager),
        VirtualSocket::SendHandOff());
    // Connected, and given the manager's own receive hand-off, so the missing registration is what
    // sets this socket apart. The two calls below pass if they simply return.
    stranger->updateStatus(NetStatus_connected);
    manager->inputSocketRecvData(stranger, SharedBuffer("x"));
    manager->inputSocketRecvData(nullptr, SharedBuffer("x"));
}

// Bytes that arrive after a blocking receive gave up go to the next receive.
TEST_F(VirtualSocketManagerTest, BytesAfterReceiveTimeoutGoToTheNextReceive)
{
    std::shared_ptr<VirtualSocket> socket = connected();
    char area[16] = {0};
    // With a timeout of 0 and nothing queued, the receive gives up at once and reports 0 bytes.
    EXPECT_EQ(socket->recv(area, sizeof(area), 0), 0);
    deliver(socket, "after");
    // Checked after the delivery: late bytes must not be written into the area of a caller that
    // has already returned.
    EXPECT_EQ(std::string(area, 5), std::string(5, '\0'));
    EXPECT_EQ(receive(socket, 100), "after");
}

TEST_F(VirtualSocketManagerTest, DisconnectReportsEachSocketOnceAndMayReenter)
{
    std::shared_ptr<VirtualSocket> a = connected();
    std::shared_ptr<VirtualSocket> b = connected();
    // Never connected, so it has no loss to report. Its callback raises the same counter, and a
    // total above 2 would reveal a report from it.
    std::shared_ptr<VirtualSocket> idle = manager->createSocket1(NetAddr(), 3);
    std::atomic<int> reentered{0};
    for (const auto& s : {a, b}) {
        s->setDisconnectCallback([&](const Socket::WeakSocket& weak, const std::string&) {
            events.disconnects++;
            // Back into the manager from the callback.
            manager->inputSocketRecvData(weak.lock(), SharedBuffer("x"));
            // Both calls enter the manager while its disconnect() is still on the stack. If it
            // held a non-recursive lock while reporting, the test would hang here.
            manager->onPoolTimerProc();
            reentered++;
        });
    }
    idle->setDisconnectCallback(events.onDisconnect());
    manager->disconnect();
    // Read without waiting, so both callbacks must have finished by the time disconnect() returns.
    EXPECT_EQ(events.disconnects.load(), 2);
    EXPECT_EQ(reentered.load(), 2);
    EXPECT_EQ(a->getStatus(), NetStatus_notconnected);
    EXPECT_FALSE(a->async_recv(events.onData(), 10));
    manager->disconnect();
    EXPECT_EQ(events.disconnects.load(), 2);
}

TEST_F(VirtualSocketManagerTest, ReleasedSocketsAreForgotten)
{
    std::weak_ptr<VirtualSocket> gone;
    {
        std::shared_ptr<VirtualSocket> released = connected();
        gone = released;
        deliver(released, "left behind");
    }
    // Undelivered bytes must not keep the socket alive: the manager may hold no owning reference
    // to it, even with data queued.
    EXPECT_TRUE(gone.expired());
    std::shared_ptr<VirtualSocket> kept = connected();
    deliver(kept, "kept");
    // The timer's work is run by hand after one socket has gone, to show that it leaves the bytes
    // queued for a living socket in place.
    manager->onPoolTimerProc();
    EXPECT_EQ(receive(kept, 100), "kept");
}

// What a send reports is what the transport recorded as carried.
TEST(VirtualSocketManagerSends, CountIsTheCarriedBytes)
{
    std::shared_ptr<IOWorker> worker = makeWorker();
    for (int carry : {-1, 0, 3}) {
        std::shared_ptr<ImmediateCarrier> carrier = std::make_shared<ImmediateCarrier>(worker, carry);
        std::shared_ptr<VirtualSocket> socket = carrier->createSocket1(NetAddr(), 1);
        socket->updateStatus(NetStatus_connected);
        Events events;
        ASSERT_TRUE(socket->async_send(SharedBuffer("0123456789"), events.onSent()));
        ASSERT_TRUE(eventually([&]() { return events.sent().size() == 1; }));
        EXPECT_EQ(events.sent()[0], carry < 0 ? 10 : carry);
        // The blocking send returns the same count, limited to its 4 bytes: 4, 0 and 3 for carry
        // -1, 0 and 3.
        EXPECT_EQ(socket->send("abcd", 4, TestSupport::kHangMs), carry < 0 ? 4 : (carry > 4 ? 4 : carry));
    }
    // The base manager carries nothing: the send is posted and never reported.
    std::shared_ptr<VirtualSocketManager> plain = std::make_shared<VirtualSocketManager>(worker);
    std::shared_ptr<VirtualSocket> socket = plain->createSocket1(NetAddr(), 1);
    socket->updateStatus(NetStatus_connected);
    Events events;
    EXPECT_TRUE(socket->async_send(SharedBuffer("x"), events.onSent()));
    // Nothing signals that a report will not come, so this only shows that none came within 100
    // ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(events.sent().empty());
}

// Threads: receives arrive from the strand while several transport threads
// deliver; every byte comes out once, each thread's bytes in order.
TEST_F(VirtualSocketManagerTest, DrainFromStrandAndTransportThreadsAtOnce)
{
    std::shared_ptr<VirtualSocket> socket = connected();
    const int threads = 4, chunks = 200;
    std::mutex mutex;
    std::string all;
    std::atomic<int> bytes{0};
    // A named std::function lets the callback arm the next receive itself. The callbacks use it
    // and the other locals by reference, so they must not run after this test's scope ends.
    std::function<void()> arm = [&]() {
        socket->async_recv([&](const Socket::WeakSocket&, const SharedBuffer& data) {
            {
                std::lock_guard<std::mutex> guard(mutex);
                all.append(data.buf(), data.size());
            }
            // Raised after the append, so once the total is reached all the bytes are already in
            // the string.
            bytes += static_cast<int>(data.size());
            // Outside the lock, because the new receive may complete at once on this thread and
            // its callback locks the same mutex.
            arm();
        }, 3);
    };
    // Eight receives stay outstanding, each with room for 3 bytes, so chunks of 4 and 5 bytes are
    // split across receives.
    for (int i = 0; i < 8; i++) arm();
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; t++) {
        senders.emplace_back([&, t]() {
            for (int i = 0; i < chunks; i++) deliver(socket, std::string(1 + i % 5, static_cast<char>('a' + t)));
        });
    }
    for (auto& s : senders) s.join();
    int expected = 0;
    // Sizes run 1 to 5 and repeat: 15 bytes for five chunks, 600 for a thread's 200 chunks, 2400
    // for all four threads.
    for (int i = 0; i < chunks; i++) expected += 1 + i % 5;
    ASSERT_TRUE(eventually([&]() { return bytes.load() == expected * threads; }));
    // Ends the receives that are still armed before the locals they refer to go away.
    socket->disconnect();
    std::lock_guard<std::mutex> guard(mutex);
    // Each thread sends a letter of its own, so a lost or doubled byte shows up as a wrong count
    // for that letter.
    for (int t = 0; t < threads; t++) EXPECT_EQ(std::count(all.begin(), all.end(), 'a' + t), expected);
}
