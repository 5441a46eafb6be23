// ctest-labels: threaded
// ctest-timeout: 180
// WebSocket upgrades through the server, against python's websockets
// client and raw sockets: handshake, echo of every size, pings answered by
// the application, closing, refusals, and the sweep telling the session.
#include "ServerTestKit.h"

#include "HTTP/HTTPClock.h"
#include "Socket/WebSocketProtocol.h"
#include "Socket/WebSocketSession.h"

#include <atomic>
#include <mutex>

using namespace Public::Network;
using Public::Base::SharedBuffer;
using ServerTestKit::RawClient;
using ServerTestKit::Server;

namespace {

int owner;

// Sessions the listeners keep, and what their callbacks saw.
struct Kept {
    std::mutex mutex;
    std::vector<std::shared_ptr<WebSocketSession>> sessions;
    std::atomic<int> disconnects{0};
    ~Kept()
    {
        std::vector<std::shared_ptr<WebSocketSession>> all;
        std::lock_guard<std::mutex> guard(mutex);
        all.swap(sessions);
    }
    void keep(const std::shared_ptr<WebSocketSession>& session)
    {
        std::lock_guard<std::mutex> guard(mutex);
        sessions.push_back(session);
    }
    size_t count()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return sessions.size();
    }
};

// Echoes text and binary, answers a ping with a pong, a close with a close.
WebSocketListenCallback echo(Kept& kept)
{
    return WebSocketListenCallback([&kept](const std::shared_ptr<WebSocketSession>& session) {
        kept.keep(session);
        session->start(WebSocketSession::RecvDataCallback([](WebSocketSession* s, WebSocketDataType type, const SharedBuffer& data) {
                           if (type == WebSocketDataType_Text || type == WebSocketDataType_Binary) s->send(type, data);
                           if (type == WebSocketDataType_Ping) s->send(WebSocketDataType_Pong, data);
                           if (type == WebSocketDataType_Close) s->stop(true);
                       }),
                       WebSocketSession::DisconnectCallback([&kept](WebSocketSession*) { ++kept.disconnects; }));
    });
}

std::string python(const std::string& program, const std::vector<std::string>& args)
{
    TestSupport::TempDir dir;
    TestSupport::writeFile(dir.file("p.py"), program);
    std::string line = std::string(TestSupport::systemPython()) + " " + dir.file("p.py");
    for (const std::string& arg : args) line += " " + TestSupport::shellQuote(arg);
    return TestSupport::runCommand("timeout 60 " + line + " 2>&1");
}

std::string upgradeRequest(const std::string& path, const std::string& extra = std::string())
{
    return "GET " + path +
           " HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: "
           "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
           extra + "\r\n";
}

}  // namespace

TEST(WebSocketSession, UpgradeRequestsAcceptedAndRefused)
{
    struct Case {
        const char* method;
        const char* connection;
        const char* upgrade;
        bool key;
        bool accepted;
    } cases[] = {
        {"get", "keep-alive, Upgrade", "WebSocket", true, true},
        {"GET", "Upgrade", "websocket", true, true},
        {"GET", "keep-alive, upgrade", "websocket", true, false},
        {"GET", "Upgrade", "websocket", false, false},
        {"POST", "Upgrade", "websocket", true, false},
        {"GET", "Upgrade", "h2c", true, false},
        {"GET", nullptr, "websocket", true, false},
    };
    for (const Case& c : cases) {
        std::shared_ptr<HTTPHeader> head = std::make_shared<HTTPHeader>();
        head->method = c.method;
        if (c.connection) head->push("Connection", c.connection);
        head->push("Upgrade", c.upgrade);
        if (c.key) head->push("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
        EXPECT_EQ(c.accepted, WebSocketSession::checkWebsocketHeader(head))
            << c.method << " " << (c.connection ? c.connection : "-") << " " << c.upgrade << " " << c.key;
    }
}

TEST(WebSocketSession, HandshakeAnswerOnTheWire)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    Server s("vms-test");
    Kept kept;
    s.server->httpListen(&owner, "/echo", echo(kept));
    struct Case {
        std::string extra;
        std::string protocolField;  // "" for none
    } cases[] = {{"", ""}, {"Sec-WebSocket-Protocol: chat, superchat\r\n", "Sec-WebSocket-Protocol: chat\r\n"}};
    for (const Case& c : cases) {
        RawClient client(s.port);
        ASSERT_TRUE(client.send(upgradeRequest("/echo", c.extra)));
        std::string answer = client.receiveUntil("\r\n\r\n", 5000);
        EXPECT_EQ("HTTP/1.1 101 Switching Protocols", ServerTestKit::statusLine(answer)) << answer;
        for (const char* field : {"\r\nAccess-Control-Allow-Origin: *\r\n", "\r\nConnection: Upgrade\r\n",
                                  "\r\nUpgrade: websocket\r\n", "\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n",
                                  "\r\nUser-Agent: vms-test\r\n"}) {
            EXPECT_NE(std::string::npos, answer.find(field)) << field << answer;
        }
        EXPECT_EQ(std::string::npos, answer.find("Content-Length")) << answer;
        EXPECT_EQ(c.protocolField.empty(), answer.find("Sec-WebSocket-Protocol") == std::string::npos) << answer;
        if (!c.protocolField.empty()) EXPECT_NE(std::string::npos, answer.find(c.protocolField)) << answer;
    }
}

TEST(WebSocketSession, PythonClientEchoesEverySizeAndGetsItsPong)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    Server s;
    Kept kept;
    s.server->httpListen(&owner, "/echo", echo(kept));
    const char* program = R"PY(
import asyncio, sys, websockets
async def main(port):
    uri = "ws://127.0.0.1:%d/echo" % port
    async with websockets.connect(uri, max_size=None, ping_interval=None, subprotocols=["chat", "superchat"]) as ws:
        print("subprotocol", ws.subprotocol)
        for n in [0, 1, 125, 126, 65535, 65536, 1048576]:
            data = bytes((i * 7 + n) % 256 for i in range(n))
            await ws.send(data)
            print("binary", n, (await ws.recv()) == data)
            text = "\u00e9x" * (n // 3)
            await ws.send(text)
            print("text", n, (await ws.recv()) == text)
        pong = await ws.ping(b"abc")
        await asyncio.wait_for(pong, 5)
        print("pong")
    print("closed", ws.close_code)
asyncio.run(main(int(sys.argv[1])))
)PY";
    std::string out = python(program, {std::to_string(s.port)});
    EXPECT_NE(std::string::npos, out.find("subprotocol chat\n")) << out;
    for (const char* size : {"0", "1", "125", "126", "65535", "65536", "1048576"}) {
        EXPECT_NE(std::string::npos, out.find(std::string("binary ") + size + " True\n")) << out;
        EXPECT_NE(std::string::npos, out.find(std::string("text ") + size + " True\n")) << out;
    }
    EXPECT_NE(std::string::npos, out.find("pong\n")) << out;
    EXPECT_NE(std::string::npos, out.find("closed 1000\n")) << out;
}

TEST(WebSocketSession, ThreeSendsThenStopGiveThreeFramesAndClose)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    Server s;
    Kept kept;
    std::atomic<int> taken{0};
    s.server->httpListen(&owner, "/three", WebSocketListenCallback([&](const std::shared_ptr<WebSocketSession>& session) {
                             kept.keep(session);
                             session->start(WebSocketSession::RecvDataCallback(), WebSocketSession::DisconnectCallback());
                             for (int i = 1; i <= 3; ++i) {
                                 session->send(WebSocketDataType_Text, SharedBuffer("frame " + std::to_string(i)),
                                               WebSocketSession::SendedCallback(
                                                   [&](const std::shared_ptr<WebSocketSession>&) { ++taken; }));
                             }
                             session->stop(true);
                             EXPECT_FALSE(session->send(WebSocketDataType_Text, SharedBuffer("after the close")));
                         }));
    const char* program = R"PY(
import asyncio, sys, websockets
async def main(port):
    async with websockets.connect("ws://127.0.0.1:%d/three" % port, ping_interval=None) as ws:
        try:
            while True:
                print("got", await ws.recv())
        except websockets.ConnectionClosed as e:
            print("closed", e.rcvd.code if e.rcvd else None)
asyncio.run(main(int(sys.argv[1])))
)PY";
    std::string out = python(program, {std::to_string(s.port)});
    EXPECT_EQ("got frame 1\ngot frame 2\ngot frame 3\nclosed 1000\n", out);
    EXPECT_EQ(3, taken.load());
}

TEST(WebSocketSession, QueueFiguresAndStopWithoutClose)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    Server s;
    std::shared_ptr<WebSocketSession> held;
    std::mutex mutex;
    s.server->httpListen(&owner, "/q", WebSocketListenCallback([&](const std::shared_ptr<WebSocketSession>& session) {
                             std::lock_guard<std::mutex> guard(mutex);
                             held = session;
                         }));
    RawClient client(s.port);
    ASSERT_TRUE(client.send(upgradeRequest("/q")));
    ASSERT_TRUE(TestSupport::eventually([&] {
        std::lock_guard<std::mutex> guard(mutex);
        return held != nullptr;
    }));
    std::shared_ptr<WebSocketSession> session;
    {
        std::lock_guard<std::mutex> guard(mutex);
        session = held;
    }
    EXPECT_FALSE(session->send(WebSocketDataType_Text, SharedBuffer("early")));  // before start
    ASSERT_TRUE(session->start(WebSocketSession::RecvDataCallback(), WebSocketSession::DisconnectCallback()));
    EXPECT_FALSE(session->start(WebSocketSession::RecvDataCallback(), WebSocketSession::DisconnectCallback()));
    EXPECT_NE(std::string::npos, client.receiveUntil("\r\n\r\n", 5000).find(" 101 "));
    EXPECT_EQ("/q", session->header()->url.getPathName());
    EXPECT_NE(0, session->remoteAddr().getPort());
    EXPECT_FALSE(session->isWss());
    session->stop(false);
    client.receive(3000);
    EXPECT_TRUE(client.closed());
    EXPECT_EQ(0, session->remoteAddr().getPort());
    EXPECT_FALSE(session->header());
    std::lock_guard<std::mutex> guard(mutex);
    held.reset();
}

TEST(WebSocketSession, RefusalsOnTheWire)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    Server s;
    Kept kept;
    s.server->httpListen(&owner, "/echo", echo(kept));
    // Origin checked by a filter, as a listener serving browsers does.
    s.server->httpListenEx(&owner, HTTPListenFilter([](const std::shared_ptr<HTTPHeader>& head) {
                               return head->url.getPathName() == "/app" &&
                                      head->header("Origin").toString() == "http://camera.local";
                           }),
                           echo(kept));
    std::string noKey = "GET /echo HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n";
    std::vector<std::string> answers = ServerTestKit::rawExchanges(
        s.port, {upgradeRequest("/nowhere"), noKey, upgradeRequest("/app", "Origin: http://evil.example\r\n"),
                 upgradeRequest("/app", "Origin: http://camera.local\r\n")},
        2.0);
    EXPECT_EQ("HTTP/1.1 405 Method Not Allowed", ServerTestKit::statusLine(answers[0]));
    EXPECT_EQ("HTTP/1.1 400 Bad Request", ServerTestKit::statusLine(answers[1]));
    EXPECT_EQ("HTTP/1.1 405 Method Not Allowed", ServerTestKit::statusLine(answers[2]));
    EXPECT_EQ("HTTP/1.1 101 Switching Protocols", ServerTestKit::statusLine(answers[3]));
    s.server->setAcceptOnlyHttps(true);
    answers = ServerTestKit::rawExchanges(s.port, {upgradeRequest("/echo")});
    EXPECT_EQ("HTTP/1.1 506 Variant Also Negotiates", ServerTestKit::statusLine(answers[0]));
}

TEST(WebSocketSession, BrokenFramingEndsTheConnectionWithACloseCode)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    Server s;
    Kept kept;
    s.server->httpListen(&owner, "/echo", echo(kept));
    RawClient client(s.port);
    ASSERT_TRUE(client.send(upgradeRequest("/echo")));
    std::string head = client.receiveUntil("\r\n\r\n", 5000);
    ASSERT_NE(std::string::npos, head.find(" 101 "));
    // A masked text frame with a reserved bit set.
    ASSERT_TRUE(client.send(std::string("\xC1\x81\x01\x02\x03\x04\x61", 7)));
    std::string rest = client.receive(5000);
    EXPECT_TRUE(client.closed());
    EXPECT_EQ(std::string("\x88\x02\x03\xEA", 4), rest);  // close 1002
}

TEST(WebSocketSession, SweptConnectionTellsTheSession)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    static std::atomic<uint64_t> fakeNow{9000000};
    httpClock().set([] { return fakeNow.load(); });
    {
        Server s;
        Kept kept;
        s.server->httpListen(&owner, "/echo", echo(kept));
        RawClient client(s.port);
        ASSERT_TRUE(client.send(upgradeRequest("/echo")));
        ASSERT_NE(std::string::npos, client.receiveUntil("\r\n\r\n", 5000).find(" 101 "));
        std::this_thread::sleep_for(std::chrono::milliseconds(1300));
        fakeNow += 130000;  // idle rule: not while a session is held
        std::this_thread::sleep_for(std::chrono::milliseconds(1300));
        client.receive(100);
        EXPECT_FALSE(client.closed());
        fakeNow += 60000;  // silent for more than 180 s
        client.receive(3000);
        EXPECT_TRUE(client.closed());
        EXPECT_TRUE(TestSupport::eventually([&] { return kept.disconnects == 1; }));
    }
    httpClock().set(nullptr);
}
