// ctest-labels: threaded
// ctest-timeout: 120
#include "Socket/RawSocket.h"
#include "Socket/TCP.h"
#include "Socket/UDP.h"

#include "SocketTestKit.h"

using namespace Public::Network;
using namespace SocketTestKit;
using Public::Base::SharedBuffer;
using TestSupport::eventually;

namespace {

// Stands for a TLS socket: only its answer to isSSLSocket matters here.
class TlsLike : public Socket {
public:
    using Socket::Socket;
    bool isSSLSocket() override { return true; }
};

}  // namespace

// Checks the three outcomes of handing an existing socket to create: a null result for a refusal,
// the same pointer for a pass-through, and a new object that takes over the descriptor for a real
// move.
TEST(SocketFactory, MoveRefusalsAndPassThroughs)
{
    auto a = makeWorker(2), b = makeWorker(2);
    std::shared_ptr<Socket> tls = std::make_shared<TlsLike>(a);
    std::shared_ptr<Socket> udp = UDP::create(a, INET_IPV4);
    std::shared_ptr<Socket> listener = TCPServer::create(a, NetAddr(0));
    std::shared_ptr<Socket> tcp = TCPClient::create(a, INET_IPV4);
    std::shared_ptr<Socket> closed = TCPClient::create(a, INET_IPV4);
    closed->disconnect();
    // The closed row needs a handle below 1, so the test waits for it and does not count on
    // disconnect having finished when it returns.
    ASSERT_TRUE(eventually([&]() { return closed->getHandle() < 1; }));
    {
        struct Case {
            const char* name;
            std::shared_ptr<IOWorker> worker;
            std::shared_ptr<Socket> socket;
            std::shared_ptr<Socket> expected;
        };
        // An expected nullptr is a refusal, an expected socket is the argument handed back. No row
        // moves a socket, so tcp and udp still hold their descriptors for the checks after the
        // table.
        const Case cases[] = {
            {"empty socket", b, nullptr, nullptr},
            {"tls on another worker", b, tls, tls},
            {"udp", b, udp, nullptr},
            {"listener", b, listener, nullptr},
            {"closed tcp", b, closed, nullptr},
            {"same worker", a, tcp, tcp},
            {"empty worker", nullptr, tcp, nullptr},
        };
        for (const Case& c : cases) EXPECT_EQ(TCP::create(c.worker, c.socket), c.expected) << c.name;
    }
    EXPECT_EQ(UDP::create(b, tcp), nullptr);
    // Has to run before the move to b below, which leaves udp with a handle of -1.
    EXPECT_EQ(UDP::create(a, udp), udp);
    EXPECT_EQ(UDP::create(b, tls), tls);
    EXPECT_EQ(RawSocket::create(a, INET_IPV4), nullptr);
    EXPECT_EQ(RawSocket::create(nullptr, INET_IPV6), nullptr);
    EXPECT_EQ(TCPClient::create(nullptr, INET_IPV4), nullptr);
    EXPECT_EQ(UDP::create(nullptr, INET_IPV4), nullptr);

    // Read before the move, since afterwards only the new object reports this number.
    const int udpHandle = udp->getHandle();
    std::shared_ptr<Socket> movedUdp = UDP::create(b, udp);
    ASSERT_TRUE(movedUdp);
    EXPECT_NE(movedUdp, udp);
    EXPECT_EQ(movedUdp->getHandle(), udpHandle);
    EXPECT_EQ(udp->getHandle(), -1);
    // releaseWorker expects the worker's content to expire, so the sockets made on the workers are
    // dropped first.
    tls.reset();
    udp.reset();
    movedUdp.reset();
    listener.reset();
    tcp.reset();
    closed.reset();
    releaseWorker(a);
    releaseWorker(b);
}

// A live connection moves to another worker mid-stream: bytes still in
// flight arrive on the new socket, in order, none lost.
TEST(SocketFactory, TcpMovesLiveConnectionMidStream)
{
    auto a = makeWorker(2), b = makeWorker(2);
    const uint16_t port = TestSupport::freeLoopbackPort();
    TestSupport::PeerProcess echo(TestSupport::socatTcpEcho(port));
    ASSERT_TRUE(TestSupport::waitForTcpListen(port));
    std::shared_ptr<Socket> old = connectedClient(a, port);
    const std::string data = TestSupport::randomBytes(4 << 20, 11);
    const size_t half = data.size() / 2;
    std::atomic<bool> firstSent{false};
    ASSERT_TRUE(old->async_send(SharedBuffer(data.data(), half),
                                [&](const Socket::WeakSocket&, const SharedBuffer&, int) { firstSent = true; }));
    // Read some of the echo on the old socket, blocking.
    std::string back(8192, '\0');
    // A result of 0 means another try; a negative one leaves the loop and fails the next
    // assertion. At most 8192 of the first 2097152 bytes are taken here, so the rest of their echo
    // is left for the new socket.
    int got = 0;
    while (got == 0) got = old->recv(&back[0], 8192, 2000);
    ASSERT_GT(got, 0);
    // Cuts the unused tail so that later chunks follow the last byte read: with 5000 bytes read,
    // the next one lands at index 5000.
    back.resize(got);
    ASSERT_TRUE(eventually([&]() { return firstSent.load(); }));

    const int handle = old->getHandle();
    std::shared_ptr<Socket> moved = TCP::create(b, old);
    ASSERT_TRUE(moved);
    ASSERT_NE(moved, old);
    EXPECT_EQ(moved->getHandle(), handle);
    EXPECT_EQ(old->getHandle(), -1);
    EXPECT_EQ(moved->getStatus(), NetStatus_connected);
    EXPECT_EQ(moved->getNetType(), NetType_TcpClient);

    std::mutex mutex;
    std::function<void(const std::shared_ptr<Socket>&)> receive;
    receive = [&](const std::shared_ptr<Socket>& s) {
        // The next receive is asked for only after this chunk is appended, which keeps the bytes
        // in order, and after the lock is released, as the mutex is not recursive.
        s->async_recv(
            [&](const Socket::WeakSocket& weak, const SharedBuffer& chunk) {
                {
                    std::lock_guard<std::mutex> guard(mutex);
                    back.append(chunk.buf(), chunk.size());
                }
                std::shared_ptr<Socket> alive = weak.lock();
                if (alive) receive(alive);
            },
            57344);
    };
    receive(moved);
    ASSERT_TRUE(moved->async_send(SharedBuffer(data.data() + half, data.size() - half), nullptr));
    ASSERT_TRUE(eventually(
        [&]() {
            std::lock_guard<std::mutex> guard(mutex);
            // With >= a surplus byte also ends the wait, and the comparison below then fails.
            return back.size() >= data.size();
        }));
    {
        std::lock_guard<std::mutex> guard(mutex);
        EXPECT_TRUE(back == data);
    }
    moved->disconnect();
    moved.reset();
    old.reset();
    releaseWorker(a);
    releaseWorker(b);
}
