// ctest-labels: threaded
// ctest-timeout: 300
// The embedded HTTP server behind the dispatcher, as an application puts it
// there: its recogniser and its handler registered after start() (behind
// TLS) or before it (asked first), so plain HTTP reaches it directly and
// HTTPS through the TLS layer.
#include "DispatchTestKit.h"

#include "Socket/HTTPParser.h"
#include "Socket/HTTPServer.h"
#include "Socket/HTTPServerSession.h"
#include "Socket/WebSocketSession.h"

using namespace DispatchTestKit;

namespace {

class DispatchedHTTPServer : public HTTPServerBehindDispatcher {
protected:
    // Shared with the listener: a request of wrk's may still be answered
    // after the test, whose server stop() does not wait for it.
    std::shared_ptr<std::atomic<int>> plain = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> overTls = std::make_shared<std::atomic<int>>(0);

    void addListeners() override
    {
        std::shared_ptr<std::atomic<int>> p = plain, t = overTls;
        server->defaultHttpListen(&owner, "GET", HTTPListenCallback([p, t](const std::shared_ptr<HTTPServerSession>& session) {
                                      (*(session->isHttps() ? t : p))++;
                                      const std::string page = session->isHttps() ? "secure page" : "plain page";
                                      session->response->content()->write(page.data(), (unsigned int)page.size());
                                  }),
                                  HTTPCacheType_Mem);
    }
    std::string url(const std::string& scheme) const
    {
        return scheme + "://127.0.0.1:" + std::to_string(port) + "/page";
    }
    // The recogniser moved in front of the TLS check.
    void askHttpBeforeTls()
    {
        dispatcher->stop();
        dispatcher->unregisteSocketCallback(server.get());
        registerServer();
        ASSERT_TRUE(startAgain(*dispatcher, port, ca.text("localhost.pem"), ca.text("leaf.key")));
    }
};

// The recogniser asked after the TLS check, or before it.
class DispatchedHTTPServerInEitherOrder : public DispatchedHTTPServer, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override
    {
        DispatchedHTTPServer::SetUp();
        if (!IsSkipped() && !HasFatalFailure() && GetParam()) askHttpBeforeTls();
    }
};

}  // namespace

TEST_F(DispatchedHTTPServer, CurlOverHttpAndHttpsBesidePing)
{
    PingProtocol ping;
    ping.registerOn(*dispatcher);
    const std::string out = TestSupport::runCommand(
        "(curl -s --max-time 20 " + url("http") + "; echo; curl -s --max-time 20 --cacert " + ca.file("ca.pem") + " " +
        url("https") + "; echo) > " + ca.file("e2e.out") + " & " +
        TestSupport::pythonSupportCommand("dispatch_peers.py") + " ping " + std::to_string(port) +
        " 2; wait; cat " + ca.file("e2e.out"));
    EXPECT_EQ(out, "2\nplain page\nsecure page\n");
    EXPECT_EQ(plain->load(), 1);
    EXPECT_EQ(overTls->load(), 1);
    EXPECT_EQ(ping.served->load(), 2);
}

// wrk through the dispatcher, a new connection for every request.
TEST_F(DispatchedHTTPServer, WrkWithConnectionCloseSeesNoErrors)
{
    const std::string out = TestSupport::runCommand("wrk -t2 -c16 -d2s --timeout 10s -H 'Connection: close' " +
                                                    url("http") + " 2>&1");
    EXPECT_NE(out.find("Requests/sec:"), std::string::npos) << out;
    EXPECT_EQ(out.find("Socket errors"), std::string::npos) << out;
    EXPECT_EQ(out.find("Non-2xx"), std::string::npos) << out;
    EXPECT_GT(plain->load(), 0);
}

// curl over TLS offering h2 and http/1.1 (its default), http/1.1 alone
// (--http1.1) and HTTP/1.0, and over plain TCP in both versions, on one
// port: every one gets its page, however the checks are ordered.
TEST_P(DispatchedHTTPServerInEitherOrder, CurlInBothVersionsOverHttpAndHttps)
{
    const std::string curl = "curl -s --max-time 10 --cacert " + TestSupport::shellQuote(ca.file("ca.pem")) + " ";
    const std::string out = TestSupport::runCommand(curl + url("https") + "; echo; " + curl + "--http1.1 " +
                                                    url("https") + "; echo; " + curl + "--http1.0 " + url("https") +
                                                    "; echo; " + curl + url("http") + "; echo; " + curl +
                                                    "--http1.0 " + url("http") + "; echo");
    EXPECT_EQ(out, "secure page\nsecure page\nsecure page\nplain page\nplain page\n");
    EXPECT_EQ(overTls->load(), 3);
    EXPECT_EQ(plain->load(), 2);
}

// A request line longer than the server reads is handed over while it
// still comes, and the server refuses it itself.
TEST_P(DispatchedHTTPServerInEitherOrder, OverlongRequestLineIsRefusedByTheServer)
{
    Fd fd(rawConnect(port));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, "GET /" + std::string(HTTPParser::MaxLineBytes + 100, 'a')));
    EXPECT_EQ(readSome(fd, TestSupport::kHangMs).substr(0, 12), "HTTP/1.1 414");
}

// Empty lines before a request line (the CR LF some clients send after a
// body) are skipped on the dispatcher's port as on the server's own, plain
// and over TLS: a connection whose first bytes are an empty line is handed
// to the server once its request line has come, whether in the same
// receive or a later one, and a request after a body and an extra CR LF is
// answered on the same connection. python's ssl is the TLS client.
TEST_P(DispatchedHTTPServerInEitherOrder, EmptyLinesBeforeARequestLinePlainAndOverTls)
{
    server->defaultHttpListen(&owner, "POST", HTTPListenCallback([](const std::shared_ptr<HTTPServerSession>& session) {
                                  const std::string text = "posted " + session->request->content()->read().toStdString();
                                  session->response->content()->write(text.data(), (unsigned int)text.size());
                              }),
                              HTTPCacheType_Mem);
    const char* program = R"PY(
import re, socket, ssl, sys, time
port, ca = int(sys.argv[1]), sys.argv[2]
get = b"GET /page HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"
post = b"POST /page HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n\r\nhello"
cases = [("plain", [b"\r\n", get]), ("plain", [b"\r\n" + get]), ("plain", [b"\n\r\n", get]),
         ("tls", [b"\r\n", get]), ("tls", [b"\r\n" + get]),
         ("plain", [post + b"\r\n" + get]), ("tls", [post + b"\r\n" + get])]
for kind, writes in cases:
    s = socket.create_connection(("127.0.0.1", port), timeout=120)
    if kind == "tls":
        s = ssl.create_default_context(cafile=ca).wrap_socket(s, server_hostname="localhost")
    got = b""
    try:
        for i, data in enumerate(writes):
            if i:
                time.sleep(0.2)
            s.sendall(data)
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
    except socket.timeout:
        got += b"<open>"
    except (OSError, ssl.SSLError):
        pass
    s.close()
    statuses = [status.decode() for status in re.findall(rb"HTTP/1\.[01] (\d\d\d) ", got)]
    bodies = [b.decode() for b in (b"plain page", b"secure page", b"posted hello") if b in got]
    print(kind, ",".join(statuses) or "-", "+".join(bodies) or "-", "open" if got.endswith(b"<open>") else "closed")
)PY";
    EXPECT_EQ(TestSupport::runPython(program, {std::to_string(port), ca.file("ca.pem")}),
              "plain 200 plain page closed\n"
              "plain 200 plain page closed\n"
              "plain 200 plain page closed\n"
              "tls 200 secure page closed\n"
              "tls 200 secure page closed\n"
              "plain 200,200 plain page+posted hello closed\n"
              "tls 200,200 secure page+posted hello closed\n");
    EXPECT_EQ(plain->load(), 4);
    EXPECT_EQ(overTls->load(), 3);
}

INSTANTIATE_TEST_SUITE_P(CheckOrder, DispatchedHTTPServerInEitherOrder, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "HttpBeforeTls" : "HttpAfterTls");
                         });

// wss through the dispatcher's TLS: python's websockets client, checking
// the test CA and the host name, gets every size echoed byte for byte, and
// the session knows it runs over TLS.
TEST_F(DispatchedHTTPServer, WebSocketEchoOverTlsToPython)
{
    std::mutex mutex;
    std::vector<std::shared_ptr<WebSocketSession>> kept;
    std::atomic<int> overTlsSessions{0};
    server->httpListen(&owner, "/echo", WebSocketListenCallback([&](const std::shared_ptr<WebSocketSession>& session) {
                           if (session->isWss()) ++overTlsSessions;
                           {
                               std::lock_guard<std::mutex> guard(mutex);
                               kept.push_back(session);
                           }
                           session->start(WebSocketSession::RecvDataCallback(
                                              [](WebSocketSession* s, WebSocketDataType type, const SharedBuffer& data) {
                                                  if (type == WebSocketDataType_Close) s->stop(true);
                                                  else s->send(type, data);
                                              }),
                                          WebSocketSession::DisconnectCallback());
                       }));
    const char* program = R"PY(
import asyncio, ssl, sys, websockets
async def main(port, ca):
    tls = ssl.create_default_context(cafile=ca)
    async with websockets.connect("wss://localhost:%s/echo" % port, ssl=tls, max_size=None, ping_interval=None) as ws:
        for n in [0, 1, 125, 126, 65535, 65536, 1048576]:
            data = bytes((i * 13 + n) % 256 for i in range(n))
            await ws.send(data)
            text = "\u00e9x" * (n // 3)
            await ws.send(text)
            print(n, (await ws.recv()) == data, (await ws.recv()) == text)
    print("closed", ws.close_code)
asyncio.run(main(sys.argv[1], sys.argv[2]))
)PY";
    TestSupport::TempDir dir;
    TestSupport::writeFile(dir.file("client.py"), program);
    EXPECT_EQ(TestSupport::runCommand(std::string(TestSupport::systemPython()) + " " + dir.file("client.py") + " " +
                                      std::to_string(port) + " " + ca.file("ca.pem") + " 2>&1"),
              "0 True True\n1 True True\n125 True True\n126 True True\n65535 True True\n65536 True True\n"
              "1048576 True True\nclosed 1000\n");
    EXPECT_EQ(overTlsSessions.load(), 1);
    std::vector<std::shared_ptr<WebSocketSession>> all;
    {
        std::lock_guard<std::mutex> guard(mutex);
        all.swap(kept);
    }
}
