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

// The stream: 1 MiB pieces of one random block, each piece's first eight
// bytes replaced by its number, so a lost, repeated or reordered piece shows.
const size_t Piece = size_t(1) << 20;
const std::string& block()
{
    // The sender and the checker both read this one block, so they work from the same bytes. It is
    // filled on first use, and a second thread arriving meanwhile waits for that.
    static const std::string bytes = TestSupport::randomBytes(Piece, 5);
    return bytes;
}

char tagByte(uint64_t piece, size_t i)
{
    // Low byte first: piece 258 gives 2, 1 and then six zeros. i has to stay below 8, since a
    // shift by 64 or more is undefined here.
    return static_cast<char>(piece >> (8 * i));
}

// Bytes that differ from the stream at offset.
size_t mismatchesAt(size_t offset, const char* data, size_t length)
{
    // Zero means the whole range matches. Any other value is no exact count: each wrong tag byte
    // adds one, but the rest of a piece adds one at most, however much of it differs.
    size_t bad = 0;
    while (length > 0) {
        const uint64_t piece = offset / Piece;
        const size_t in = offset % Piece;
        const size_t take = std::min(length, Piece - in);
        // With offset 1048580 and length 10, piece is 1 and in is 4: tag bytes 4 to 7 are compared
        // with zeros, skip becomes 4, and the last six bytes are compared with the block from
        // offset 8.
        for (size_t i = in; i < 8 && i < in + take; ++i) bad += data[i - in] != tagByte(piece, i);
        const size_t skip = in < 8 ? std::min(take, 8 - in) : 0;
        if (take > skip && std::memcmp(data + skip, block().data() + in + skip, take - skip) != 0) bad++;
        offset += take;
        data += take;
        length -= take;
    }
    return bad;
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
        // Splits at blanks and newlines and drops empty words, so a trailing newline adds none.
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
        // Stops here on any other count, because the checks below index three words.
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
        // The peer process has only just been started; connecting before it listens would be
        // refused.
        ASSERT_TRUE(TestSupport::waitForTcpListen(port));
        std::shared_ptr<Socket> client = connectedClient(worker, port);
        // Sends in 1 MiB pieces, one in flight, the next from the callback.
        const size_t piece = Piece;
        std::atomic<size_t> sent{0};
        std::atomic<size_t> received{0};
        std::atomic<size_t> mismatches{0};
        std::function<void(const std::shared_ptr<Socket>&)> sendNext;
        // Held in a std::function declared beforehand so that the completion callback can call it
        // again. It ends the chain after 1024 pieces.
        sendNext = [&](const std::shared_ptr<Socket>& s) {
            const size_t at = sent.load();
            if (at >= GiB) return;
            SharedBuffer buffer;
            char* bytes = buffer.__reserve(piece, "test", __LINE__);
            std::memcpy(bytes, block().data(), piece);
            for (size_t i = 0; i < 8; ++i) bytes[i] = tagByte(at / Piece, i);
            buffer.__resize(piece, "test", __LINE__);
            // Moved on before the send, because the callback may run before async_send returns and
            // takes the next offset from sent.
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
                    // Counted before received grows: once the test thread sees the full GiB, the
                    // last chunk's mismatches are already in.
                    mismatches += mismatchesAt(at, data.buf(), data.size());
                    received += data.size();
                    std::shared_ptr<Socket> alive = weak.lock();
                    if (alive && received.load() < GiB) receiveNext(alive);
                },
                57344);
        };
        // Reading starts first and runs alongside the sends; an echo nobody reads would fill the
        // buffers both ways and stall the stream.
        receiveNext(client);
        sendNext(client);
        ASSERT_TRUE(eventually([&]() { return received.load() >= GiB; }, 300000, 20))
            << "sent " << sent.load() << " received " << received.load() << " status " << client->getStatus();
        EXPECT_EQ(received.load(), GiB);
        EXPECT_EQ(mismatches.load(), 0u);
        client->disconnect();
        client.reset();
    }
    releaseWorker(worker);
}
