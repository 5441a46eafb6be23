// ctest-labels: threaded
// ctest-timeout: 120
#include "Socket/UDP.h"

#include "RawUdp.h"
#include "SocketTestKit.h"

#include <chrono>
#include <thread>

using namespace Public::Network;
using namespace SocketTestKit;
using Public::Base::SharedBuffer;
using TestSupport::eventually;
using TestSupport::RawUdp;

namespace {

// Drives a UDP socket over loopback against socat or a RawUdp peer, through both its callback and
// its blocking forms. Callback results may arrive on another thread, so they are gathered in
// Datagrams under a mutex or stored in an atomic, and the test body polls with eventually() before
// it reads them. Receiving tests bind to port 0 and ask getMyAddr() which port the system chose,
// so that the peer knows where to send. Refused calls are recognised by their return value alone.
class UdpTest : public ::testing::Test {
protected:
    void TearDown() override { releaseWorker(worker); }
    std::shared_ptr<IOWorker> worker = makeWorker(4);
};

// Collects received datagrams. Text and sender are added under one lock, so data[i] and senders[i]
// belong together. The callback holds a plain pointer to this object, which must therefore outlive
// any receive that can still complete.
struct Datagrams {
    std::mutex mutex;
    std::vector<std::string> data;
    std::vector<NetAddr> senders;

    Socket::RecvFromCallback callback()
    {
        return [this](const Socket::WeakSocket&, const SharedBuffer& buffer, const NetAddr& from) {
            std::lock_guard<std::mutex> guard(mutex);
            // The explicit length keeps zero bytes and needs no terminator.
            data.emplace_back(buffer.buf(), buffer.size());
            senders.push_back(from);
        };
    }
    // Takes the mutex itself, and std::mutex is not recursive: a test must finish polling count()
    // before it locks got.mutex to read the vectors.
    size_t count()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return data.size();
    }
};

}  // namespace

TEST_F(UdpTest, EchoThroughSocat)
{
    const uint16_t port = TestSupport::freeLoopbackPort(true);
    TestSupport::PeerProcess echo(TestSupport::socatUdpEcho(port));
    std::shared_ptr<Socket> udp = UDP::create(worker, INET_IPV4);
    ASSERT_TRUE(udp->bind(NetAddr("127.0.0.1", 0), true));
    const NetAddr me = udp->getMyAddr();
    EXPECT_EQ(me.getIP(), "127.0.0.1");
    EXPECT_NE(me.getPort(), 0);
    Datagrams got;
    // socat needs a moment to bind: resend until an echo arrives.
    ASSERT_TRUE(udp->async_recvfrom(got.callback(), 2048));
    std::atomic<int> sent{-1};
    // The receive is armed once, before the loop. Each pass sends one "marco" and gives the echo
    // 200 ms, so a slow echo may be followed by a second one; that is why the test asks for more
    // than zero datagrams and looks only at the first.
    ASSERT_TRUE(eventually([&]() {
        udp->async_sendto(SharedBuffer("marco"), NetAddr("127.0.0.1", port),
                          [&sent](const Socket::WeakSocket&, const SharedBuffer&, int n) { sent = n; });
        return eventually([&]() { return got.count() > 0; }, 200);
    }, TestSupport::kHangMs, 1));
    EXPECT_EQ(sent.load(), 5);
    std::lock_guard<std::mutex> guard(got.mutex);
    EXPECT_EQ(got.data[0], "marco");
    EXPECT_EQ(got.senders[0], NetAddr("127.0.0.1", port));
}

// 100 bytes into 64: 64 arrive with the sender; the rest is lost.
TEST_F(UdpTest, LongDatagramIsCutToTheArea)
{
    std::shared_ptr<Socket> udp = UDP::create(worker, INET_IPV4);
    ASSERT_TRUE(udp->bind(NetAddr("127.0.0.1", 0), true));
    RawUdp peer;
    Datagrams got;
    ASSERT_TRUE(udp->async_recvfrom(got.callback(), 64));
    peer.sendTo(udp->getMyAddr().getPort(), std::string(100, 'q'));
    ASSERT_TRUE(eventually([&]() { return got.count() == 1; }));
    std::lock_guard<std::mutex> guard(got.mutex);
    EXPECT_EQ(got.data[0], std::string(64, 'q'));
    EXPECT_EQ(got.senders[0], NetAddr("127.0.0.1", peer.port));
}

// An SBuf pair (10 bytes from 0, 8 bytes from 3) leaves as one 15-byte
// datagram; the callback gets 15 and the elements unchanged.
TEST_F(UdpTest, GatheredSendIsOneDatagram)
{
    std::shared_ptr<Socket> udp = UDP::create(worker, INET_IPV4);
    RawUdp peer;
    const std::string first = "0123456789", second = "abcdefgh";
    // The third argument counts bytes already sent, kept as sendlen. The second element thus adds
    // 8 - 3 = 5 bytes, "defgh", and the datagram is 10 + 5 = 15 bytes long.
    std::vector<Socket::SBuf> parts = {Socket::SBuf(first.data(), 10, 0), Socket::SBuf(second.data(), 8, 3)};
    std::atomic<int> length{-1};
    std::vector<Socket::SBuf> back;
    ASSERT_TRUE(udp->async_sendto(parts, NetAddr("127.0.0.1", peer.port),
                                  [&](const Socket::WeakSocket&, const std::vector<Socket::SBuf>& p, int n) {
                                      // The order matters: back is filled before the atomic length
                                      // is set. Once the test sees length >= 0, it can read back
                                      // without a lock.
                                      back = p;
                                      length = n;
                                  }));
    EXPECT_EQ(peer.receiveText(), "0123456789defgh");
    ASSERT_TRUE(eventually([&]() { return length.load() >= 0; }));
    EXPECT_EQ(length.load(), 15);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[1].sendlen, 3u);
}

// The caller-buffer forms: each send is one datagram of every non-empty
// element, reported with its length; empty data is refused at the call.
TEST_F(UdpTest, BufferFormsLeaveAsOneDatagramEach)
{
    std::shared_ptr<Socket> udp = UDP::create(worker, INET_IPV4);
    RawUdp peer;
    const NetAddr to("127.0.0.1", peer.port);
    std::atomic<int> length{-1};
    // The generic second parameter lets one lambda serve the single, vector and list forms, whose
    // callbacks each get a different buffer type.
    auto report = [&length](const Socket::WeakSocket&, const auto&, int n) { length = n; };
    struct Case {
        const char* name;
        // The send is kept as a function so that it runs inside the loop, after length has been
        // reset, and not while the table is being built.
        std::function<bool()> send;
        std::string expected;
    };
    const Case cases[] = {
        {"one buffer", [&]() { return udp->async_sendto(std::make_shared<TextSendBuffer>("solo"), to, report); },
         "solo"},
        {"vector",
         [&]() {
             // The empty middle element adds nothing and does not spoil the send: "ab" and "cde"
             // leave as 5 bytes.
             std::vector<std::shared_ptr<Socket::SendBuffer>> parts = {std::make_shared<TextSendBuffer>("ab"),
                                                                       std::make_shared<TextSendBuffer>(""),
                                                                       std::make_shared<TextSendBuffer>("cde")};
             return udp->async_sendto(parts, to, report);
         },
         "abcde"},
        {"list",
         [&]() {
             std::list<std::shared_ptr<Socket::SendBuffer>> parts = {std::make_shared<TextSendBuffer>("x"),
                                                                     std::make_shared<TextSendBuffer>("yz")};
             return udp->async_sendto(parts, to, report);
         },
         "xyz"},
    };
    for (const Case& c : cases) {
        // Without this reset the wait below would be satisfied by the previous case's length. That
        // wait also makes sure the callback has run before the next reset.
        length = -1;
        ASSERT_TRUE(c.send()) << c.name;
        EXPECT_EQ(peer.receiveText(), c.expected) << c.name;
        ASSERT_TRUE(eventually([&]() { return length.load() >= 0; })) << c.name;
        EXPECT_EQ(length.load(), static_cast<int>(c.expected.size())) << c.name;
    }
    // An empty buffer, a null pointer and containers without elements are all refused with false,
    // even though a missing callback is itself no obstacle to the call.
    EXPECT_FALSE(udp->async_sendto(std::make_shared<TextSendBuffer>(""), to, nullptr));
    EXPECT_FALSE(udp->async_sendto(std::shared_ptr<Socket::SendBuffer>(), to, nullptr));
    EXPECT_FALSE(udp->async_sendto(std::vector<std::shared_ptr<Socket::SendBuffer>>(), to, nullptr));
    EXPECT_FALSE(udp->async_sendto(std::list<std::shared_ptr<Socket::SendBuffer>>(), to, nullptr));
    EXPECT_FALSE(udp->async_sendto(std::vector<Socket::SBuf>(), to, nullptr));
}

TEST_F(UdpTest, RefusalsAndDefaults)
{
    std::shared_ptr<Socket> udp = UDP::create(worker, INET_IPV4);
    // A receive needs a positive length and a callable callback; zero, a negative length and an
    // empty callback each fail at the call.
    EXPECT_FALSE(udp->async_recvfrom(Socket::RecvFromCallback([](const Socket::WeakSocket&, const SharedBuffer&,
                                                                 const NetAddr&) {}),
                                     0));
    EXPECT_FALSE(udp->async_recvfrom(Socket::RecvFromCallback([](const Socket::WeakSocket&, const SharedBuffer&,
                                                                 const NetAddr&) {}),
                                     -5));
    EXPECT_FALSE(udp->async_recvfrom(Socket::RecvFromCallback(), 10));
    EXPECT_FALSE(udp->async_sendto(SharedBuffer(), NetAddr("127.0.0.1", 9), nullptr));
    EXPECT_EQ(udp->getStatus(), NetStatus_notconnected);
    EXPECT_EQ(udp->getNetType(), NetType_Udp);
    // Linux doubles the requested sizes for its own bookkeeping and reports the doubled values:
    // 65536 reads back as 131072, and 131072 as 262144. A system limit below the requested sizes
    // would make these checks fail.
    EXPECT_TRUE(udp->setSocketBuffer(65536, 131072));
    uint32_t s = 0, r = 0;
    EXPECT_TRUE(udp->getSocketBuffer(s, r));
    EXPECT_EQ(s, 2u * 65536);
    EXPECT_EQ(r, 2u * 131072);
    // An IPv6 bind on an IPv4 socket fails; the family is noted anyway.
    EXPECT_FALSE(udp->bind(NetAddr("::1", 0), true));
    EXPECT_EQ(udp->inet(), INET_IPV6);
    // A name that does not resolve: true, and nothing ever comes back.
    std::atomic<int> calls{0};
    // A DNS label holds at most 63 characters, so this one of 64 cannot resolve whatever the
    // network does.
    EXPECT_TRUE(udp->async_sendto(SharedBuffer("x"), NetAddr(std::string(64, 'n') + ".invalid", 9),
                                  [&calls](const Socket::WeakSocket&, const SharedBuffer&, int) { calls++; }));
    // An absent callback cannot be polled for, so a fixed pause gives a wrong one time to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(calls.load(), 0);
}

// Blocking forms honour their time-outs: nothing within it gives 0.
TEST_F(UdpTest, BlockingFormsHonourTimeOuts)
{
    std::shared_ptr<Socket> udp = UDP::create(worker, INET_IPV4);
    ASSERT_TRUE(udp->bind(NetAddr("127.0.0.1", 0), true));
    char buffer[128];
    NetAddr from("1.2.3.4", 5);
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(udp->recvfrom(buffer, sizeof(buffer), from, 100), 0);
    // Asks for 90 ms of the 100 to leave room for timer granularity.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(90));
    EXPECT_EQ(from, NetAddr("0.0.0.0", 0));
    EXPECT_EQ(udp->recvfrom(buffer, sizeof(buffer), from, 0), 0);

    RawUdp peer;
    EXPECT_EQ(udp->sendto("hello", 5, NetAddr("127.0.0.1", peer.port), 1000), 5);
    EXPECT_EQ(peer.receiveText(), "hello");
    // The socket is already bound, so the system queues this datagram until the blocking receive
    // below picks it up.
    peer.sendTo(udp->getMyAddr().getPort(), "back");
    EXPECT_EQ(udp->recvfrom(buffer, sizeof(buffer), from, 2000), 4);
    EXPECT_EQ(std::string(buffer, 4), "back");
    EXPECT_EQ(from, NetAddr("127.0.0.1", peer.port));
}

// After disconnect a pending receive never calls back; the closed socket's
// blocking receive gives -1 and 0.0.0.0:0.
TEST_F(UdpTest, DisconnectSilencesPendingReceive)
{
    std::shared_ptr<Socket> udp = UDP::create(worker, INET_IPV4);
    ASSERT_TRUE(udp->bind(NetAddr("127.0.0.1", 0), true));
    // Read while the socket is still open, because the peer needs the port after the disconnect.
    const uint16_t port = udp->getMyAddr().getPort();
    Datagrams got;
    ASSERT_TRUE(udp->async_recvfrom(got.callback(), 100));
    ASSERT_TRUE(udp->disconnect());
    RawUdp peer;
    peer.sendTo(port, "late");
    // The test does not take the return of disconnect() as proof that the handle is gone. It polls
    // for -1, which the closed-socket receive below relies on.
    ASSERT_TRUE(eventually([&]() { return udp->getHandle() == -1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(got.count(), 0u);
    char buffer[16];
    NetAddr from("1.2.3.4", 5);
    EXPECT_EQ(udp->recvfrom(buffer, sizeof(buffer), from, 10), -1);
    EXPECT_EQ(from, NetAddr("0.0.0.0", 0));
}
