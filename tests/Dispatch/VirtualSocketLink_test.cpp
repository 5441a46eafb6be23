// ctest-labels: threaded
// ctest-timeout: 300
// Virtual sockets over a transport of the test's own: FramedCarrier carries
// each socket's bytes in length-prefixed frames over a loopback TCP link to
// frame_bridge.py, which relays them to a real peer (socat, curl).
#include "FramedCarrier.h"
#include "SocketPeers.h"
#include "TestSupport.h"
#include "VirtualSocketKit.h"

#include "Base/Semaphore.h"

#include "Socket/HTTPServer.h"
#include "Socket/HTTPServerSession.h"
#include "Socket/TCPClient.h"
#include "Socket/WebSocketClient.h"

using namespace VirtualSocketKit;
using Public::Base::Semaphore;
using TestSupport::FramedCarrier;

namespace {

class VirtualSocketLinkTest : public ::testing::Test {
protected:
    std::shared_ptr<IOWorker> worker = makeWorker(4);
    std::shared_ptr<FramedCarrier> carrier = std::make_shared<FramedCarrier>(worker);
    TestSupport::TempDir dir;
    uint16_t carrierPort = TestSupport::freeLoopbackPort();
    uint16_t otherPort = TestSupport::freeLoopbackPort();
    std::unique_ptr<TestSupport::PeerProcess> bridge;

    // Starts the bridge and returns a virtual socket riding on a link to it.
    std::shared_ptr<VirtualSocket> bridged(const std::string& mode)
    {
        bridge.reset(new TestSupport::PeerProcess({TestSupport::systemPython(),
                                                   std::string(QK_SOURCE_DIR) + "/tests/support/frame_bridge.py", mode,
                                                   std::to_string(carrierPort), std::to_string(otherPort),
                                                   dir.file("ready")}));
        EXPECT_TRUE(eventually([&]() { return ::access(dir.file("ready").c_str(), F_OK) == 0; }));
        std::shared_ptr<Socket> link = TCPClient::create(worker, INET_IPV4);
        EXPECT_TRUE(link->connect(NetAddr("127.0.0.1", carrierPort), 5000));
        return carrier->attach(link);
    }
};

// Gathers everything a socket receives, one receive at a time.
struct Collector {
    std::mutex mutex;
    std::string data;
    static void arm(const std::shared_ptr<Collector>& self, const std::shared_ptr<Socket>& socket)
    {
        socket->async_recv(
            [self](const Socket::WeakSocket& weak, const SharedBuffer& bytes) {
                {
                    std::lock_guard<std::mutex> guard(self->mutex);
                    self->data.append(bytes.buf(), bytes.size());
                }
                std::shared_ptr<Socket> again = weak.lock();
                if (again) arm(self, again);
            },
            1 << 16);
    }
    size_t size()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return data.size();
    }
};

}  // namespace

// 10 MiB to socat's echo and back, byte for byte, with blocking and
// asynchronous sends mixed.
TEST_F(VirtualSocketLinkTest, TenMebibytesEchoedExactly)
{
    TestSupport::PeerProcess echo(TestSupport::socatTcpEcho(otherPort));
    ASSERT_TRUE(TestSupport::waitForTcpListen(otherPort));
    std::shared_ptr<VirtualSocket> socket = bridged("dial");
    ASSERT_EQ(socket->getStatus(), NetStatus_connected);
    std::shared_ptr<Collector> collector = std::make_shared<Collector>();
    Collector::arm(collector, socket);

    const std::string sent = TestSupport::randomBytes(10 << 20, 21);
    const size_t piece = 256 << 10;
    std::atomic<size_t> carried{0};
    for (size_t at = 0; at < sent.size(); at += piece) {
        const size_t n = std::min(piece, sent.size() - at);
        if ((at / piece) % 2 == 0) {
            EXPECT_EQ(socket->send(sent.data() + at, static_cast<uint32_t>(n), TestSupport::kHangMs), static_cast<int>(n));
            carried += n;
        } else {
            Semaphore done(0);
            ASSERT_TRUE(socket->async_send(SharedBuffer(sent.data() + at, n),
                                           [&](const Socket::WeakSocket&, const SharedBuffer&, int count) {
                                               carried += static_cast<size_t>(count);
                                               done.post();
                                           }));
            done.pend(TestSupport::kHangMs);
        }
    }
    EXPECT_EQ(carried.load(), sent.size());
    ASSERT_TRUE(eventually([&]() { return collector->size() >= sent.size(); }, 60000));
    std::lock_guard<std::mutex> guard(collector->mutex);
    EXPECT_TRUE(collector->data == sent);
}

// curl at the far end of the link gets a page from the HTTP server that was
// handed the virtual socket.
TEST_F(VirtualSocketLinkTest, CurlGetsAPageFromTheServerOverTheVirtualSocket)
{
    // The bridge first: the server's port, taken from the kernel's free ones,
    // could otherwise be one the fixture picked for the bridge.
    std::shared_ptr<VirtualSocket> socket = bridged("accept");
    std::shared_ptr<HTTPServer> server = std::make_shared<HTTPServer>(worker, "");
    ASSERT_TRUE(server->start(0));
    int owner = 0;
    std::atomic<bool> https{true};
    server->defaultHttpListen(&owner, "GET", HTTPListenCallback([&](const std::shared_ptr<HTTPServerSession>& session) {
                                  https = session->isHttps();
                                  const std::string page = "page over a virtual socket";
                                  session->response->content()->write(page.data(), (unsigned int)page.size());
                              }),
                              HTTPCacheType_Mem);
    server->inputSocket(socket, SharedBuffer());
    EXPECT_EQ(TestSupport::runCommand("curl -s --max-time 20 http://127.0.0.1:" + std::to_string(otherPort) + "/page"),
              "page over a virtual socket");
    EXPECT_FALSE(https.load());
    server->stop();
}

// A WebSocket client built over the virtual socket talks to the python
// websockets echo server at the far end: 10 MiB in 1 MiB messages come back
// exactly.
TEST_F(VirtualSocketLinkTest, WebSocketClientEchoesTenMebibytes)
{
    TestSupport::PeerProcess echo({TestSupport::systemPython(), std::string(QK_SOURCE_DIR) + "/tests/support/ws_peer.py",
                                   "echo", std::to_string(otherPort), dir.file("ws.out")});
    ASSERT_TRUE(TestSupport::waitForTcpListen(otherPort));
    std::shared_ptr<VirtualSocket> socket = bridged("dial");
    std::shared_ptr<WebSocketClient> client = std::make_shared<WebSocketClient>(socket, "");
    std::mutex mutex;
    std::string echoed;
    std::atomic<int> headers{0}, messages{0}, lost{0};
    ASSERT_TRUE(client->connect(
        Public::Base::URL("ws://127.0.0.1:" + std::to_string(otherPort) + "/echo"), 5000,
        WebSocketClient::RecvHeaderCallback(
            [&](const std::shared_ptr<WebSocketClient>&, const std::shared_ptr<HTTPHeader>&) { headers++; }),
        WebSocketClient::RecvDataCallback(
            [&](const std::shared_ptr<WebSocketClient>&, WebSocketDataType, const SharedBuffer& data) {
                std::lock_guard<std::mutex> guard(mutex);
                echoed.append(data.buf(), data.size());
                messages++;
            }),
        WebSocketClient::DisconnectCallback([&](const std::shared_ptr<WebSocketClient>&) { lost++; })));
    ASSERT_TRUE(eventually([&]() { return headers.load() == 1; }));

    const std::string sent = TestSupport::randomBytes(10 << 20, 33);
    const size_t piece = 1 << 20;
    for (size_t at = 0; at < sent.size(); at += piece)
        ASSERT_TRUE(client->send(WebSocketDataType_Binary, SharedBuffer(sent.data() + at, piece)));
    ASSERT_TRUE(eventually([&]() { return messages.load() == 10; }, 60000)) << messages.load();
    {
        std::lock_guard<std::mutex> guard(mutex);
        TestSupport::writeFile(dir.file("sent"), sent);
        TestSupport::writeFile(dir.file("echoed"), echoed);
    }
    EXPECT_EQ(TestSupport::sha256sumOf(dir.file("echoed")), TestSupport::sha256sumOf(dir.file("sent")));
    EXPECT_EQ(lost.load(), 0);
    client->disconnect();
}

// The link going down is the virtual socket's loss: its disconnect callback
// runs once and it stays finished.
TEST_F(VirtualSocketLinkTest, LinkLossIsTheSocketsLoss)
{
    TestSupport::PeerProcess echo(TestSupport::socatTcpEcho(otherPort));
    ASSERT_TRUE(TestSupport::waitForTcpListen(otherPort));
    std::shared_ptr<VirtualSocket> socket = bridged("dial");
    Events events;
    socket->setDisconnectCallback(events.onDisconnect());
    std::shared_ptr<Collector> collector = std::make_shared<Collector>();
    Collector::arm(collector, socket);
    bridge->stop();
    ASSERT_TRUE(eventually([&]() { return events.disconnects.load() == 1; }));
    EXPECT_EQ(socket->getStatus(), NetStatus_notconnected);
    socket->updateStatus(NetStatus_connected);
    EXPECT_EQ(socket->getStatus(), NetStatus_notconnected);
    EXPECT_EQ(events.disconnects.load(), 1);
}
