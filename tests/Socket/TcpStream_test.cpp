// ctest-timeout: 600
// One GiB each way through a real peer: python's client through our
// listener's echo, and our client through socat's echo.
#include "SocketTestKit.h"

using namespace Public::Network;
using namespace SocketTestKit;
using Public::Base::SharedBuffer;
using TestSupport::eventually;

namespace {

const size_t GiB = size_t(1) << 30;

// The byte at a stream offset: position-dependent, so a lost, repeated or
// reordered block shows.
inline char patternAt(size_t offset)
{
    const uint64_t block = offset >> 12;
    return static_cast<char>((block * 2654435761u + (offset & 0xFFF) * 40503u) >> 7);
}

}  // namespace

TEST(TcpStream, PythonClientThroughOurEchoGiB)
{
    std::shared_ptr<IOWorker> worker = makeWorker(4);
    {
        const uint16_t port = TestSupport::freeLoopbackPort();
        EchoServer server(worker, port);
        ASSERT_TRUE(server.ok());
        TestSupport::TempDir dir;
        TestSupport::PeerProcess client(TestSupport::pythonPeer({"echoclient", std::to_string(port),
                                                                std::to_string(GiB), dir.file("out")}));
        EXPECT_EQ(client.wait(300000), 0);
        const std::string line = TestSupport::readFile(dir.file("out"));
        const std::vector<std::string> words = [&]() {
            std::vector<std::string> out;
            std::string word;
            for (char c : line) {
                if (c == ' ' || c == '\n') {
                    if (!word.empty()) out.push_back(word);
                    word.clear();
                } else {
                    word += c;
                }
            }
            if (!word.empty()) out.push_back(word);
            return out;
        }();
        ASSERT_EQ(words.size(), 3u) << line;
        EXPECT_EQ(words[0], words[1]) << "sent and echoed bytes differ";
        EXPECT_EQ(words[2], std::to_string(GiB));
    }
    releaseWorker(worker);
}

TEST(TcpStream, OurClientThroughSocatEchoGiB)
{
    std::shared_ptr<IOWorker> worker = makeWorker(4);
    {
        const uint16_t port = TestSupport::freeLoopbackPort();
        TestSupport::PeerProcess echo(TestSupport::socatTcpEcho(port));
        ASSERT_TRUE(TestSupport::waitForTcpListen(port));
        std::shared_ptr<Socket> client = connectedClient(worker, port);
        // Sends in 1 MiB pieces, one in flight, the next from the callback.
        const size_t piece = 1 << 20;
        std::vector<char> source(piece);
        std::atomic<size_t> sent{0};
        std::atomic<size_t> received{0};
        std::atomic<size_t> mismatches{0};
        std::function<void(const std::shared_ptr<Socket>&)> sendNext;
        sendNext = [&](const std::shared_ptr<Socket>& s) {
            const size_t at = sent.load();
            if (at >= GiB) return;
            SharedBuffer buffer;
            char* bytes = buffer.__reserve(piece, "test", __LINE__);
            for (size_t i = 0; i < piece; ++i) bytes[i] = patternAt(at + i);
            buffer.__resize(piece, "test", __LINE__);
            sent += piece;
            s->async_send(buffer, [&](const Socket::WeakSocket& weak, const SharedBuffer&, int) {
                std::shared_ptr<Socket> alive = weak.lock();
                if (alive) sendNext(alive);
            });
        };
        std::function<void(const std::shared_ptr<Socket>&)> receiveNext;
        receiveNext = [&](const std::shared_ptr<Socket>& s) {
            s->async_recv(
                [&](const Socket::WeakSocket& weak, const SharedBuffer& data) {
                    const size_t at = received.load();
                    for (size_t i = 0; i < data.size(); ++i)
                        if (data.buf()[i] != patternAt(at + i)) mismatches++;
                    received += data.size();
                    std::shared_ptr<Socket> alive = weak.lock();
                    if (alive && received.load() < GiB) receiveNext(alive);
                },
                57344);
        };
        receiveNext(client);
        sendNext(client);
        ASSERT_TRUE(eventually([&]() { return received.load() >= GiB; }, 300000, 20));
        EXPECT_EQ(received.load(), GiB);
        EXPECT_EQ(mismatches.load(), 0u);
        client->disconnect();
        client.reset();
    }
    releaseWorker(worker);
}
