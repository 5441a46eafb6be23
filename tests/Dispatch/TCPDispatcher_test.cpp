// ctest-labels: threaded
// ctest-timeout: 300
#include "DispatchTestKit.h"
#include "DescriptorShortage.h"
#include "Dispatch/DispatchSeam.h"
#include "LogCapture.h"

#include <thread>

using namespace DispatchTestKit;
using Public::Base::ErrorInfo;
using TestSupport::TlsTestCA;

namespace {

// Records what a check was offered; never accepts.
struct CheckRecorder {
    std::mutex mutex;
    std::vector<std::string> offers;
    TCPDispatcher::CheckCallback check()
    {
        return [this](const char* data, int len) {
            std::lock_guard<std::mutex> guard(mutex);
            offers.push_back(std::string(data, static_cast<size_t>(len)));
            return false;
        };
    }
    std::vector<std::string> seen()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return offers;
    }
};

// Matches bytes starting 16 03 and counts the handler's calls.
struct TlsLookalike {
    std::atomic<int> calls{0};
    std::atomic<bool> overTls{false};
    std::string bytes;
    std::shared_ptr<Holder> holder = std::make_shared<Holder>();
    ~TlsLookalike() { holder->clear(); }
    static bool check(const char* data, int len) { return len >= 3 && data[0] == 0x16 && data[1] == 0x03; }
    TCPDispatcher::HandlerCallback handler()
    {
        return [this](const std::shared_ptr<Socket>& socket, const SharedBuffer& data) {
            bytes.assign(data.buf(), data.size());
            overTls = socket->isSSLSocket();
            holder->keep(socket);
            calls++;
        };
    }
};

class TCPDispatcherTest : public ::testing::Test {
protected:
    std::shared_ptr<IOWorker> worker = makeWorker();
    std::shared_ptr<TCPDispatcher> dispatcher = std::make_shared<TCPDispatcher>(worker);
    uint16_t port = TestSupport::freeLoopbackPort();
    TlsTestCA& ca = TlsTestCA::instance();

    ~TCPDispatcherTest() override { dispatcher->stop(); }

    void startWithCertificate() { ASSERT_EQ(dispatcher->start(port, ca.text("localhost.pem"), ca.text("leaf.key")).errorCode(), 0); }
};

}  // namespace

TEST_F(TCPDispatcherTest, StartRefusals)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    std::shared_ptr<TCPDispatcher> workerless = std::make_shared<TCPDispatcher>(nullptr);
    EXPECT_EQ(workerless->start(port, "", "").errorCode(), -4);
    EXPECT_EQ(workerless->ioWorker(), nullptr);
    EXPECT_EQ(dispatcher->ioWorker(), worker);
    EXPECT_EQ(dispatcher->start(0, "", "").errorCode(), -4);
    EXPECT_EQ(dispatcher->start(70000, "", "").errorCode(), -4);
    // 70000 is not cut to 4464, nor is anything left listening.
    EXPECT_LT(Fd(rawConnect(static_cast<uint16_t>(70000 & 0xffff))), 0);
    EXPECT_LT(Fd(rawConnect(port)), 0);

    // A port someone else holds: -1 and nothing serves.
    const int busy = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at;
    std::memset(&at, 0, sizeof(at));
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&at), sizeof(at)), 0);
    ASSERT_EQ(::listen(busy, 4), 0);
    const ErrorInfo refused = dispatcher->start(port, "", "");
    EXPECT_EQ(refused.errorCode(), -1);
    EXPECT_TRUE(static_cast<bool>(refused));
    ::close(busy);

    // Once the port is free it starts; a second start on the same port is
    // refused and the first listener keeps serving.
    PingProtocol ping;
    ping.registerOn(*dispatcher);
    ASSERT_EQ(dispatcher->start(port, "", "").errorCode(), 0);
    EXPECT_EQ(dispatcher->start(port, "", "").errorCode(), -1);
    EXPECT_EQ(pythonPeers("ping " + std::to_string(port) + " 2"), "2\n");
    EXPECT_EQ(dispatcher->stop().errorCode(), 0);
}

// A second start() on another port without stop(): the listener moves to
// the new port and a second TLS registration is appended; stop() removes
// both, so after a restart a later registration sees TLS-looking bytes
// only behind the one new TLS registration.
TEST_F(TCPDispatcherTest, SecondStartMovesTheListener)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    PingProtocol ping;
    ping.registerOn(*dispatcher);
    startWithCertificate();
    const uint16_t moved = TestSupport::freeLoopbackPort();
    ASSERT_EQ(dispatcher->start(moved, ca.text("localhost.pem"), ca.text("leaf.key")).errorCode(), 0);
    EXPECT_TRUE(eventually([&]() { return Fd(rawConnect(port)) < 0; }));
    EXPECT_EQ(pythonPeers("ping " + std::to_string(moved) + " 2"), "2\n");
    const std::string handshake = TestSupport::runCommand("echo | timeout 120 openssl s_client -connect 127.0.0.1:" +
                                                          std::to_string(moved) + " -CAfile " + ca.file("ca.pem") +
                                                          " -verify_return_error 2>/dev/null");
    EXPECT_NE(handshake.find("Verify return code: 0 (ok)"), std::string::npos) << handshake;

    dispatcher->stop();
    TlsLookalike lookalike;
    dispatcher->registeSocketCallback(&lookalike, &TlsLookalike::check, lookalike.handler());
    ASSERT_TRUE(startAgain(*dispatcher, port, ca.text("localhost.pem"), ca.text("leaf.key")));
    Fd client(rawConnect(port));
    ASSERT_TRUE(sendAll(client, "\x16\x03\x01 not really"));
    ASSERT_TRUE(eventually([&]() { return lookalike.calls.load() == 1; }));
    EXPECT_FALSE(lookalike.overTls.load());
}

// The checks see every byte so far after each receive; 16 03 alone is no
// TLS record yet.
TEST_F(TCPDispatcherTest, ChecksSeeAllBytesSoFar)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    CheckRecorder recorder;
    dispatcher->registeSocketCallback(&recorder, recorder.check(), nullptr);
    startWithCertificate();

    Fd client(rawConnect(port));
    ASSERT_GE(client, 0);
    ASSERT_TRUE(sendAll(client, "hello"));
    ASSERT_TRUE(eventually([&]() { return recorder.seen().size() == 1; }));
    ASSERT_TRUE(sendAll(client, " world!"));
    ASSERT_TRUE(eventually([&]() { return recorder.seen().size() == 2; }));
    EXPECT_EQ(recorder.seen(), (std::vector<std::string>{"hello", "hello world!"}));

    Fd tlsStart(rawConnect(port));
    ASSERT_TRUE(sendAll(tlsStart, "\x16\x03"));
    ASSERT_TRUE(eventually([&]() { return recorder.seen().size() == 3; }));
    EXPECT_EQ(recorder.seen()[2], "\x16\x03");
    EXPECT_FALSE(closedByPeer(tlsStart, 300));
}

// Registrations before start() come before TLS, later ones after it; a stop
// keeps them and the next start appends TLS behind them again.
TEST_F(TCPDispatcherTest, RegistrationOrderAroundTls)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    TlsLookalike before, after;
    dispatcher->registeSocketCallback(&before, &TlsLookalike::check, before.handler());
    startWithCertificate();
    dispatcher->registeSocketCallback(&after, &TlsLookalike::check, after.handler());

    Fd first(rawConnect(port));
    ASSERT_TRUE(sendAll(first, "\x16\x03\x01 not really"));
    ASSERT_TRUE(eventually([&]() { return before.calls.load() == 1; }));

    dispatcher->unregisteSocketCallback(&before);
    Fd second(rawConnect(port));
    ASSERT_TRUE(sendAll(second, std::string("\x16\x03\x01\xff\xff garbage", 13)));
    // TLS takes it: the failed handshake answers with an alert record, and
    // the later registration is not asked.
    const std::string alert = readSome(second, TestSupport::kHangMs);
    ASSERT_FALSE(alert.empty());
    EXPECT_EQ(alert[0], '\x15');
    EXPECT_EQ(after.calls.load(), 0);

    dispatcher->stop();
    ASSERT_TRUE(startAgain(*dispatcher, port, ca.text("localhost.pem"), ca.text("leaf.key")));
    Fd third(rawConnect(port));
    ASSERT_TRUE(sendAll(third, "\x16\x03\x01 not really"));
    ASSERT_TRUE(eventually([&]() { return after.calls.load() == 1; }));
    EXPECT_EQ(after.bytes, "\x16\x03\x01 not really");
}

TEST_F(TCPDispatcherTest, KeyRegisteredTwiceIsRemovedTwice)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    PingProtocol ping;
    ping.registerOn(*dispatcher);
    ping.registerOn(*dispatcher);
    dispatcher->unregisteSocketCallback(&ping);
    dispatcher->unregisteSocketCallback(&ping);  // absent: nothing changes
    startWithCertificate();
    Fd client(rawConnect(port));
    ASSERT_TRUE(sendAll(client, "PING"));
    EXPECT_FALSE(closedByPeer(client, 300));
    EXPECT_EQ(ping.served->load(), 0);
}

// What happens to a connection after its handler: it lives only while the
// handler keeps it.
TEST_F(TCPDispatcherTest, ConnectionLivesOnlyWhileTheHandlerKeepsIt)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    std::atomic<int> calls{0};
    SafeSharedPtr<Socket> kept;
    dispatcher->registeSocketCallback(&calls, [](const char* d, int n) { return n >= 4 && std::memcmp(d, "DROP", 4) == 0; },
                                      [&](const std::shared_ptr<Socket>&, const SharedBuffer&) { calls++; });
    dispatcher->registeSocketCallback(&kept, [](const char* d, int n) { return n >= 4 && std::memcmp(d, "KEEP", 4) == 0; },
                                      [&](const std::shared_ptr<Socket>& s, const SharedBuffer&) { kept = s; });
    dispatcher->registeSocketCallback(&port, [](const char* d, int n) { return n >= 4 && std::memcmp(d, "NONE", 4) == 0; },
                                      TCPDispatcher::HandlerCallback());
    startWithCertificate();
    struct Case {
        const char* bytes;
        bool closed;
    };
    for (const Case& c : {Case{"DROP", true}, Case{"NONE", true}, Case{"KEEP", false}}) {
        Fd client(rawConnect(port));
        ASSERT_TRUE(sendAll(client, c.bytes));
        EXPECT_EQ(closedByPeer(client, c.closed ? TestSupport::kHangMs : 300), c.closed) << c.bytes;
    }
    EXPECT_EQ(calls.load(), 1);
    ASSERT_TRUE(kept.getPtr() != nullptr);
    kept.getPtr()->disconnect();
}

// Bytes no check accepts: the connection goes at the 57344th byte. A TLS
// record whose length no record can have fails its handshake, and that
// connection is closed at once; one still coming is waited for.
TEST_F(TCPDispatcherTest, UnmatchedBytesFromPython)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    PingProtocol ping;
    ping.registerOn(*dispatcher);
    startWithCertificate();
    struct Case {
        std::string args;
        std::string expected;
    };
    const Case cases[] = {
        {"57343", "open\n"},
        {"57344 - 120", "closed\n"},
        {"200000 - 120", "closed\n"},
        {"4000 160301 120", "closed\n"},
        {"4000 1603013fff", "open\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(pythonPeers("junk " + std::to_string(port) + " " + c.args), c.expected) << c.args;
    EXPECT_EQ(ping.served->load(), 0);
}

// Idle connections on the moved clock: silence for more than 29999 ms ends
// them; every receive with bytes restarts the count.
TEST_F(TCPDispatcherTest, IdleSweepOnTheMovedClock)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    MovedClock clock;
    startWithCertificate();
    PingProtocol ping;
    ping.registerOn(*dispatcher);
    // The trickle's bytes as far as the dispatcher has read them: it notes
    // the time of a read before its checks see the bytes.
    static std::atomic<int> trickleRead;
    trickleRead = 0;
    int trickleKey = 0;
    dispatcher->registeSocketCallback(&trickleKey, TCPDispatcher::CheckCallback([](const char* data, int len) {
                                          if (len > 0 && data[0] == 'a') trickleRead = len;
                                          return false;
                                      }),
                                      TCPDispatcher::HandlerCallback());
    Fd silent(rawConnect(port));
    Fd trickle(rawConnect(port));
    Fd hello(rawConnect(port));
    Fd garbage(rawConnect(port));
    // A TLS hello that never finishes: the TLS socket waits for the rest.
    ASSERT_TRUE(sendAll(hello, std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)));
    // A TLS record too long to be one: the handshake fails, and the
    // connection closes without waiting for the sweep.
    ASSERT_TRUE(sendAll(garbage, std::string("\x16\x03\x01\xff\xff garbage", 13)));
    EXPECT_TRUE(closedByPeer(garbage, TestSupport::kHangMs));
    // Accepts are taken in order: once this one is answered the three
    // before it are in the table.
    EXPECT_EQ(pythonPeers("ping " + std::to_string(port) + " 1"), "1\n");
    ASSERT_TRUE(sendAll(trickle, "a"));
    ASSERT_TRUE(eventually([&]() { return trickleRead.load() == 1; }));

    clock.advance(29999);
    dispatcher->onPoolTimerProc(0);
    EXPECT_FALSE(closedByPeer(silent, 200));
    for (int i = 0; i < 4; i++) {
        ASSERT_TRUE(sendAll(trickle, "b"));
        ASSERT_TRUE(eventually([&]() { return trickleRead.load() == i + 2; }));
        clock.advance(10000);
        dispatcher->onPoolTimerProc(0);
        if (i == 0) {
            EXPECT_TRUE(closedByPeer(silent, TestSupport::kHangMs));
            EXPECT_TRUE(closedByPeer(hello, TestSupport::kHangMs));
        }
        EXPECT_FALSE(closedByPeer(trickle, 100)) << i;
    }
    // Time later than the reading never counts as idle.
    MovedClock::now().fetch_sub(100000);
    dispatcher->onPoolTimerProc(0);
    EXPECT_FALSE(closedByPeer(trickle, 100));
    MovedClock::now().fetch_add(100000);
    // The trickle goes at its 57344th byte.
    ASSERT_TRUE(sendAll(trickle, std::string(57344 - 6, 'c')));
    EXPECT_FALSE(closedByPeer(trickle, 300));
    ASSERT_TRUE(sendAll(trickle, "d"));
    EXPECT_TRUE(closedByPeer(trickle, TestSupport::kHangMs));
}

// Connections closed for their bytes, for their silence or after being
// served leave no log line behind.
TEST_F(TCPDispatcherTest, NothingIsLoggedPerConnection)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    MovedClock clock;
    PingProtocol ping;
    ping.registerOn(*dispatcher);
    startWithCertificate();
    TestSupport::LogCapture log;
    Fd silent(rawConnect(port));
    Fd junk(rawConnect(port));
    ASSERT_TRUE(sendAll(junk, std::string(TCPDispatcher::RecvLimitBytes, 'j')));
    EXPECT_TRUE(closedByPeer(junk, TestSupport::kHangMs));
    EXPECT_EQ(pythonPeers("ping " + std::to_string(port) + " 1"), "1\n");
    clock.advance(TCPDispatcher::IdleLimitMs + 1);
    dispatcher->onPoolTimerProc(0);
    EXPECT_TRUE(closedByPeer(silent, TestSupport::kHangMs));
    // Only the capture's own marker, besides the buffer pool's report that
    // may come with a process's first buffers.
    std::vector<std::string> lines;
    for (const std::string& line : log.flush()) {
        if (line.compare(0, 23, "onPoolPrintSharedBuffer") != 0) lines.push_back(line);
    }
    EXPECT_EQ(lines, std::vector<std::string>{"log capture marker 1"});
}

// Unusable certificate texts: start succeeds, TLS clients are closed and
// plain protocols are still served.
TEST_F(TCPDispatcherTest, UnusableCertificateClosesOnlyTlsClients)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    for (const std::string& cert : {std::string(), std::string("not a certificate")}) {
        std::shared_ptr<TCPDispatcher> d = std::make_shared<TCPDispatcher>(worker);
        PingProtocol ping;
        ping.registerOn(*d);
        const uint16_t p = TestSupport::freeLoopbackPort();
        ASSERT_EQ(d->start(p, cert, ca.text("leaf.key")).errorCode(), 0);
        int status = -1;
        TestSupport::runCommand("echo | timeout 20 openssl s_client -connect 127.0.0.1:" + std::to_string(p) +
                                    " -CAfile " + ca.file("ca.pem") + " >/dev/null 2>&1",
                                &status);
        EXPECT_NE(status, 0) << cert;
        EXPECT_EQ(pythonPeers("ping " + std::to_string(p) + " 1"), "1\n");
        d->stop();
    }
}

// Decrypted bytes that look like TLS again go to the other registrations,
// never into a second TLS layer.
TEST_F(TCPDispatcherTest, DecryptedTlsLookalikeIsNotWrappedAgain)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    startWithCertificate();
    TlsLookalike inner;
    dispatcher->registeSocketCallback(&inner, &TlsLookalike::check, inner.handler());
    const std::string program = R"(
import socket, ssl, sys
ctx = ssl.create_default_context(cafile=sys.argv[2])
s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=120), server_hostname="localhost")
s.sendall(b"\x16\x03\x01inner")
s.settimeout(3)
try:
    s.recv(10)
except Exception:
    pass
print("sent")
)";
    EXPECT_EQ(TestSupport::runPython(program, {std::to_string(port), ca.file("ca.pem")}), "sent\n");
    ASSERT_TRUE(eventually([&]() { return inner.calls.load() == 1; }));
    EXPECT_TRUE(inner.overTls.load());
    EXPECT_EQ(inner.bytes, "\x16\x03\x01inner");
}

// One port at once: HTTP from curl, HTTPS from curl and openssl with the
// test CA, and PING from python.
TEST_F(TCPDispatcherTest, OnePortServesHttpHttpsAndPing)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    HttpResponder http;
    http.registerOn(*dispatcher);
    startWithCertificate();
    PingProtocol ping;
    ping.registerOn(*dispatcher);
    const std::string url = "127.0.0.1:" + std::to_string(port) + "/hello";
    const std::string out = TestSupport::runCommand(
        "(curl -s --max-time 120 http://" + url + "; echo; curl -s --max-time 120 --cacert " + ca.file("ca.pem") +
        " https://" + url + "; echo) > " + ca.file("curl.out") + " & " +
        TestSupport::pythonSupportCommand("dispatch_peers.py") + " ping " + std::to_string(port) +
        " 3; wait; cat " + ca.file("curl.out"));
    EXPECT_EQ(out, "3\nhello\nhello\n");
    EXPECT_EQ(http.plain->load(), 1);
    EXPECT_EQ(http.overTls->load(), 1);
    EXPECT_EQ(ping.served->load(), 3);

    const std::string handshake = TestSupport::runCommand(
        "printf 'GET / HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n' | timeout 120 openssl s_client -connect 127.0.0.1:" +
        std::to_string(port) + " -CAfile " + ca.file("ca.pem") + " -verify_return_error -ign_eof 2>/dev/null");
    EXPECT_NE(handshake.find("Verify return code: 0 (ok)"), std::string::npos) << handshake;
    EXPECT_NE(handshake.find("HTTP/1.1 200 OK"), std::string::npos);
}

// Descriptors exhausted at accept: the accept is tried again after a pause
// (a handful of failures, not a spin), and connections are served after.
TEST_F(TCPDispatcherTest, FailedAcceptsRetryAfterAPause)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    PingProtocol ping;
    ping.registerOn(*dispatcher);
    startWithCertificate();
    EXPECT_EQ(pythonPeers("ping " + std::to_string(port) + " 1"), "1\n");
    const uint64_t failedBefore = DispatchSeam::failedAccepts();
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    TestSupport::DescriptorShortage shortage;
    ASSERT_TRUE(shortage.lowered());
    const int connected = TestSupport::connectToLoopback(client, port);
    const bool sawFailure = eventually([&]() { return DispatchSeam::failedAccepts() > failedBefore; });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const uint64_t failures = DispatchSeam::failedAccepts() - failedBefore;
    ASSERT_TRUE(shortage.restore());
    ASSERT_EQ(connected, 0);
    EXPECT_TRUE(sawFailure);
    EXPECT_LE(failures, 20u);
    ASSERT_TRUE(sendAll(client, "PING"));
    char answer[4] = {0};
    EXPECT_EQ(::recv(client, answer, 4, MSG_WAITALL), 4);
    EXPECT_EQ(std::string(answer, 4), "PONG");
    ::close(client);
}
