// ctest-labels: threaded
// ctest-timeout: 300
#include "Socket/TCPServer.h"

#include "DescriptorShortage.h"
#include "LoopbackConnect.h"
#include "NetNamespace.h"
#include "PrivateNetwork.h"
#include "SocketTestKit.h"

#include <poll.h>

#include <chrono>
#include <thread>

using namespace Public::Network;
using namespace SocketTestKit;
using TestSupport::eventually;

namespace {

// Each test gets its own fixture and so its own worker. A test's local sockets go out of scope
// when its body ends, before TearDown releases the worker they were created on.
class TcpListenerTest : public ::testing::Test {
protected:
    void TearDown() override { releaseWorker(worker); }
    std::shared_ptr<IOWorker> worker = makeWorker(4);
};

// The connect's result is dropped and the descriptor is returned either way, so a caller may aim
// it at a port nobody listens on any more. The caller owns the descriptor and must close it.
int rawConnect(uint16_t port, bool nonblocking = false)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | (nonblocking ? SOCK_NONBLOCK : 0), 0);
    TestSupport::connectToLoopback(fd, port);
    return fd;
}

// Sends text on a blocking descriptor and reads the same length back.
std::string roundTrip(int fd, const std::string& text)
{
    ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    std::string back;
    char buffer[256];
    // TCP keeps no message boundaries, so the echo may come in pieces: "warm" can arrive as 1 byte
    // and then 3. The loop counts bytes until the length sent is reached.
    while (back.size() < text.size()) {
        pollfd entry{fd, POLLIN, 0};
        // Each wait is bounded to 30 seconds. On a time-out, an error or the end of the stream the
        // text read so far is returned, so a silent server fails the caller's comparison instead
        // of hanging the test.
        if (::poll(&entry, 1, 30000) <= 0) break;
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) break;
        back.append(buffer, n);
    }
    return back;
}

}  // namespace

TEST_F(TcpListenerTest, BindRules)
{
    // Port 0 gives a listener with no descriptor yet, hence the handle of -1; the bind below is
    // what opens it.
    std::shared_ptr<Socket> unbound = TCPServer::create(worker, NetAddr(0));
    ASSERT_TRUE(unbound);
    EXPECT_EQ(unbound->getHandle(), -1);
    const uint16_t port = TestSupport::freeLoopbackPort();
    ASSERT_TRUE(unbound->bind(NetAddr("127.0.0.1", port), true));
    EXPECT_GT(unbound->getHandle(), 0);
    EXPECT_EQ(unbound->getMyAddr(), NetAddr("127.0.0.1", port));
    EXPECT_EQ(unbound->getStatus(), NetStatus_notconnected);
    EXPECT_EQ(unbound->getNetType(), NetType_TcpServer);
    EXPECT_EQ(unbound->getOtherAddr().toString(), "");
    // Bound once; the first binding stays.
    EXPECT_FALSE(unbound->bind(NetAddr("127.0.0.1", TestSupport::freeLoopbackPort()), true));
    // A port already listened on, with and without address reuse.
    EXPECT_FALSE(TCPServer::create(worker, NetAddr("127.0.0.1", port)));
    std::shared_ptr<Socket> again = TCPServer::create(worker, NetAddr(0));
    EXPECT_FALSE(again->bind(NetAddr("127.0.0.1", port), false));
    EXPECT_FALSE(TCPServer::create(nullptr, NetAddr("127.0.0.1", port)));
}

TEST_F(TcpListenerTest, AcceptedSockets)
{
    const uint16_t port = TestSupport::freeLoopbackPort();
    std::shared_ptr<Socket> listener = TCPServer::create(worker, NetAddr("127.0.0.1", port));
    ASSERT_TRUE(listener);
    // The callback runs on the worker's threads while the test body reads the list, so both sides
    // take this mutex.
    std::mutex mutex;
    std::vector<std::shared_ptr<Socket>> got;
    auto onAccept = [&](const Socket::WeakSocket&, const std::shared_ptr<Socket>& c) {
        std::lock_guard<std::mutex> guard(mutex);
        got.push_back(c);
    };
    ASSERT_TRUE(listener->async_accept(onAccept));
    std::shared_ptr<Socket> client = TCPClient::create(worker, INET_IPV4);
    ASSERT_TRUE(client->connect(NetAddr("127.0.0.1", port), 2000));
    // One accept, one connection: the next waits in the backlog.
    std::shared_ptr<Socket> second = TCPClient::create(worker, INET_IPV4);
    // The kernel completes the handshake on its own, so this connect succeeds although the single
    // async_accept asked for covers one connection only.
    ASSERT_TRUE(second->connect(NetAddr("127.0.0.1", port), 2000));
    ASSERT_TRUE(eventually([&]() {
        std::lock_guard<std::mutex> guard(mutex);
        return got.size() == 1;
    }));
    // Gives a wrong second callback time to show itself; the count is then checked again and must
    // still be 1.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::shared_ptr<Socket> accepted;
    {
        std::lock_guard<std::mutex> guard(mutex);
        ASSERT_EQ(got.size(), 1u);
        accepted = got[0];
    }
    EXPECT_EQ(accepted->getNetType(), NetType_TcpConnection);
    EXPECT_EQ(accepted->getStatus(), NetStatus_connected);
    EXPECT_EQ(accepted->inet(), INET_IPV4);
    linger value{};
    int length = sizeof(value);
    ASSERT_TRUE(accepted->getSocketOpt(SOL_SOCKET, SO_LINGER, &value, &length));
    EXPECT_EQ(value.l_onoff, 1);
    EXPECT_EQ(value.l_linger, 0);
    // Asking again needs no new client: the second connection is already waiting and brings the
    // count to 2.
    ASSERT_TRUE(listener->async_accept(onAccept));
    ASSERT_TRUE(eventually([&]() {
        std::lock_guard<std::mutex> guard(mutex);
        return got.size() == 2;
    }));
    // The blocking accept.
    std::shared_ptr<Socket> third = TCPClient::create(worker, INET_IPV4);
    ASSERT_TRUE(third->connect(NetAddr("127.0.0.1", port), 2000));
    // The first two connections have been taken by now, so the third is the only one waiting and
    // the addresses must match. The accept after it finds nobody and gives up after 50 ms.
    std::shared_ptr<Socket> blocking = listener->accept(2000);
    ASSERT_TRUE(blocking);
    EXPECT_EQ(blocking->getOtherAddr(), third->getMyAddr());
    EXPECT_FALSE(listener->accept(50));
}

// A listener listens on the address it was given, not on every interface:
// given 127.0.0.1 it refuses connections to the host's other address (a
// veth interface in this program's own network namespace), and the other
// way round. An empty address still listens on every interface.
TEST_F(TcpListenerTest, ListensOnlyOnTheAddressGiven)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    // Static, so the interfaces are added once per process: running the commands again, as with a
    // repeated test, would fail because qk0 already exists.
    static const bool added = TestSupport::netSetup(
        "ip link add qk0 type veth peer name qk1 && ip addr add 10.79.0.1/24 dev qk0 && "
        "ip link set qk1 up && ip link set qk0 up");
    ASSERT_TRUE(added);
    struct Case {
        const char* listenOn;  // "" listens on NetAddr(port)
        bool onLoopback, onOther;
    };
    for (const Case& c : {Case{"127.0.0.1", true, false}, Case{"10.79.0.1", false, true},
                          Case{"localhost", true, false}, Case{"", true, true}}) {
        SCOPED_TRACE(c.listenOn);
        const uint16_t port = TestSupport::freeLoopbackPort();
        const NetAddr at = *c.listenOn ? NetAddr(c.listenOn, port) : NetAddr(port);
        std::shared_ptr<Socket> listener = TCPServer::create(worker, at);
        ASSERT_TRUE(listener);
        EXPECT_EQ(listener->getMyAddr(), at);
        for (const char* target : {"127.0.0.1", "10.79.0.1"}) {
            std::shared_ptr<Socket> client = TCPClient::create(worker, INET_IPV4);
            const bool expected = std::string(target) == "127.0.0.1" ? c.onLoopback : c.onOther;
            EXPECT_EQ(client->connect(NetAddr(target, port), 2000), expected) << "to " << target;
        }
        listener->disconnect();
    }
}

// After disconnect no accept callback starts; the listener may go inside
// its own callback.
TEST_F(TcpListenerTest, NoCallbackAfterDisconnectAndReleaseInsideCallback)
{
    const uint16_t port = TestSupport::freeLoopbackPort();
    std::shared_ptr<Socket> listener = TCPServer::create(worker, NetAddr("127.0.0.1", port));
    std::atomic<int> calls{0};
    ASSERT_TRUE(listener->async_accept([&](const Socket::WeakSocket&, const std::shared_ptr<Socket>&) { calls++; }));
    ASSERT_TRUE(listener->disconnect());
    const int fd = rawConnect(port);
    // A callback that must not come cannot be waited for, so the test allows it 200 ms to appear
    // before checking the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(calls.load(), 0);
    ::close(fd);

    const uint16_t port2 = TestSupport::freeLoopbackPort();
    // The callback shares this holder, so clearing it there drops the listener's reference from
    // within the listener's own callback.
    auto holder = std::make_shared<SafeSharedPtr<Socket>>(TCPServer::create(worker, NetAddr("127.0.0.1", port2)));
    std::atomic<bool> released{false};
    holder->getPtr()->async_accept([holder, &released](const Socket::WeakSocket&, const std::shared_ptr<Socket>&) {
        holder->setPtr(nullptr);
        // Set after the release, so seeing it true also proves that letting the listener go did
        // not block on the callback still running.
        released = true;
    });
    const int fd2 = rawConnect(port2);
    ASSERT_TRUE(eventually([&]() { return released.load(); }));
    ::close(fd2);
}

// 1000 concurrent connections from python, each echoed by our server.
TEST_F(TcpListenerTest, ThousandConcurrentConnectionsAllServed)
{
    // The server's end of every connection takes a descriptor in this process, and all 1000 are
    // open together. The python program raises its own limit separately.
    raiseDescriptorLimit();
    const uint16_t port = TestSupport::freeLoopbackPort();
    EchoServer server(worker, port);
    ASSERT_TRUE(server.ok());
    // The script opens all its connections before sending anything and reads only after all sends,
    // so none is finished early. Each message is 11 bytes and unique, such as "conn-00007;" for i
    // = 7, so an echo delivered to the wrong connection is not counted.
    const std::string program = R"(
import resource, selectors, socket, sys
resource.setrlimit(resource.RLIMIT_NOFILE, (4096, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
port, count = int(sys.argv[1]), int(sys.argv[2])
socks = [socket.create_connection(("127.0.0.1", port)) for _ in range(count)]
for i, s in enumerate(socks):
    s.sendall(b"conn-%05d;" % i)
ok = 0
for i, s in enumerate(socks):
    s.settimeout(120)
    want = b"conn-%05d;" % i
    got = b""
    while len(got) < len(want):
        chunk = s.recv(64)
        if not chunk:
            break
        got += chunk
    ok += got == want
print(ok)
)";
    TestSupport::TempDir dir;
    TestSupport::writeFile(dir.file("clients.py"), program);
    const std::string out = TestSupport::runCommand(std::string(TestSupport::systemPython()) + " " +
                                                    dir.file("clients.py") + " " + std::to_string(port) + " 1000");
    EXPECT_EQ(out, "1000\n");
    EXPECT_EQ(server.accepted(), 1000);
}

// Descriptors exhausted at accept: dead sockets are handed over, and once
// descriptors free up the listener serves again.
TEST_F(TcpListenerTest, WorksAgainAfterDescriptorsRunOut)
{
    const uint16_t port = TestSupport::freeLoopbackPort();
    EchoServer server(worker, port);
    ASSERT_TRUE(server.ok());
    // One served connection first (the sanitizers' own checks need
    // descriptors on their first pass through the accept path).
    const int warm = rawConnect(port);
    EXPECT_EQ(roundTrip(warm, "warm"), "warm");
    ::close(warm);
    // Made before the shortage begins, because creating a socket needs a free descriptor while
    // connecting an existing one does not.
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    TestSupport::DescriptorShortage shortage;
    ASSERT_TRUE(shortage.lowered());
    ASSERT_EQ(TestSupport::connectToLoopback(client, port), 0);
    // The outcome is only stored here and checked after the restore, so the limit is put back
    // whether or not a dead socket was seen.
    const bool sawDead = eventually([&]() { return server.dead() > 0; });
    ASSERT_TRUE(shortage.restore());
    EXPECT_TRUE(sawDead);
    // This is the same connection that was made during the shortage, not a new one: it stayed
    // queued in the kernel and must be accepted and echoed now.
    EXPECT_EQ(roundTrip(client, "still here"), "still here");
    ::close(client);
}
