// ctest-labels: threaded
// ctest-timeout: 120
// Sends written in the call when the socket can take them: a whole write
// reports nothing, a short one queues its rest behind which nothing passes,
// queued sends keep their order, and a failure is reported as any send's.
#include "SocketTestKit.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

using namespace Public::Network;
using namespace SocketTestKit;
using Public::Base::SharedBuffer;
using TestSupport::eventually;

namespace {

// The reports of the sends and of the disconnect.
struct Reports {
    std::mutex mutex;
    std::vector<int> sent;
    std::vector<std::string> disconnects;

    Socket::SendedCallback onSent()
    {
        return [this](const Socket::WeakSocket&, const SharedBuffer&, int n) {
            std::lock_guard<std::mutex> guard(mutex);
            sent.push_back(n);
        };
    }
    Socket::DisconnectedCallback onDisconnect()
    {
        return [this](const Socket::WeakSocket&, const std::string& reason) {
            std::lock_guard<std::mutex> guard(mutex);
            disconnects.push_back(reason);
        };
    }
    std::vector<int> sends()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return sent;
    }
    std::vector<std::string> ends()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return disconnects;
    }
};

// Reads from fd until n bytes came or the stream ended.
std::string readBytes(int fd, size_t n)
{
    std::string got;
    char piece[65536];
    while (got.size() < n) {
        const ssize_t r = ::recv(fd, piece, sizeof(piece), 0);
        if (r <= 0) break;
        got.append(piece, static_cast<size_t>(r));
    }
    return got;
}

void resetFromPeer(int fd)
{
    linger now{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof(now));
    ::close(fd);
}

class TcpSendAtOnceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A small window on the peer's side: a few hundred KiB fill it.
        const int small = 4096;
        ::setsockopt(listener.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
        client = connectedClient(worker, listener.port);
        peer = listener.accept();
        ASSERT_GE(peer, 0);
        client->setSocketBuffer(16384, 16384);
        client->setDisconnectCallback(reports.onDisconnect());
    }
    void TearDown() override
    {
        if (peer >= 0) ::close(peer);
        if (client) client->disconnect();
        client.reset();
        releaseWorker(worker);
    }

    void expectOneSendError()
    {
        ASSERT_TRUE(eventually([&]() { return reports.ends().size() == 1; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ((std::vector<std::string>{"send error"}), reports.ends());
        EXPECT_TRUE(reports.sends().empty());
        EXPECT_EQ(Socket::SendAtOnce_Refused, client->async_send_at_once(SharedBuffer("more"), reports.onSent()));
    }

    std::shared_ptr<IOWorker> worker = makeWorker(2);
    PlainListener listener;
    std::shared_ptr<Socket> client;
    int peer = -1;
    Reports reports;
};

}  // namespace

// A write the socket takes whole reports nothing; one it cannot queues the
// rest and is reported once with its whole length, and while it is under
// way a later send is queued too, never written ahead of it. The peer reads
// every byte.
TEST_F(TcpSendAtOnceTest, ShortWritesQueueTheRestAndNothingPassesIt)
{
    EXPECT_EQ(Socket::SendAtOnce_Written, client->async_send_at_once(SharedBuffer("head:"), reports.onSent()));
    const std::string big = TestSupport::randomBytes(4 << 20, 5);
    EXPECT_EQ(Socket::SendAtOnce_Queued,
              client->async_send_at_once(SharedBuffer(big.data(), big.size()), reports.onSent()));
    EXPECT_EQ(Socket::SendAtOnce_Queued, client->async_send_at_once(SharedBuffer(":tail"), reports.onSent()));
    // The peer has not read yet: the big send is still under way.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::vector<int> early = reports.sends();
    EXPECT_TRUE(early.empty() || early == std::vector<int>{5});

    std::string got = readBytes(peer, 5 + big.size() + 5);
    ASSERT_EQ(5 + big.size() + 5, got.size());
    EXPECT_TRUE(got == "head:" + big + ":tail") << "the sends' bytes are out of order";
    ASSERT_TRUE(eventually([&]() { return reports.sends().size() == 2; }));
    EXPECT_EQ((std::vector<int>{static_cast<int>(big.size()), 5}), reports.sends());

    // Drained: the next write goes whole again.
    ASSERT_TRUE(eventually([&]() {
        return client->async_send_at_once(SharedBuffer("x"), reports.onSent()) == Socket::SendAtOnce_Written;
    }));
    EXPECT_EQ("x", readBytes(peer, 1));
    EXPECT_TRUE(reports.ends().empty());
}

// Sends queued one after another without waiting for their reports, each
// written short against a peer not reading yet: every send's bytes arrive
// whole and in the order they were asked, and the reports come in order.
TEST_F(TcpSendAtOnceTest, QueuedSendsKeepTheirOrderThroughShortWrites)
{
    std::vector<std::string> parts;
    for (int i = 0; i < 4; ++i) parts.push_back(TestSupport::randomBytes((1 << 20) + i * 4099, 11 + i));
    std::string expected;
    for (const std::string& part : parts) {
        ASSERT_TRUE(client->async_send(SharedBuffer(part.data(), part.size()), reports.onSent()));
        expected += part;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string got = readBytes(peer, expected.size());
    ASSERT_EQ(expected.size(), got.size());
    EXPECT_TRUE(got == expected) << "the sends' bytes are interleaved or out of order";
    ASSERT_TRUE(eventually([&]() { return reports.sends().size() == parts.size(); }));
    std::vector<int> sizes;
    for (const std::string& part : parts) sizes.push_back(static_cast<int>(part.size()));
    EXPECT_EQ(sizes, reports.sends());
    EXPECT_TRUE(reports.ends().empty());
}

// The peer resets the connection while the rest of a short write waits, or
// before a write: either way the socket reports one "send error" disconnect
// and no send, as for a queued send; a send after that is refused.
TEST_F(TcpSendAtOnceTest, PeerResetMidSendIsReportedAsAnySendError)
{
    const std::string big(2 << 20, 'b');
    EXPECT_EQ(Socket::SendAtOnce_Queued,
              client->async_send_at_once(SharedBuffer(big.data(), big.size()), reports.onSent()));
    resetFromPeer(peer);
    peer = -1;
    expectOneSendError();
}

TEST_F(TcpSendAtOnceTest, PeerResetBeforeTheWriteIsReportedAsAnySendError)
{
    resetFromPeer(peer);
    peer = -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The write in the call meets the reset and leaves it to the queued one.
    EXPECT_EQ(Socket::SendAtOnce_Queued, client->async_send_at_once(SharedBuffer("late"), reports.onSent()));
    expectOneSendError();
}
