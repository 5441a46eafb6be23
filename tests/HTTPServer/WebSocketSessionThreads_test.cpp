// ctest-labels: threaded
// ctest-timeout: 900
// WebSocket sessions under several threads: many python clients echoing at
// once, stop racing sends, and a listener letting its session go while
// frames keep arriving.
#include "WebSocketSessionKit.h"

#include <map>
#include <thread>

using namespace Public::Network;
using namespace WebSocketSessionKit;
using Public::Base::SharedBuffer;
using ServerTestKit::Server;

namespace {

int owner;

}  // namespace

TEST(WebSocketSessionThreads, ThirtyTwoPythonClientsEchoAtOnce)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    Server s("", 4);
    Kept kept;
    s.server->httpListen(&owner, "/echo", echo(kept));
    const char* program = R"PY(
import asyncio, sys, websockets
async def one(port, i):
    async with websockets.connect("ws://127.0.0.1:%s/echo" % port, max_size=None, ping_interval=None) as ws:
        for n in range(60):
            data = bytes([(i * 31 + n) % 256]) * ((i * 977 + n * 131) % 70000)
            await ws.send(data if n % 2 else data.hex()[:len(data)])
            if await ws.recv() != (data if n % 2 else data.hex()[:len(data)]):
                return 0
    return 1
async def main(port):
    print(sum(await asyncio.gather(*[one(port, i) for i in range(32)])))
asyncio.run(main(sys.argv[1]))
)PY";
    EXPECT_EQ("32\n", python(program, {std::to_string(s.port)}));
    EXPECT_EQ(kept.count(), 32u);
}

// Four threads send numbered frames while another stops the session: every
// frame a send accepted is written, in each thread's order, the close frame
// comes last and nothing follows it.
TEST(WebSocketSessionThreads, StopRacingSendsFromFourThreads)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    Server s("", 4);
    Kept kept;
    s.server->httpListen(&owner, "/race", WebSocketListenCallback([&](const std::shared_ptr<WebSocketSession>& session) {
                             kept.keep(session);
                             session->start(WebSocketSession::RecvDataCallback(), WebSocketSession::DisconnectCallback());
                         }));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        auto client = upgraded(s.port, "/race");
        ASSERT_TRUE(TestSupport::eventually([&] { return kept.count() == (size_t)round + 1; }));
        std::shared_ptr<WebSocketSession> session = kept.at(round);
        std::atomic<int> total{0};
        int accepted[4] = {0, 0, 0, 0};
        std::vector<std::thread> senders;
        for (int t = 0; t < 4; ++t) {
            senders.emplace_back([&, t] {
                for (int i = 0; i < 200000; ++i) {
                    std::string text = std::to_string(t) + " " + std::to_string(i);
                    if (!session->send(WebSocketDataType_Text, SharedBuffer(text))) return;
                    accepted[t] = i + 1;
                    ++total;
                }
            });
        }
        while (total < 2000 * (round + 1)) std::this_thread::yield();
        session->stop(true);
        for (std::thread& sender : senders) sender.join();

        std::string bytes = client->receive(TestSupport::kHangMs);
        EXPECT_TRUE(client->closed());
        WebSocketProtocol reader(false);
        auto messages = reader.parseProtocol(bytes.data(), (int)bytes.size());
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages.back().first, WebSocketDataType_Close);
        EXPECT_EQ(messages.back().second.toStdString(), std::string("\x03\xe8", 2));
        messages.pop_back();
        int next[4] = {0, 0, 0, 0};
        size_t framed = 4;  // the close frame
        for (const WebSocketProtocol::Message& message : messages) {
            framed += 2 + message.second.size();
            ASSERT_EQ(message.first, WebSocketDataType_Text);
            int t = -1, i = -1;
            ASSERT_EQ(sscanf(message.second.toStdString().c_str(), "%d %d", &t, &i), 2);
            ASSERT_TRUE(t >= 0 && t < 4);
            ASSERT_EQ(i, next[t]) << "thread " << t;
            ++next[t];
        }
        for (int t = 0; t < 4; ++t) EXPECT_EQ(next[t], accepted[t]) << "thread " << t;
        // Nothing after the close frame.
        EXPECT_EQ(framed, bytes.size());
    }
}

// The listener lets the session go while a client keeps sending: the
// connection ends, and no message is delivered once the session is gone.
TEST(WebSocketSessionThreads, ASessionLetGoWhileFramesArrive)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    Server s("", 4);
    Kept kept;
    std::atomic<int> delivered{0};
    s.server->httpListen(&owner, "/drop", counting(kept, delivered));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        delivered = 0;
        auto client = upgraded(s.port, "/drop");
        ASSERT_TRUE(TestSupport::eventually([&] { return kept.count() == 1; }));
        std::weak_ptr<WebSocketSession> weak = kept.at(0);
        std::string burst;
        for (int i = 0; i < 50; ++i) burst += clientFrame(WebSocketDataType_Binary, std::string(100 + i, 'd'));
        std::atomic<bool> sending{true};
        std::thread sender([&] {
            // Until the connection drops.
            auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(TestSupport::kHangMs);
            while (std::chrono::steady_clock::now() < until && client->send(burst)) {
            }
            sending = false;
        });
        ASSERT_TRUE(TestSupport::eventually([&] { return delivered > 500; }));
        kept.releaseAll();
        EXPECT_TRUE(TestSupport::eventually([&] { return weak.expired(); }));
        EXPECT_TRUE(TestSupport::eventually([&] { return !sending.load(); }));
        sender.join();
        int atEnd = delivered.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(delivered.load(), atEnd);
    }
}
