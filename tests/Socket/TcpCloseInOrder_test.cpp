// ctest-labels: threaded
// A TCP connection closed in order while its peer still has bytes to take,
// on a socket-layer clock the test moves: a peer that keeps taking bytes
// gets every one and the FIN however long it takes; one that takes nothing
// is reset once the stall limit has passed since it last took a byte, and
// not before; one that resets is let go at once; and a connection with
// nothing left to send is closed in the call.
#include "SocketTestKit.h"

#include "LoopbackConnect.h"
#include "Socket/SocketSeam.h"

#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>

using namespace SocketTestKit;
using Public::Base::SharedBuffer;
using TestSupport::eventually;

namespace {

const size_t kAnswerSize = 256 * 1024;
const uint64_t kStallLimitMs = 180000;

std::atomic<uint64_t> steppedMs{1000000};
uint64_t steppedClock()
{
    return steppedMs.load();
}

class TcpCloseInOrder : public ::testing::Test {
protected:
    void SetUp() override
    {
        SocketSeam::setClock(&steppedClock);
        worker = makeWorker(2);
        listener = TCPServer::create(worker, NetAddr("127.0.0.1", port));
        ASSERT_TRUE(listener != nullptr);
        client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A small window: the answer waits in the server's kernel.
        const int window = 16384;
        ::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &window, sizeof(window));
        ASSERT_EQ(0, TestSupport::connectToLoopback(client, port));
        server = listener->accept(TestSupport::kHangMs);
        ASSERT_TRUE(server != nullptr);
        // Room for the whole answer, so that its send completes at once.
        const int room = (int)kAnswerSize * 2;
        ASSERT_TRUE(server->setSocketOpt(SOL_SOCKET, SO_SNDBUF, &room, sizeof(room)));
    }
    void TearDown() override
    {
        if (client >= 0) ::close(client);
        server.reset();
        if (listener) listener->disconnect();
        listener.reset();
        releaseWorker(worker);
        EXPECT_TRUE(eventually([]() { return SocketSeam::closingHeld() == 0; }));
        SocketSeam::setClock(nullptr);
    }

    // Sends the answer and disconnects from its send's completion, as the
    // HTTP engine ends a "Connection: close" answer.
    void answerThenClose()
    {
        std::shared_ptr<std::atomic<bool>> sent = std::make_shared<std::atomic<bool>>(false);
        ASSERT_TRUE(server->async_send(SharedBuffer(answer.data(), (unsigned long)answer.size()),
                                       [sent](const Socket::WeakSocket& weak, const SharedBuffer&, int) {
                                           std::shared_ptr<Socket> socket = weak.lock();
                                           if (socket) socket->disconnect();
                                           sent->store(true);
                                       }));
        ASSERT_TRUE(eventually([sent]() { return sent->load(); }, 60000));
        server.reset();
        EXPECT_EQ(1u, SocketSeam::closingHeld()) << "the close did not wait for the peer";
    }
    // Waits until the keeper has looked n times more, or holds nothing.
    static void letKeeperLook(uint64_t n = 2)
    {
        const uint64_t from = SocketSeam::closingPasses();
        EXPECT_TRUE(eventually(
            [&]() { return SocketSeam::closingPasses() >= from + n || SocketSeam::closingHeld() == 0; }, 60000));
    }
    // Takes up to bytes more; false at the stream's end.
    bool take(size_t bytes)
    {
        while (bytes > 0 && end.empty()) {
            char buffer[4096];
            pollfd p{client, POLLIN, 0};
            if (::poll(&p, 1, 60000) <= 0) {
                end = "silent";
                break;
            }
            const ssize_t n = ::recv(client, buffer, std::min(bytes, sizeof(buffer)), 0);
            if (n > 0) {
                received.append(buffer, (size_t)n);
                bytes -= (size_t)n;
            } else {
                end = n == 0 ? "fin" : (errno == ECONNRESET ? "reset" : std::strerror(errno));
            }
            // Our acknowledgement goes now, not after the delayed-ack timer.
            const int on = 1;
            ::setsockopt(client, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof(on));
        }
        return end.empty();
    }
    // Bytes waiting in our receive queue.
    int queued() const
    {
        int bytes = 0;
        ::ioctl(client, FIONREAD, &bytes);
        return bytes;
    }

    std::shared_ptr<IOWorker> worker;
    uint16_t port = TestSupport::freeLoopbackPort();
    std::shared_ptr<Socket> listener;
    std::shared_ptr<Socket> server;
    int client = -1;
    const std::string answer = TestSupport::randomBytes(kAnswerSize, 7);
    std::string received;
    std::string end;
};

}  // namespace

TEST_F(TcpCloseInOrder, PeerThatKeepsTakingGetsEverythingWhateverTheTime)
{
    answerThenClose();
    // A window's worth at a time, the clock a third of the limit on
    // between: ten times the limit in all.
    while (take(16384)) {
        letKeeperLook();
        steppedMs += kStallLimitMs / 3;
        letKeeperLook(1);
    }
    EXPECT_EQ("fin", end);
    EXPECT_TRUE(received == answer) << received.size() << " bytes of " << answer.size();
    EXPECT_TRUE(eventually([]() { return SocketSeam::closingHeld() == 0; }));
}

TEST_F(TcpCloseInOrder, PeerThatTakesNothingIsResetOnceTheLimitPassesSinceItsLastByte)
{
    answerThenClose();
    ASSERT_TRUE(take(65536));
    // The window shuts: nothing moves any more, for longer than our kernel
    // may delay its last acknowledgement; the keeper has seen it all before
    // the clock moves.
    int before = -1, unchanged = 0;
    EXPECT_TRUE(eventually(
        [&]() {
            const int now = queued();
            unchanged = now == before && now > 0 ? unchanged + 1 : 0;
            before = now;
            return unchanged >= 5;
        },
        60000, 100));
    letKeeperLook();
    steppedMs += kStallLimitMs - 1000;
    letKeeperLook();
    EXPECT_EQ(1u, SocketSeam::closingHeld()) << "let go before the limit";
    pollfd p{client, POLLERR | POLLRDHUP, 0};
    EXPECT_EQ(0, ::poll(&p, 1, 0)) << "reset before the limit";
    steppedMs += 2000;
    EXPECT_TRUE(eventually([]() { return SocketSeam::closingHeld() == 0; }, 60000)) << "held past the limit";
    while (take(kAnswerSize)) {
    }
    EXPECT_EQ("reset", end);
    EXPECT_LT(received.size(), kAnswerSize);
}

TEST_F(TcpCloseInOrder, PeerThatResetsIsLetGoAtOnce)
{
    answerThenClose();
    linger abort;
    abort.l_onoff = 1;
    abort.l_linger = 0;
    ::setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
    ::close(client);
    client = -1;
    // No clock step: the reset alone ends it.
    EXPECT_TRUE(eventually([]() { return SocketSeam::closingHeld() == 0; }));
}

TEST_F(TcpCloseInOrder, NothingLeftToSendClosesInTheCall)
{
    ASSERT_TRUE(server->async_send(SharedBuffer("hello", 5), [](const Socket::WeakSocket&, const SharedBuffer&, int) {}));
    ASSERT_TRUE(take(5));
    const int fd = server->getHandle();
    EXPECT_TRUE(eventually([fd]() {
        int unacknowledged = -1;
        return ::ioctl(fd, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0;
    }));
    server->disconnect();
    EXPECT_EQ(0u, SocketSeam::closingHeld());
    EXPECT_FALSE(take(1));
    EXPECT_EQ("fin", end);
}
