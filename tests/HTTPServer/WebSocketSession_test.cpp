// ctest-labels: threaded
// ctest-timeout: 900
// WebSocket upgrades through the server, against python's websockets
// client and raw sockets: handshake, echo of every size, pings answered by
// the application, closing, refusals, and the sweep telling the session.
#include "WebSocketSessionKit.h"

#include "Base/StringEx.h"
#include "HTTP/HTTPClock.h"

#include "../../bench/NginxPeer.h"

#include <cstdio>
#include <cstdlib>

using namespace Public::Network;
using namespace WebSocketSessionKit;
using Public::Base::SharedBuffer;
using Public::Base::StringEx;
using ServerTestKit::RawClient;
using ServerTestKit::Server;

namespace {

int owner;

// A raw client upgraded on "/q", whose session the listener keeps without
// starting it: the test drives the session.
struct UnstartedSession {
    Server server;
    std::unique_ptr<RawClient> client;
    // Lets the session go before the client closes.
    Kept kept;
    std::shared_ptr<WebSocketSession> session;

    UnstartedSession()
    {
        server.server->httpListen(&owner, "/q",
                                  WebSocketListenCallback([this](const std::shared_ptr<WebSocketSession>& given) {
                                      kept.keep(given);
                                  }));
        client.reset(new RawClient(server.port));
        if (!client->send(upgradeRequest("/q"))) {
            ADD_FAILURE() << "upgrade not sent";
            return;
        }
        if (!TestSupport::eventually([this] { return kept.count() != 0; })) {
            ADD_FAILURE() << "no session came";
            return;
        }
        session = kept.at(0);
    }
};

// One answer read off a connection.
struct Answer {
    int status = 0;
    std::string head;  // the status line and fields, each line ending in CR LF
    std::string body;
};

// The answers in the bytes one connection received, each body framed by its
// Content-Length (none: no body). What follows a 101, or bytes that start
// no answer, are left in rest.
std::vector<Answer> answersIn(const std::string& bytes, std::string& rest)
{
    std::vector<Answer> answers;
    size_t at = 0;
    while (bytes.compare(at, 7, "HTTP/1.") == 0) {
        const size_t end = bytes.find("\r\n\r\n", at);
        if (end == std::string::npos || end < at + 12) break;
        Answer answer;
        answer.head = bytes.substr(at, end + 2 - at);
        answer.status = std::atoi(answer.head.substr(9, 3).c_str());
        const size_t field = StringEx::tolower(answer.head).find("\r\ncontent-length:");
        const size_t length = field == std::string::npos ? 0 : std::strtoul(answer.head.c_str() + field + 17, nullptr, 10);
        at = end + 4;
        answer.body = bytes.substr(at, length);
        at += answer.body.size();
        answers.push_back(answer);
        if (answer.status == 101) break;
    }
    rest = bytes.substr(at);
    return answers;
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
        // Options are compared without regard to case, as nginx sends them.
        {"GET", "upgrade", "websocket", true, true},
        {"GET", "UPGRADE", "websocket", true, true},
        {"GET", "keep-alive, upgrade", "websocket", true, true},
        {"GET", "Upgraded", "websocket", true, false},
        {"GET", "Upgrade", "websocket", false, false},
        {"POST", "Upgrade", "websocket", true, false},
        {"GET", "Upgrade", "h2c", true, false},
        {"GET", nullptr, "websocket", true, false},
        // "Upgrade" is a list of offers, read as "Connection" is.
        {"GET", "Upgrade", "h2c, websocket", true, true},
        {"GET", "Upgrade", "websocket , h2c", true, true},
        {"GET", "Upgrade", "WEBSOCKET", true, true},
        {"GET", "Upgrade, HTTP2-Settings", "h2c", true, false},
        {"GET", "Upgrade", "websockets", true, false},
        {"GET", "Upgrade", "h2c websocket", true, false},
        {"GET", "Upgrade", "", true, false},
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
    // Each field may come more than once: every line of it counts.
    std::shared_ptr<HTTPHeader> head = std::make_shared<HTTPHeader>();
    head->method = "GET";
    head->add("Connection", "keep-alive");
    head->add("Connection", "Upgrade");
    head->add("Upgrade", "h2c");
    head->add("Upgrade", "websocket");
    head->push("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
    EXPECT_TRUE(WebSocketSession::checkWebsocketHeader(head));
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
        std::string answer = client.receiveUntil("\r\n\r\n", TestSupport::kHangMs);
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
        await asyncio.wait_for(pong, 120)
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

// nginx's usual WebSocket proxying in front (HTTP/1.1, "Upgrade" passed on,
// "Connection: upgrade" set): the handshake arrives in lower case, and
// python's websockets client through nginx exchanges messages. Ordinary
// requests, which nginx passes on with the same "Connection" and no
// "Upgrade", stay ordinary, a body included.
TEST(WebSocketSession, PythonClientThroughNginxProxyingWebSockets)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    Server s;
    Kept kept;
    s.server->httpListen(&owner, "/echo", echo(kept));
    HTTPListenCallback plain([](const std::shared_ptr<HTTPServerSession>& session) {
        ServerTestKit::answer(session, session->request->header()->method + " " +
                                           std::to_string(session->request->content()->size()));
    });
    s.server->defaultHttpListen(&owner, "GET", plain, HTTPCacheType_Mem);
    s.server->defaultHttpListen(&owner, "POST", plain, HTTPCacheType_Mem);
    BenchSupport::NginxPeer nginx(BenchSupport::NginxPeer::webSocketProxy(s.port));

    const char* program = R"PY(
import asyncio, sys, websockets
async def main(port):
    async with websockets.connect("ws://127.0.0.1:%d/echo" % port, ping_interval=None, open_timeout=120) as ws:
        for message in ["one", b"two", "three"]:
            await ws.send(message)
            print("echo", (await asyncio.wait_for(ws.recv(), 120)) == message)
    print("closed", ws.close_code)
try:
    asyncio.run(main(int(sys.argv[1])))
except Exception as e:
    print("failed", e)
)PY";
    std::string out = python(program, {std::to_string(nginx.listenPort())});
    EXPECT_EQ("echo True\necho True\necho True\nclosed 1000\n", out);

    const std::string curl = "curl -s -m 10 --noproxy '*' ";
    EXPECT_EQ("GET 0", TestSupport::runCommand(curl + TestSupport::shellQuote(nginx.url("/page"))));
    EXPECT_EQ("POST 11", TestSupport::runCommand(curl + "--data-binary 'hello world' " +
                                                TestSupport::shellQuote(nginx.url("/form"))));
}

// The server switches only to WebSocket. Any other offer (h2c from curl
// --http2, a protocol a proxy passes on in "Upgrade" with "Connection:
// upgrade" set) is ignored: the request is framed by its own length or
// coding, served by its HTTP listener with no upgrade in the answer, and
// the connection goes on to the request behind it. HTTP/1.0 knows no
// upgrade at all. A WebSocket handshake still switches, or is refused as
// before.
TEST(WebSocketSession, OffersOfOtherProtocolsAreServedAsHttp)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    Server s;
    Kept kept;
    s.server->httpListen(&owner, "/ws", echo(kept));
    s.server->defaultHttpListen(&owner, "GET", HTTPListenCallback([](const std::shared_ptr<HTTPServerSession>& session) {
                                    ServerTestKit::answer(session, "got " + session->request->header()->url.getPathName());
                                }),
                                HTTPCacheType_Mem);
    s.server->httpListen(&owner, "/echo", "POST", HTTPListenCallback([](const std::shared_ptr<HTTPServerSession>& session) {
                             ServerTestKit::answer(session, session->request->content()->read().toStdString());
                         }),
                         HTTPCacheType_Mem);
    BenchSupport::NginxPeer nginx(BenchSupport::NginxPeer::webSocketProxy(s.port));

    // Real clients, straight and through nginx (which passes "Upgrade" on
    // and sets "Connection: upgrade").
    TestSupport::TempDir dir;
    const std::string sent = TestSupport::randomBytes(1000, 11);
    TestSupport::writeFile(dir.file("sent"), sent);
    const std::string got = dir.file("got");
    struct CurlCase {
        const char* what;
        std::string url;
        std::string options;
        const char* offer;  // as curl -v shows it sent
        std::string body;
    } curlCases[] = {
        {"h2c offer", s.url("/page"), "--http2", "> Upgrade: h2c", "got /page"},
        {"h2c offer with a body", s.url("/echo"), "--http2 --data-binary @" + TestSupport::shellQuote(dir.file("sent")),
         "> Upgrade: h2c", sent},
        {"other offer with a body through nginx", nginx.url("/echo"), "-H 'Upgrade: foo' --data-binary hello",
         "> Upgrade: foo", "hello"},
        {"h2c offer through nginx", nginx.url("/page"), "--http2", "> Upgrade: h2c", "got /page"},
    };
    for (const CurlCase& c : curlCases) {
        SCOPED_TRACE(c.what);
        std::remove(got.c_str());
        int status = -1;
        const std::string out = TestSupport::runCommand("curl -sv -m 60 --noproxy '*' " + c.options + " -o " +
                                                            TestSupport::shellQuote(got) + " " +
                                                            TestSupport::shellQuote(c.url) + " 2>&1",
                                                        &status);
        EXPECT_EQ(0, status) << out;
        EXPECT_NE(std::string::npos, out.find(c.offer)) << out;
        EXPECT_NE(std::string::npos, out.find("< HTTP/1.1 200 ")) << out;
        EXPECT_EQ(std::string::npos, StringEx::tolower(out).find("< upgrade:")) << out;
        EXPECT_TRUE(TestSupport::readFile(got) == c.body) << out;
    }

    // Raw requests, each on a connection of its own; an HTTP/1.1 one has
    // a request behind that closes the connection once answered.
    const std::string behind = "GET /behind HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    const std::string h2c = "Connection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\nHTTP2-Settings: AAMAAABkAAQCAAAAAAIAAAAA\r\n";
    const std::string websocketOffer =
        "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\n";
    std::string listedAmongOthers = upgradeRequest("/ws");
    listedAmongOthers.replace(listedAmongOthers.find("Upgrade: websocket"), 18, "Upgrade: h2c, websocket");
    // A message and a close behind the handshake: echoed, then closed.
    const std::string frames = clientFrame(WebSocketDataType_Text, "hello") + clientClose();
    const std::string echoed = std::string("\x81\x05hello\x88\x02\x03\xe8", 11);
    struct Case {
        const char* what;
        std::string bytes;
        // Each answer's status, then its body if it has one.
        std::vector<std::string> answers;
        // The bytes after the answers till the close (frames); "<open>"
        // would mark a connection left open.
        std::string rest;
    } cases[] = {
        {"h2c offer", "GET /page HTTP/1.1\r\nHost: x\r\n" + h2c + "\r\n" + behind, {"200 got /page", "200 got /behind"}, ""},
        {"other offer", "GET /a HTTP/1.1\r\nHost: x\r\nConnection: upgrade\r\nUpgrade: foo/1\r\n\r\n" + behind,
         {"200 got /a", "200 got /behind"}, ""},
        {"other offer with a length",
         "POST /echo HTTP/1.1\r\nHost: x\r\nConnection: upgrade\r\nUpgrade: foo\r\nContent-Length: 5\r\n\r\nhello" + behind,
         {"200 hello", "200 got /behind"}, ""},
        {"h2c offer, chunked",
         "POST /echo HTTP/1.1\r\nHost: x\r\n" + h2c + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n" + behind,
         {"200 hello", "200 got /behind"}, ""},
        {"HTTP/1.0 websocket offer", "GET /ws HTTP/1.0\r\nHost: x\r\n" + websocketOffer + "\r\n", {"200 got /ws"}, ""},
        {"HTTP/1.0 websocket offer, no listener", "GET /page HTTP/1.0\r\nHost: x\r\n" + websocketOffer + "\r\n",
         {"200 got /page"}, ""},
        {"websocket handshake", upgradeRequest("/ws") + frames, {"101"}, echoed},
        {"websocket among other offers", listedAmongOthers + frames, {"101"}, echoed},
        {"websocket handshake, no listener", upgradeRequest("/nowhere"), {"405"}, ""},
        {"websocket handshake with a body", upgradeRequest("/ws", "Content-Length: 5\r\n") + "hello", {"400"}, ""},
    };
    std::vector<std::string> requests;
    for (const Case& c : cases) requests.push_back(c.bytes);
    // Every connection ends with the server's close; the bound is for a
    // server that never closes, not for one that is slow to answer.
    std::vector<std::string> received = ServerTestKit::rawExchanges(s.port, requests, 60.0);
    for (size_t i = 0; i < requests.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        std::string rest;
        std::vector<Answer> answers = answersIn(received[i], rest);
        std::vector<std::string> seen;
        for (const Answer& answer : answers) {
            seen.push_back(std::to_string(answer.status) + (answer.body.empty() ? "" : " " + answer.body));
            if (answer.status == 200) {
                EXPECT_EQ(std::string::npos, StringEx::tolower(answer.head).find("upgrade")) << answer.head;
            }
            if (answer.status == 101) {
                EXPECT_NE(std::string::npos, answer.head.find("\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"))
                    << answer.head;
            }
        }
        EXPECT_EQ(c.answers, seen) << received[i];
        EXPECT_EQ(c.rest, rest) << received[i];
    }
    // Only the two handshakes reached the WebSocket listener.
    EXPECT_EQ(2u, kept.count());
}

TEST(WebSocketSession, ThreeSendsThenStopGiveThreeFramesAndClose)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    Server s;
    Kept kept;
    // The frames go out whole; a send callback runs only before the stop
    // has returned, if at all.
    std::atomic<int> taken{0};
    std::atomic<int> late{0};
    std::atomic<bool> stopped{false};
    s.server->httpListen(&owner, "/three", WebSocketListenCallback([&](const std::shared_ptr<WebSocketSession>& session) {
                             kept.keep(session);
                             session->start(WebSocketSession::RecvDataCallback(), WebSocketSession::DisconnectCallback());
                             for (int i = 1; i <= 3; ++i) {
                                 session->send(WebSocketDataType_Text, SharedBuffer("frame " + std::to_string(i)),
                                               WebSocketSession::SendedCallback(
                                                   [&](const std::shared_ptr<WebSocketSession>&) {
                                                       ++taken;
                                                       if (stopped) ++late;
                                                   }));
                             }
                             session->stop(true);
                             stopped = true;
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
    EXPECT_LE(taken.load(), 3);
    EXPECT_EQ(0, late.load());
}

TEST(WebSocketSession, QueueFiguresAndStopWithoutClose)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    UnstartedSession held;
    ASSERT_TRUE(held.session);
    EXPECT_FALSE(held.session->send(WebSocketDataType_Text, SharedBuffer("early")));  // before start
    ASSERT_TRUE(held.session->start(WebSocketSession::RecvDataCallback(), WebSocketSession::DisconnectCallback()));
    EXPECT_FALSE(held.session->start(WebSocketSession::RecvDataCallback(), WebSocketSession::DisconnectCallback()));
    EXPECT_NE(std::string::npos, held.client->receiveUntil("\r\n\r\n", TestSupport::kHangMs).find(" 101 "));
    EXPECT_EQ("/q", held.session->header()->url.getPathName());
    EXPECT_NE(0, held.session->remoteAddr().getPort());
    EXPECT_FALSE(held.session->isWss());
    held.session->stop(false);
    held.client->receive(TestSupport::kHangMs);
    EXPECT_TRUE(held.client->closed());
    EXPECT_EQ(0, held.session->remoteAddr().getPort());
    EXPECT_FALSE(held.session->header());
}

// stop(true) before start only marks the session: nothing is closed, and
// it can still be started and used; a started session's stop(true) then
// closes after the close frame.
TEST(WebSocketSession, StopWithCloseBeforeStartOnlyMarks)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    UnstartedSession held;
    ASSERT_TRUE(held.session);
    EXPECT_TRUE(held.session->stop(true));
    // Given the time a send event takes, the connection is still there.
    EXPECT_EQ("", held.client->receive(500));
    EXPECT_FALSE(held.client->closed());
    EXPECT_NE(0, held.session->remoteAddr().getPort());
    ASSERT_TRUE(held.session->start(WebSocketSession::RecvDataCallback(), WebSocketSession::DisconnectCallback()));
    EXPECT_NE(std::string::npos, held.client->receiveUntil("\r\n\r\n", TestSupport::kHangMs).find(" 101 "));
    ASSERT_TRUE(held.session->send(WebSocketDataType_Text, SharedBuffer("hello")));
    EXPECT_EQ(std::string("\x81\x05hello", 7), held.client->receiveUntil("hello", TestSupport::kHangMs));
    EXPECT_FALSE(held.client->closed());
    held.session->stop(true);
    EXPECT_EQ(std::string("\x88\x02\x03\xe8", 4), held.client->receive(TestSupport::kHangMs));
    EXPECT_TRUE(held.client->closed());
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
    std::string post = upgradeRequest("/echo");
    post.replace(0, 3, "POST");
    std::string lowerCase = upgradeRequest("/echo");
    lowerCase.replace(lowerCase.find("Connection: Upgrade"), 19, "Connection: upgrade");
    std::string noProtocol = upgradeRequest("/echo");
    noProtocol.replace(noProtocol.find("Upgrade: websocket\r\n"), 20, "");
    // Each connection ends with the server's close, an upgraded one after
    // the client's close; the bound is for a server that never closes.
    std::vector<std::string> answers = ServerTestKit::rawExchanges(
        s.port, {upgradeRequest("/nowhere"), noKey, upgradeRequest("/app", "Origin: http://evil.example\r\n"),
                 upgradeRequest("/app", "Origin: http://camera.local\r\n") + clientClose(), post,
                 lowerCase + clientClose(), noProtocol},
        60.0);
    EXPECT_EQ("HTTP/1.1 405 Method Not Allowed", ServerTestKit::statusLine(answers[0]));
    EXPECT_EQ("HTTP/1.1 400 Bad Request", ServerTestKit::statusLine(answers[1]));
    EXPECT_EQ("HTTP/1.1 405 Method Not Allowed", ServerTestKit::statusLine(answers[2]));
    EXPECT_EQ("HTTP/1.1 101 Switching Protocols", ServerTestKit::statusLine(answers[3]));
    EXPECT_EQ("HTTP/1.1 400 Bad Request", ServerTestKit::statusLine(answers[4]));
    EXPECT_EQ("HTTP/1.1 101 Switching Protocols", ServerTestKit::statusLine(answers[5]));
    // Naming no protocol it is no upgrade at all: an HTTP request nobody
    // listens to.
    EXPECT_EQ("HTTP/1.1 405 Method Not Allowed", ServerTestKit::statusLine(answers[6]));
    s.server->setAcceptOnlyHttps(true);
    answers = ServerTestKit::rawExchanges(s.port, {upgradeRequest("/echo")}, 60.0);
    EXPECT_EQ("HTTP/1.1 506 Variant Also Negotiates", ServerTestKit::statusLine(answers[0]));
}

// The upgraded stream starts after the request: an upgrade that also
// carries a body (here a frame, which a proxy in front would pass on as
// that body without reading it) is refused and closed before any 101; a
// length of 0 is no body, and the frame behind it is a message (echoed).
TEST(WebSocketSession, UpgradeCarryingABodyIsRefusedBeforeAnySwitch)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    Server s;
    Kept kept;
    s.server->httpListen(&owner, "/ws", echo(kept));
    const std::string frame = clientFrame(WebSocketDataType_Text, "inner");
    ASSERT_EQ(11u, frame.size());
    struct Case {
        const char* what;
        std::string request;
        const char* status;
    } cases[] = {
        {"a length", upgradeRequest("/ws", "Content-Length: 11\r\n") + frame, "HTTP/1.1 400 Bad Request"},
        {"chunked", upgradeRequest("/ws", "Transfer-Encoding: chunked\r\n") + "b\r\n" + frame + "\r\n0\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"length 0", upgradeRequest("/ws", "Content-Length: 0\r\n") + frame + clientClose(),
         "HTTP/1.1 101 Switching Protocols"},
    };
    std::vector<std::string> requests;
    for (const Case& c : cases) requests.push_back(c.request);
    // Each connection ends with the server's close, the upgraded one after
    // the client's close; the bound is for a server that never closes.
    std::vector<std::string> answers = ServerTestKit::rawExchanges(s.port, requests, 60.0);
    for (size_t i = 0; i < requests.size(); ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(c.status, ServerTestKit::statusLine(answers[i])) << c.what;
        if (ServerTestKit::statusLine(answers[i]) == "HTTP/1.1 101 Switching Protocols") {
            const size_t head = answers[i].find("\r\n\r\n");
            ASSERT_NE(std::string::npos, head) << c.what;
            EXPECT_EQ(std::string("\x81\x05inner\x88\x02\x03\xe8", 11), answers[i].substr(head + 4)) << c.what;
            continue;
        }
        EXPECT_EQ(std::string::npos, answers[i].find(" 101 ")) << c.what;
        EXPECT_NE(std::string::npos, answers[i].find("\r\nConnection: close\r\n")) << c.what;
        EXPECT_EQ(std::string::npos, answers[i].find("<open>")) << c.what;
    }
    EXPECT_EQ(1u, kept.count()) << "only the upgrade without a body reaches the listener";
}

// Each case: bytes behind a sound frame, and the close code that ends the
// connection; a new connection then works as before.
TEST(WebSocketSession, BrokenFramingEndsOnlyItsConnectionWithACloseCode)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    Server s;
    Kept kept;
    s.server->httpListen(&owner, "/echo", echo(kept));
    struct Case {
        const char* what;
        std::string bytes;
        uint16_t code;
    } cases[] = {
        {"reserved bit", TestSupport::fromHex("c18101020304") + "a", WebSocketProtocol::CloseProtocolError},
        {"top bit of a 64-bit length", TestSupport::fromHex("82ff800000000000000501020304"),
         WebSocketProtocol::CloseMessageTooBig},
        {"10 MiB frame", TestSupport::fromHex("82ff0000000000a00000"), WebSocketProtocol::CloseMessageTooBig},
    };
    for (const Case& c : cases) {
        auto client = upgraded(s.port, "/echo");
        ASSERT_TRUE(client->send(clientFrame(WebSocketDataType_Text, "sound") + c.bytes));
        // Until the server's close; the bound is for one that never closes.
        std::string rest = client->receive(60000);
        EXPECT_TRUE(client->closed()) << c.what;
        EXPECT_EQ("\x81\x05sound\x88\x02" + WebSocketProtocol::closePayload(c.code).toStdString(), rest) << c.what;
    }
    // An unassigned opcode reads as text.
    auto client = upgraded(s.port, "/echo");
    std::string odd = clientFrame(WebSocketDataType_Text, "odd");
    odd[0] = (char)0x83;
    ASSERT_TRUE(client->send(odd + clientFrame(WebSocketDataType_Binary, "after")));
    EXPECT_EQ("\x81\x03odd\x82\x05" "after", client->receiveUntil("after", 60000));
    EXPECT_FALSE(client->closed());
}

// Two frames in one read give two calls in order, a frame over three reads
// one call; pings and close frames reach the application, and the session
// answers neither of them by itself.
TEST(WebSocketSession, PingAndCloseReachTheApplicationUnanswered)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    Server s;
    std::mutex mutex;
    std::vector<std::pair<WebSocketDataType, std::string>> got;
    Kept kept;
    s.server->httpListen(&owner, "/quiet", WebSocketListenCallback([&](const std::shared_ptr<WebSocketSession>& session) {
                             kept.keep(session);
                             session->start(WebSocketSession::RecvDataCallback(
                                                [&](WebSocketSession*, WebSocketDataType type, const SharedBuffer& data) {
                                                    std::lock_guard<std::mutex> guard(mutex);
                                                    got.push_back(std::make_pair(type, data.toStdString()));
                                                }),
                                            WebSocketSession::DisconnectCallback());
                         }));
    auto client = upgraded(s.port, "/quiet");
    std::string split = clientFrame(WebSocketDataType_Text, "three parts");
    ASSERT_TRUE(client->send(clientFrame(WebSocketDataType_Ping, "p1") + clientFrame(WebSocketDataType_Text, "a") +
                             split.substr(0, 3)));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(client->send(split.substr(3, 5)));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(client->send(split.substr(8) +
                             clientFrame(WebSocketDataType_Close, WebSocketProtocol::closePayload(1000).toStdString())));
    std::vector<std::pair<WebSocketDataType, std::string>> expected = {
        {WebSocketDataType_Ping, "p1"},
        {WebSocketDataType_Text, "a"},
        {WebSocketDataType_Text, "three parts"},
        {WebSocketDataType_Close, std::string("\x03\xe8", 2)}};
    ASSERT_TRUE(TestSupport::eventually([&] {
        std::lock_guard<std::mutex> guard(mutex);
        return got.size() >= expected.size();
    }));
    {
        std::lock_guard<std::mutex> guard(mutex);
        EXPECT_TRUE(got == expected);
    }
    EXPECT_EQ("", client->receive(500));
    EXPECT_FALSE(client->closed());
    // The application's own stop sends the close frame.
    kept.at(0)->stop(true);
    EXPECT_EQ(std::string("\x88\x02\x03\xe8", 4), client->receive(TestSupport::kHangMs));
    EXPECT_TRUE(client->closed());
}

// A reader that takes nothing: frames wait in the queue, counted whole with
// their headers; then it reads all of them, or stop(false) drops them.
TEST(WebSocketSession, ASlowReaderLetsTheQueueGrowUntilItReads)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    Server s;
    Kept kept;
    s.server->httpListen(&owner, "/slow", WebSocketListenCallback([&](const std::shared_ptr<WebSocketSession>& session) {
                             kept.keep(session);
                             session->start(WebSocketSession::RecvDataCallback(), WebSocketSession::DisconnectCallback());
                         }));
    const std::string payload(60000, 's');  // a 4-byte header
    const int frames = 400;                 // far more than the socket buffers hold
    for (bool drain : {true, false}) {
        SCOPED_TRACE(drain ? "drained" : "stopped without close");
        auto client = upgraded(s.port, "/slow");
        ASSERT_TRUE(TestSupport::eventually([&] { return kept.count() == (drain ? 1u : 2u); }));
        std::shared_ptr<WebSocketSession> session = kept.at(kept.count() - 1);
        std::atomic<int> taken{0};
        for (int i = 0; i < frames; ++i)
            ASSERT_TRUE(session->send(WebSocketDataType_Binary, SharedBuffer(payload),
                                      WebSocketSession::SendedCallback([&](const std::shared_ptr<WebSocketSession>&) { ++taken; })));
        // Once the socket takes no more, the figures hold still.
        uint32_t waiting = 0;
        ASSERT_TRUE(TestSupport::eventually([&] {
            uint32_t before = session->sendListNum();
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            waiting = session->sendListNum();
            return waiting == before && waiting > 0;
        }));
        EXPECT_EQ(session->sendCacheSize(), waiting * 60004u);
        EXPECT_EQ(taken.load() + (int)waiting, frames);
        ASSERT_TRUE(session->send(WebSocketDataType_Text, SharedBuffer("ten bytes!")));
        EXPECT_EQ(session->sendListNum(), waiting + 1);
        EXPECT_EQ(session->sendCacheSize(), waiting * 60004u + 12u);

        session->stop(drain);
        std::string bytes = client->receive(TestSupport::kHangMs);
        EXPECT_TRUE(client->closed());
        WebSocketProtocol reader(false);
        auto messages = reader.parseProtocol(bytes.data(), (int)bytes.size());
        if (drain) {
            ASSERT_EQ(messages.size(), (size_t)frames + 2);
            EXPECT_EQ(messages.back().first, WebSocketDataType_Close);
            EXPECT_EQ(std::prev(messages.end(), 2)->second.toStdString(), "ten bytes!");
            EXPECT_EQ(bytes.size(), frames * 60004u + 12u + 4u);
            // The frames still queued go out, their callbacks no longer run.
            EXPECT_EQ(taken.load(), frames - (int)waiting);
        } else {
            EXPECT_LT(bytes.size(), frames * 60004u);
            EXPECT_LT(taken.load(), frames);
        }
    }
}

// python3-websocket's synchronous client with fields of its own: the
// session sees them, an Origin filter lets it in or keeps it out, and the
// first of two offered subprotocols is the one answered.
TEST(WebSocketSession, SyncClientWithHandWrittenFields)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    Server s;
    Kept kept;
    s.server->httpListenEx(&owner, HTTPListenFilter([](const std::shared_ptr<HTTPHeader>& head) {
                               return head->header("Origin").toString() == "http://camera.local";
                           }),
                           echo(kept));
    const char* program = R"PY(
import sys, websocket
url = "ws://127.0.0.1:%s/app?x=1" % sys.argv[1]
for origin in ["http://camera.local", "http://evil.example"]:
    try:
        ws = websocket.create_connection(url, timeout=120, origin=origin, subprotocols=["chat", "superchat"],
                                         header=["X-Camera: 7", "Cookie: a=b"])
    except websocket.WebSocketBadStatusException as e:
        print("refused", e.status_code)
        continue
    print("subprotocol", ws.getsubprotocol())
    ws.send("hello")
    print("text", ws.recv())
    ws.send_binary(bytes(range(256)) * 4)
    print("binary", ws.recv() == bytes(range(256)) * 4)
    ws.close()
    print("connected", ws.connected)
)PY";
    std::string out = python(program, {std::to_string(s.port)});
    EXPECT_EQ("subprotocol chat\ntext hello\nbinary True\nconnected False\nrefused 405\n", out);
    ASSERT_EQ(kept.count(), 1u);
    std::shared_ptr<HTTPHeader> head = kept.at(0)->header();
    if (head) {
        EXPECT_EQ(head->header("X-Camera").toString(), "7");
        EXPECT_EQ(head->header("Cookie").toString(), "a=b");
        EXPECT_EQ(head->header("Sec-WebSocket-Protocol").toString(), "chat,superchat");
        EXPECT_EQ(head->url.getPathName(), "/app");
    }
}

// 70 MiB sent as one message in 1 MiB fragments: the session stops it at
// 64 MiB with 1009 rather than collecting it.
TEST(WebSocketSession, AMessagePastSixtyFourMiBGets1009)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    Server s;
    Kept kept;
    std::atomic<int> delivered{0};
    s.server->httpListen(&owner, "/big", counting(kept, delivered));
    TestSupport::TempDir dir;
    // A bound for a peer that never ends, far beyond a slow one's 70 MiB
    // (under ThreadSanitizer on a loaded machine), below the ctest time-out.
    TestSupport::runCommand("timeout 300 " + TestSupport::pythonSupportCommand("ws_peer.py") + " floodclient " +
                            std::to_string(s.port) + " " + dir.file("out"));
    EXPECT_EQ("close 1009\n", TestSupport::readFile(dir.file("out")));
    EXPECT_EQ(delivered.load(), 0);
}

// The idle rule leaves a connection alone while it holds a session, also
// when a sweep saw it idle before its upgrade arrived; silence past 180 s
// ends it, and the session hears of it.
TEST(WebSocketSession, SweptConnectionTellsTheSession)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    static std::atomic<uint64_t> fakeNow{9000000};
    httpClock().set([] { return fakeNow.load(); });
    for (bool idleSweepFirst : {false, true}) {
        SCOPED_TRACE(idleSweepFirst ? "upgrade after an idle sweep" : "upgrade before any sweep");
        Server s;
        Kept kept;
        s.server->httpListen(&owner, "/echo", echo(kept));
        RawClient client(s.port);
        if (idleSweepFirst) std::this_thread::sleep_for(std::chrono::milliseconds(1300));
        ASSERT_TRUE(client.send(upgradeRequest("/echo")));
        ASSERT_NE(std::string::npos, client.receiveUntil("\r\n\r\n", TestSupport::kHangMs).find(" 101 "));
        std::this_thread::sleep_for(std::chrono::milliseconds(1300));
        fakeNow += 130000;
        std::this_thread::sleep_for(std::chrono::milliseconds(1300));
        client.receive(100);
        EXPECT_FALSE(client.closed());
        fakeNow += 60000;  // silent for more than 180 s
        client.receive(TestSupport::kHangMs);
        EXPECT_TRUE(client.closed());
        EXPECT_TRUE(TestSupport::eventually([&] { return *kept.disconnects == 1; }));
    }
    httpClock().set(nullptr);
}
