// ctest-labels: threaded
// ctest-timeout: 300
#include "Socket/TCPClient.h"
#include "Socket/TCPServer.h"

#include "Socket/SocketSeam.h"
#include "LogCapture.h"
#include "SocketTestKit.h"

#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <thread>

using namespace Public::Network;
using namespace SocketTestKit;
using Public::Base::SharedBuffer;
using TestSupport::eventually;

namespace {

// Records a socket's callbacks.
struct Record {
    std::mutex mutex;
    std::vector<std::string> disconnects;
    std::string received;
    std::atomic<int> receives{0};
    std::atomic<int> sends{0};
    std::atomic<int> sentBytes{0};

    Socket::DisconnectedCallback onDisconnect()
    {
        return [this](const Socket::WeakSocket&, const std::string& reason) {
            std::lock_guard<std::mutex> guard(mutex);
            disconnects.push_back(reason);
        };
    }
    Socket::ReceivedCallback onData()
    {
        return [this](const Socket::WeakSocket&, const SharedBuffer& data) {
            std::lock_guard<std::mutex> guard(mutex);
            received.append(data.buf(), data.size());
            receives++;
        };
    }
    size_t disconnectCount()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return disconnects.size();
    }
    std::string text()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return received;
    }
};

// Keeps one receive pending until the socket reports or stops.
void keepReceiving(const std::shared_ptr<Socket>& socket, Record& record)
{
    socket->async_recv(
        [&record](const Socket::WeakSocket& weak, const SharedBuffer& data) {
            record.onData()(weak, data);
            std::shared_ptr<Socket> alive = weak.lock();
            if (alive) keepReceiving(alive, record);
        },
        57344);
}

class TcpSocketTest : public ::testing::Test {
protected:
    void TearDown() override { releaseWorker(worker); }
    std::shared_ptr<IOWorker> worker = makeWorker(4);
};

}  // namespace

TEST_F(TcpSocketTest, RefusedAndLiteralConnects)
{
    const uint16_t closed = TestSupport::freeLoopbackPort();
    std::shared_ptr<Socket> client = TCPClient::create(worker, INET_IPV4);
    ConnectResult result;
    ASSERT_TRUE(client->async_connect(NetAddr("127.0.0.1", closed), result.callback(), 30000));
    ASSERT_TRUE(eventually([&]() { return result.calls.load() == 1; }));
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.text, "Connection refused");
    EXPECT_EQ(client->getStatus(), NetStatus_notconnected);

    // Blocking form, and "LOCALHOST" answered without a lookup.
    std::shared_ptr<Socket> blocking = TCPClient::create(worker, INET_IPV4);
    EXPECT_FALSE(blocking->connect(NetAddr("127.0.0.1", closed), 1000));
    ConnectResult named;
    std::shared_ptr<Socket> byName = TCPClient::create(worker, INET_IPV4);
    ASSERT_TRUE(byName->async_connect(NetAddr("LOCALHOST", closed), named.callback(), 30000));
    ASSERT_TRUE(eventually([&]() { return named.calls.load() == 1; }));
    EXPECT_EQ(named.text, "Connection refused");
}

// Gathered sends through socat's echo: one report each with the totals;
// the buffers are moved past what was sent.
TEST_F(TcpSocketTest, GatheredSendsThroughSocatEcho)
{
    const uint16_t port = TestSupport::freeLoopbackPort();
    TestSupport::PeerProcess echo(TestSupport::socatTcpEcho(port));
    ASSERT_TRUE(TestSupport::waitForTcpListen(port));
    std::shared_ptr<Socket> client = connectedClient(worker, port);
    ASSERT_EQ(client->getStatus(), NetStatus_connected);
    linger value{};
    int length = sizeof(value);
    ASSERT_TRUE(client->getSocketOpt(SOL_SOCKET, SO_LINGER, &value, &length));
    EXPECT_EQ(value.l_onoff, 1);
    EXPECT_EQ(value.l_linger, 0);
    EXPECT_FALSE(client->setSocketOpt(SOL_SOCKET, SO_LINGER, nullptr, 0));

    Record record;
    client->setDisconnectCallback(record.onDisconnect());
    keepReceiving(client, record);

    const std::string a(100, 'a'), c(50, 'c');
    std::vector<Socket::SBuf> pieces = {Socket::SBuf(a.data(), 100), Socket::SBuf(nullptr, 0),
                                        Socket::SBuf(c.data(), 50)};
    std::vector<Socket::SBuf> reported;
    std::atomic<int> total{-1};
    ASSERT_TRUE(client->async_send(pieces, [&](const Socket::WeakSocket&, const std::vector<Socket::SBuf>& done, int n) {
        reported = done;
        total = n;
    }));
    ASSERT_TRUE(eventually([&]() { return total.load() >= 0; }));
    EXPECT_EQ(total.load(), 150);
    ASSERT_EQ(reported.size(), 3u);
    EXPECT_EQ(reported[0].sendlen, 100u);
    EXPECT_EQ(reported[1].sendlen, 0u);
    EXPECT_EQ(reported[2].sendlen, 50u);

    std::vector<std::shared_ptr<Socket::SendBuffer>> vec = {std::make_shared<TextSendBuffer>("hello "),
                                                            std::make_shared<TextSendBuffer>("world"),
                                                            std::make_shared<TextSendBuffer>("")};
    std::atomic<int> vecTotal{-1};
    ASSERT_TRUE(client->async_send(vec, [&](const Socket::WeakSocket&,
                                            const std::vector<std::shared_ptr<Socket::SendBuffer>>&, int n) { vecTotal = n; }));
    ASSERT_TRUE(eventually([&]() { return vecTotal.load() >= 0; }));
    EXPECT_EQ(vecTotal.load(), 11);
    for (const auto& sb : vec) EXPECT_EQ(sb->bufferlen(), 0u);

    std::list<std::shared_ptr<Socket::SendBuffer>> list = {std::make_shared<TextSendBuffer>("!"), std::make_shared<TextSendBuffer>("?")};
    std::atomic<int> listTotal{-1};
    ASSERT_TRUE(client->async_send(list, [&](const Socket::WeakSocket&,
                                             const std::list<std::shared_ptr<Socket::SendBuffer>>&, int n) { listTotal = n; }));
    ASSERT_TRUE(eventually([&]() { return listTotal.load() >= 0; }));
    EXPECT_EQ(listTotal.load(), 2);

    const std::string expected = a + c + "hello world!?";
    ASSERT_TRUE(eventually([&]() { return record.text().size() >= expected.size(); }));
    EXPECT_EQ(record.text(), expected);

    // Refused at the call.
    EXPECT_FALSE(client->async_send(SharedBuffer(), nullptr));
    EXPECT_FALSE(client->async_send(std::vector<Socket::SBuf>(), nullptr));
    EXPECT_FALSE(client->async_recv([](const Socket::WeakSocket&, const SharedBuffer&) {}, 0));
    EXPECT_FALSE(client->async_recv([](const Socket::WeakSocket&, const SharedBuffer&) {}, -5));
    EXPECT_FALSE(client->async_recv(Socket::ReceivedCallback(), 10));
    EXPECT_EQ(record.disconnectCount(), 0u);
}

// A resetting, closing or half-closing peer: exactly one "recv error", and
// the pending receive's own callback never runs; a send failing too on
// another thread adds no second report.
// The echo backs up while our send is in flight and nothing is received:
// the receive started then brings the whole echo back and the send ends.
TEST_F(TcpSocketTest, ReceiveStartedUnderBackedUpSendGetsWholeEcho)
{
    const uint16_t port = TestSupport::freeLoopbackPort();
    TestSupport::PeerProcess echo(TestSupport::socatTcpEcho(port));
    ASSERT_TRUE(TestSupport::waitForTcpListen(port));
    std::shared_ptr<Socket> client = connectedClient(worker, port);
    const std::string data = TestSupport::randomBytes(16 << 20, 23);
    std::atomic<int> sent{-1};
    ASSERT_TRUE(client->async_send(SharedBuffer(data.data(), data.size()),
                                   [&sent](const Socket::WeakSocket&, const SharedBuffer&, int n) { sent = n; }));
    // Backed up: our receive queue holds bytes and has stopped growing.
    int queued = -1, steady = 0;
    ASSERT_TRUE(eventually(
        [&]() {
            int now = 0;
            if (::ioctl(client->getHandle(), FIONREAD, &now) != 0) return false;
            steady = now > 0 && now == queued ? steady + 1 : 0;
            queued = now;
            return steady >= 20;
        }, TestSupport::kHangMs, 10));
    Record record;
    keepReceiving(client, record);
    auto receivedSize = [&record]() {
        std::lock_guard<std::mutex> guard(record.mutex);
        return record.received.size();
    };
    ASSERT_TRUE(eventually([&]() { return receivedSize() >= data.size(); }, TestSupport::kHangMs, 10))
        << "received " << receivedSize() << " of " << data.size() << ", sent " << sent.load();
    EXPECT_TRUE(record.text() == data);
    EXPECT_TRUE(eventually([&]() { return sent.load() == static_cast<int>(data.size()); }));
    client->disconnect();
}

TEST_F(TcpSocketTest, PeerEndsGiveOneDisconnectReport)
{
    for (const char* mode : {"reset", "close", "halfclose"}) {
        SCOPED_TRACE(mode);
        PythonPeer peer(mode);
        std::shared_ptr<Socket> client = connectedClient(worker, peer.port);
        Record record;
        client->setDisconnectCallback(record.onDisconnect());
        ASSERT_TRUE(client->async_recv(record.onData(), 1024));
        std::atomic<bool> stop{false};
        std::thread sender([&]() {
            const SharedBuffer chunk(std::string(4096, 'x').c_str());
            while (!stop.load() && client->getStatus() == NetStatus_connected) {
                std::atomic<bool> done{false};
                if (!client->async_send(chunk, [&done](const Socket::WeakSocket&, const SharedBuffer&, int) { done = true; }))
                    break;
                eventually([&]() { return done.load() || stop.load() || client->getStatus() != NetStatus_connected; }, 2000, 1);
            }
        });
        ASSERT_TRUE(eventually([&]() { return record.disconnectCount() >= 1; }));
        stop = true;
        sender.join();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::lock_guard<std::mutex> guard(record.mutex);
        ASSERT_EQ(record.disconnects.size(), 1u);
        EXPECT_TRUE(record.disconnects[0] == "recv error" || record.disconnects[0] == "send error")
            << record.disconnects[0];
        EXPECT_EQ(record.receives.load(), 0);
        EXPECT_EQ(client->getStatus(), NetStatus_notconnected);
    }
}

// disconnect() inside the receive callback: it returns at once, nothing of
// the socket runs afterwards, and the close runs on the strand.
TEST_F(TcpSocketTest, DisconnectInsideOwnCallbackStopsEverything)
{
    const uint16_t port = TestSupport::freeLoopbackPort();
    TestSupport::PeerProcess echo(TestSupport::socatTcpEcho(port));
    ASSERT_TRUE(TestSupport::waitForTcpListen(port));
    std::shared_ptr<Socket> client = connectedClient(worker, port);
    Record record;
    client->setDisconnectCallback(record.onDisconnect());
    std::atomic<int> after{0};
    std::atomic<bool> disconnected{false};
    ASSERT_TRUE(client->async_recv(
        [&](const Socket::WeakSocket& weak, const SharedBuffer&) {
            std::shared_ptr<Socket> self = weak.lock();
            EXPECT_TRUE(self->disconnect());
            disconnected = true;
            // Already refused or never reported.
            self->async_recv([&after](const Socket::WeakSocket&, const SharedBuffer&) { after++; }, 100);
        },
        100));
    ASSERT_TRUE(client->async_send(SharedBuffer("ping"), nullptr));
    ASSERT_TRUE(eventually([&]() { return disconnected.load(); }));
    ASSERT_TRUE(eventually([&]() { return client->getStatus() == NetStatus_notconnected; }));
    EXPECT_EQ(client->getHandle(), -1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(after.load(), 0);
    EXPECT_EQ(record.disconnectCount(), 0u);
    EXPECT_FALSE(client->async_send(SharedBuffer("late"), nullptr));
}

// The last reference released inside the socket's own callbacks, many
// times over: the destructor does not wait for itself.
TEST_F(TcpSocketTest, DestroyedInsideOwnCallback)
{
    const uint16_t port = TestSupport::freeLoopbackPort();
    TestSupport::PeerProcess echo(TestSupport::socatTcpEcho(port));
    ASSERT_TRUE(TestSupport::waitForTcpListen(port));
    std::atomic<int> destroyed{0};
    const int rounds = 20;
    for (int i = 0; i < rounds; ++i) {
        auto holder = std::make_shared<SafeSharedPtr<Socket>>(connectedClient(worker, port));
        std::shared_ptr<Socket> client = holder->getPtr();
        client->async_recv(
            [holder, &destroyed](const Socket::WeakSocket&, const SharedBuffer&) {
                holder->setPtr(nullptr);
                destroyed++;
            },
            100);
        client->async_send(SharedBuffer("x"), nullptr);
        client.reset();
    }
    ASSERT_TRUE(eventually([&]() { return destroyed.load() == rounds; }));
}

// A peer that never reads: the send is stuck; disconnect() from another
// thread ends it silently and the destructor returns.
TEST_F(TcpSocketTest, StuckSendEndsSilentlyOnDisconnect)
{
    PythonPeer peer("noread");
    std::shared_ptr<Socket> client = connectedClient(worker, peer.port);
    client->setSocketBuffer(16384, 16384);
    Record record;
    client->setDisconnectCallback(record.onDisconnect());
    std::string big(32 << 20, 'z');
    std::atomic<int> reported{0};
    ASSERT_TRUE(client->async_send(SharedBuffer(big.data(), big.size()),
                                   [&reported](const Socket::WeakSocket&, const SharedBuffer&, int) { reported++; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(reported.load(), 0);
    std::thread other([&]() { client->disconnect(); });
    other.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    client.reset();
    EXPECT_EQ(reported.load(), 0);
    EXPECT_EQ(record.disconnectCount(), 0u);
}

// The orderly close right after the last send: the reader gets every byte
// (no reset), though the socket had SO_LINGER {1,0}.
TEST_F(TcpSocketTest, OrderlyDisconnectDeliversEveryByte)
{
    PythonPeer peer("sink");
    std::shared_ptr<Socket> client = connectedClient(worker, peer.port);
    const std::string data = TestSupport::randomBytes(8 << 20, 7);
    std::atomic<int> sent{-1};
    ASSERT_TRUE(client->async_send(SharedBuffer(data.data(), data.size()),
                                   [&sent](const Socket::WeakSocket& weak, const SharedBuffer&, int n) {
                                       sent = n;
                                       weak.lock()->disconnect();
                                   }));
    const std::string result = peer.result();
    EXPECT_EQ(sent.load(), static_cast<int>(data.size()));
    TestSupport::TempDir dir;
    TestSupport::writeFile(dir.file("sent"), data);
    EXPECT_EQ(result, TestSupport::sha256sumOf(dir.file("sent")) + " " + std::to_string(data.size()));
}

// The caller's own SO_LINGER {1,0} asks for an abort: the close resets
// even with nothing on its way, and no FIN comes before the reset.
TEST_F(TcpSocketTest, LingerZeroSetByTheCallerMakesTheCloseAnAbort)
{
    PlainConnection connection(worker);
    ASSERT_GE(connection.peer, 0);
    std::shared_ptr<Socket>& client = connection.client;
    const int peer = connection.peer;
    const timeval bound = {120, 0};
    ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
    std::atomic<bool> sent{false};
    ASSERT_TRUE(client->async_send(SharedBuffer("hello", 5),
                                   [&sent](const Socket::WeakSocket&, const SharedBuffer&, int) { sent = true; }));
    ASSERT_TRUE(eventually([&sent]() { return sent.load(); }));
    linger abort;
    abort.l_onoff = 1;
    abort.l_linger = 0;
    ASSERT_TRUE(client->setSocketOpt(SOL_SOCKET, SO_LINGER, &abort, sizeof(abort)));
    client->disconnect();
    std::string got;
    char buffer[64];
    ssize_t n;
    while ((n = ::recv(peer, buffer, sizeof(buffer), 0)) > 0) got.append(buffer, static_cast<size_t>(n));
    const int error = n < 0 ? errno : 0;
    EXPECT_EQ(error, ECONNRESET) << "after " << got.size() << " bytes: " << (n == 0 ? "a FIN" : std::strerror(error));
}

// The peer sends and closes at once, so the end of the stream is there
// while the data's callback still runs (it re-armed the receive first):
// the disconnect report waits until that callback has returned.
TEST_F(TcpSocketTest, DisconnectReportWaitsForTheReceiveBeforeIt)
{
    PlainListener listener;
    ASSERT_NE(listener.port, 0);
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        std::shared_ptr<Socket> client = connectedClient(worker, listener.port);
        const int peer = listener.accept();
        ASSERT_GE(peer, 0);
        std::atomic<bool> inside{false};
        std::atomic<int> overlapped{0};
        std::atomic<int> told{0};
        std::atomic<int> later{0};
        client->setDisconnectCallback([&](const Socket::WeakSocket&, const std::string&) {
            if (inside.load()) overlapped++;
            told++;
        });
        ASSERT_TRUE(client->async_recv(
            [&](const Socket::WeakSocket& weak, const SharedBuffer&) {
                inside = true;
                std::shared_ptr<Socket> self = weak.lock();
                if (self) self->async_recv([&later](const Socket::WeakSocket&, const SharedBuffer&) { later++; }, 1024);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                inside = false;
            },
            1024));
        ASSERT_EQ(::send(peer, "hello", 5, 0), 5);
        ::close(peer);
        ASSERT_TRUE(eventually([&]() { return told.load() == 1; }));
        EXPECT_EQ(overlapped.load(), 0);
        EXPECT_EQ(later.load(), 0);
        client->disconnect();
    }
}

// The peer's last bytes and its end of stream arrive together, so one
// readiness event carries both: the receive re-armed by the data's callback
// still learns of the end at once and the disconnect is reported. A reset
// that comes with the last bytes is learnt at the latest by the next send.
TEST_F(TcpSocketTest, EndArrivingWithTheLastBytesIsReported)
{
    PlainListener listener;
    ASSERT_NE(listener.port, 0);
    for (bool reset : {false, true}) {
        for (int round = 0; round < 8; ++round) {
            SCOPED_TRACE(std::string(reset ? "reset" : "end") + " round " + std::to_string(round));
            std::shared_ptr<Socket> client = connectedClient(worker, listener.port);
            const int peer = listener.accept();
            ASSERT_GE(peer, 0);
            std::atomic<int> told{0};
            std::atomic<int> received{0};
            client->setDisconnectCallback([&](const Socket::WeakSocket&, const std::string&) { told++; });
            std::function<void(const Socket::WeakSocket&, const SharedBuffer&)> onData =
                [&](const Socket::WeakSocket& weak, const SharedBuffer& data) {
                    received += static_cast<int>(data.size());
                    std::shared_ptr<Socket> self = weak.lock();
                    if (self) self->async_recv(onData, 1024);
                };
            ASSERT_TRUE(client->async_recv(onData, 1024));
            ASSERT_EQ(::send(peer, "hello", 5, 0), 5);
            if (reset) {
                linger abort{1, 0};
                ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
            }
            ::close(peer);
            if (reset) {
                ASSERT_TRUE(eventually([&]() { return told.load() == 1 || received.load() == 5; }));
                client->async_send(SharedBuffer("answer"), nullptr);
            } else {
                EXPECT_TRUE(eventually([&]() { return received.load() == 5; }));
            }
            ASSERT_TRUE(eventually([&]() { return told.load() == 1; }));
            client->disconnect();
        }
    }
}

// A receive reads again into the block of an earlier one only once its
// receiver has let that block go: blocks a receiver keeps (one in two here,
// and every one of a round of large asks) still hold their own bytes after
// many more receives, small and large asks taking turns.
TEST_F(TcpSocketTest, ReceivedBlocksKeptByTheReceiverAreNeverReadInto)
{
    PlainConnection connection(worker);
    ASSERT_GE(connection.peer, 0);
    std::shared_ptr<Socket>& client = connection.client;
    const int peer = connection.peer;
    std::mutex mutex;
    std::vector<std::pair<SharedBuffer, std::string>> kept;
    std::atomic<int> received{0};
    std::function<void(const Socket::WeakSocket&, const SharedBuffer&)> onData =
        [&](const Socket::WeakSocket& weak, const SharedBuffer& data) {
            const int index = received.load();
            if (index % 2 == 0 || (index / 8) % 2 == 1) {
                std::lock_guard<std::mutex> guard(mutex);
                kept.emplace_back(data, data.toStdString());
            }
            std::shared_ptr<Socket> self = weak.lock();
            // Asks of 896 and 57344 bytes take turns every eight receives.
            if (self) self->async_recv(onData, (index + 1) / 8 % 2 == 0 ? 896 : 57344);
            received++;
        };
    ASSERT_TRUE(client->async_recv(onData, 896));
    for (int i = 0; i < 64; ++i) {
        const std::string message = "message " + std::to_string(i) + " " + std::string(i * 7 % 300, char('a' + i % 26));
        ASSERT_EQ(::send(peer, message.data(), message.size(), 0), static_cast<ssize_t>(message.size()));
        ASSERT_TRUE(eventually([&]() { return received.load() == i + 1; })) << i;
    }
    std::lock_guard<std::mutex> guard(mutex);
    ASSERT_EQ(kept.size(), 48u);
    for (const auto& entry : kept) EXPECT_EQ(entry.first.toStdString(), entry.second);
    client->disconnect();
}

// Once the worker is uninitialised nothing of its sockets reports any more:
// an operation asked for then is refused at the call, never accepted and
// left without its callback.
TEST_F(TcpSocketTest, OperationsAfterTheWorkerIsGoneAreRefused)
{
    PlainConnection connection(worker);
    ASSERT_GE(connection.peer, 0);
    std::shared_ptr<Socket>& client = connection.client;
    const int peer = connection.peer;
    worker->uninit();
    EXPECT_EQ(client->getStatus(), NetStatus_connected);
    EXPECT_FALSE(client->async_recv([](const Socket::WeakSocket&, const SharedBuffer&) {}, 1024));
    EXPECT_FALSE(client->async_send(SharedBuffer("late"), [](const Socket::WeakSocket&, const SharedBuffer&, int) {}));
    client->disconnect();
    client.reset();
}

// Sends racing the owner's close from another thread: each is refused at
// the call or taken; none meets the closed socket as a failure to log.
TEST_F(TcpSocketTest, SendsRacingTheCloseAreRefusedQuietly)
{
    TestSupport::LogCapture log;
    PythonPeer peer("sink");
    std::shared_ptr<Socket> client = connectedClient(worker, peer.port);
    std::atomic<bool> refused{false};
    std::thread sender([&]() {
        const SharedBuffer chunk(std::string(512, 's').c_str());
        for (int i = 0; i < 200000 && !refused.load(); ++i) {
            if (!client->async_send(chunk, nullptr)) refused = true;
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    client->disconnect();
    sender.join();
    EXPECT_TRUE(refused.load());
    EXPECT_FALSE(log.contains("Bad file descriptor"));
}

// Blocking sends and receives racing the owner's close from another thread:
// the close waits for a call under way, so none uses the descriptor once it
// is closed (or a new one given its number).
TEST_F(TcpSocketTest, BlockingCallsRacingTheCloseNeverUseAClosedDescriptor)
{
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        PythonPeer peer("sink");
        std::shared_ptr<Socket> client = connectedClient(worker, peer.port);
        std::atomic<bool> stop{false};
        std::thread sender([&]() {
            const std::string chunk(512, 's');
            while (!stop.load()) client->send(chunk.data(), static_cast<uint32_t>(chunk.size()), 0);
        });
        std::thread receiver([&]() {
            char scratch[256];
            while (!stop.load()) client->recv(scratch, sizeof(scratch), 0);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        client->disconnect();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        stop = true;
        sender.join();
        receiver.join();
        EXPECT_EQ(client->getStatus(), NetStatus_notconnected);
    }
}

TEST_F(TcpSocketTest, BlockingOperations)
{
    const uint16_t port = TestSupport::freeLoopbackPort();
    TestSupport::PeerProcess echo(TestSupport::socatTcpEcho(port));
    ASSERT_TRUE(TestSupport::waitForTcpListen(port));
    std::shared_ptr<Socket> client = TCPClient::create(worker, INET_IPV4);
    char buffer[64];
    EXPECT_EQ(client->recv(buffer, sizeof(buffer), 10), 0);
    EXPECT_EQ(client->send("x", 1, 10), 0);
    ASSERT_TRUE(client->connect(NetAddr("127.0.0.1", port), 2000));
    EXPECT_FALSE(client->connect(NetAddr("127.0.0.1", port), 2000));
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(client->recv(buffer, sizeof(buffer), 100), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(90));
    EXPECT_EQ(client->send("hello", 5, 1000), 5);
    std::string back;
    eventually([&]() {
        const int n = client->recv(buffer, sizeof(buffer), 100);
        if (n > 0) back.append(buffer, n);
        return back.size() >= 5;
    }, TestSupport::kHangMs, 0);
    EXPECT_EQ(back, "hello");
    EXPECT_EQ(client->getOtherAddr(), NetAddr("127.0.0.1", port));
    EXPECT_EQ(client->getMyAddr().getIP(), "127.0.0.1");
    uint32_t sendSize = 0, recvSize = 0;
    EXPECT_TRUE(client->setSocketBuffer(65536, 131072));
    EXPECT_TRUE(client->getSocketBuffer(sendSize, recvSize));
    EXPECT_EQ(sendSize, 2u * 65536);  // Linux doubles what is set
    EXPECT_EQ(recvSize, 2u * 131072);

    // A peer that closes: -1, and the report names the end of the stream.
    PythonPeer closing("close");
    std::shared_ptr<Socket> other = TCPClient::create(worker, INET_IPV4);
    Record record;
    other->setDisconnectCallback(record.onDisconnect());
    ASSERT_TRUE(other->connect(NetAddr("127.0.0.1", closing.port), 2000));
    EXPECT_EQ(other->recv(buffer, sizeof(buffer), TestSupport::kHangMs), -1);
    ASSERT_EQ(record.disconnectCount(), 1u);
    EXPECT_EQ(record.disconnects[0], "End of file");
}

// A socket made for IPv4 reaches [::1]: it reopens for the endpoint's family.
TEST_F(TcpSocketTest, Ipv4SocketReachesIpv6Loopback)
{
    const uint16_t port = TestSupport::freeLoopbackPort();
    TestSupport::PeerProcess echo({"socat", "TCP6-LISTEN:" + std::to_string(port) + ",bind=[::1],reuseaddr,fork", "PIPE"});
    ASSERT_TRUE(eventually([&]() {
        std::shared_ptr<Socket> probe = TCPClient::create(worker, INET_IPV6);
        return probe->connect(NetAddr("::1", port), 200);
    }, TestSupport::kHangMs, 20));
    std::shared_ptr<Socket> client = TCPClient::create(worker, INET_IPV4);
    ConnectResult result;
    ASSERT_TRUE(client->async_connect(NetAddr("::1", port), result.callback(), 30000));
    ASSERT_TRUE(eventually([&]() { return result.calls.load() == 1; }));
    EXPECT_TRUE(result.ok) << result.text;
    EXPECT_EQ(client->inet(), INET_IPV6);
    EXPECT_EQ(client->getOtherAddr().getIP(), "::1");
}

// A black-hole connect with 3000 ms fails once, when its 3000 ms have passed
// on the socket layer's clock (checked once a second), and not before, however
// much real time goes by; the manager exists while connects do and is made
// anew afterwards.
TEST_F(TcpSocketTest, ConnectTimeOutAndManagerLifetime)
{
    BlackHole hole;
    MovedClock clock;
    std::shared_ptr<Socket> client = TCPClient::create(worker, INET_IPV4);
    ConnectResult result;
    ASSERT_TRUE(client->async_connect(NetAddr("127.0.0.1", hole.port), result.callback(), 3000));
    EXPECT_TRUE(SocketSeam::connectManagerAlive());
    // Past the time-out in real time, with the manager's checks in between.
    clock.advance(2999);
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    EXPECT_EQ(result.calls.load(), 0);
    clock.advance(1);
    ASSERT_TRUE(eventually([&]() { return result.calls.load() >= 1; }));
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.text, generic1121());
    EXPECT_EQ(client->getStatus(), NetStatus_notconnected);
    clock.advance(10000);
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(result.calls.load(), 1);

    // The attempt's objects go with the socket; then the manager goes.
    client.reset();
    ASSERT_TRUE(eventually([]() { return !SocketSeam::connectManagerAlive(); }));

    // A socket released while its connect is pending: no callback at all.
    std::shared_ptr<Socket> gone = TCPClient::create(worker, INET_IPV4);
    ConnectResult never;
    ASSERT_TRUE(gone->async_connect(NetAddr("127.0.0.1", hole.port), never.callback(), 3000));
    EXPECT_TRUE(SocketSeam::connectManagerAlive());
    gone.reset();
    ASSERT_TRUE(eventually([]() { return !SocketSeam::connectManagerAlive(); }));
    EXPECT_EQ(never.calls.load(), 0);
}

// Time-outs of 0 racing fast connects, and connects moved past their
// time-out by the clock: one outcome each, whichever comes first.
TEST_F(TcpSocketTest, TimeOutRacingCompletionReportsOnce)
{
    const uint16_t port = TestSupport::freeLoopbackPort();
    TestSupport::PeerProcess echo(TestSupport::socatTcpEcho(port));
    ASSERT_TRUE(TestSupport::waitForTcpListen(port));
    const int count = 40;
    std::vector<std::shared_ptr<Socket>> clients;
    std::vector<std::unique_ptr<ConnectResult>> results;
    for (int i = 0; i < count; ++i) {
        clients.push_back(TCPClient::create(worker, INET_IPV4));
        results.emplace_back(new ConnectResult);
        ASSERT_TRUE(clients.back()->async_connect(NetAddr("127.0.0.1", port), results.back()->callback(), 0));
    }
    for (int i = 0; i < count; ++i) ASSERT_TRUE(eventually([&]() { return results[i]->calls.load() >= 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(results[i]->calls.load(), 1);
        std::lock_guard<std::mutex> guard(results[i]->mutex);
        EXPECT_EQ(clients[i]->getStatus() == NetStatus_connected, results[i]->ok);
    }
}
