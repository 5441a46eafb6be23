// ctest-labels: threaded
// ctest-timeout: 300
// The WebSocket client against python3-websockets servers (plain and TLS
// with a throwaway CA) and small raw servers that answer badly.
#include "Socket/WebSocketClient.h"
#include "Socket/WebSocketClientManager.h"
#include "Socket/WebSocketProtocol.h"
#include "WebSocket/WebSocketClock.h"

#include "Base/Base64.h"
#include "Eventually.h"
#include "SocketPeers.h"
#include "TestSupport.h"
#include "TlsTestCA.h"

#include "../../bench/NginxPeer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

using namespace Public::Network;
using Public::Base::SharedBuffer;
using Public::Base::URL;
using TestSupport::eventually;

namespace {

// What the callbacks of one client saw.
struct Seen {
    // Guards messages, connects and reply; the two counters are atomic and need no lock. The
    // callbacks below keep a bare pointer to this object, so it has to stay alive for as long as
    // the client may still call them. Tests that index into the vectors hold the mutex, and must
    // not call messageCount() or connectCount() meanwhile: these lock it again, and a std::mutex
    // locked twice by one thread deadlocks.
    std::mutex mutex;
    std::vector<std::pair<WebSocketDataType, std::string>> messages;
    std::vector<std::pair<bool, std::string>> connects;
    std::shared_ptr<HTTPHeader> reply;
    std::atomic<int> headers{0};
    std::atomic<int> disconnects{0};

    WebSocketClient::ConnectCallback onConnect()
    {
        return WebSocketClient::ConnectCallback(
            [this](const std::shared_ptr<WebSocketClient>&, bool ok, const std::string& text) {
                std::lock_guard<std::mutex> guard(mutex);
                connects.push_back(std::make_pair(ok, text));
            });
    }
    WebSocketClient::RecvHeaderCallback onHeader()
    {
        return WebSocketClient::RecvHeaderCallback(
            [this](const std::shared_ptr<WebSocketClient>&, const std::shared_ptr<HTTPHeader>& head) {
                {
                    std::lock_guard<std::mutex> guard(mutex);
                    reply = head;
                }
                // Counted after the reply is stored and the mutex released, so a test that has
                // waited for headers to reach 1 finds reply already set.
                ++headers;
            });
    }
    WebSocketClient::RecvDataCallback onData()
    {
        return WebSocketClient::RecvDataCallback(
            [this](const std::shared_ptr<WebSocketClient>&, WebSocketDataType type, const SharedBuffer& data) {
                std::lock_guard<std::mutex> guard(mutex);
                messages.push_back(std::make_pair(type, data.toStdString()));
            });
    }
    WebSocketClient::DisconnectCallback onDisconnect()
    {
        return WebSocketClient::DisconnectCallback([this](const std::shared_ptr<WebSocketClient>&) { ++disconnects; });
    }
    // Takes the lock itself, so that a polling loop can call it while the callback is still
    // appending.
    size_t messageCount()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return messages.size();
    }
    size_t connectCount()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return connects.size();
    }
};

// A peer from ws_peer.py on a free loopback port.
struct Peer {
    // Declared before process and therefore destroyed after it: the directory with the peer's
    // "out" file outlives the peer that writes there.
    TestSupport::TempDir dir;
    uint16_t port = 0;
    std::unique_ptr<TestSupport::PeerProcess> process;

    // Starts the script with the mode, the port and the output file as arguments; TLS adds a
    // certificate and its key. The constructor returns once the port accepts connections, so a
    // test may connect at once. A peer that does not come up is recorded as a failure with its
    // mode, but does not stop the test here.
    explicit Peer(const std::string& mode, bool tls = false, const std::string& certificate = "localhost.pem")
    {
        port = TestSupport::freeLoopbackPort();
        std::vector<std::string> argv = {TestSupport::systemPython(),
                                         std::string(QK_SOURCE_DIR) + "/tests/support/ws_peer.py", mode,
                                         std::to_string(port), dir.file("out")};
        if (tls) {
            TestSupport::TlsTestCA& ca = TestSupport::TlsTestCA::instance();
            argv.push_back(ca.file(certificate));
            argv.push_back(ca.file("leaf.key"));
        }
        process.reset(new TestSupport::PeerProcess(argv));
        EXPECT_TRUE(TestSupport::waitForTcpListen(port)) << mode;
    }
    // Reads the file anew at each call, so a test can poll it until the peer has written what is
    // expected.
    std::string out() { return TestSupport::readFile(dir.file("out")); }
    URL url(const std::string& scheme, const std::string& host = "127.0.0.1")
    {
        return URL(scheme + "://" + host + ":" + std::to_string(port) + "/chat?room=1");
    }
};

class WebSocketClientTest : public ::testing::Test {
protected:
    // Runs once, before the first test of the suite, so that the throwaway CA is trusted by the
    // time a client meets a certificate issued by it.
    static void SetUpTestSuite() { TestSupport::TlsTestCA::instance().trust(); }
    void SetUp() override { worker = std::make_shared<IOWorker>("wsclient", IOWorker::ThreadNum(2)); }
    // The clock is shared by the whole process. Some tests replace it with a frozen or hand-driven
    // one, which would otherwise still be in force when the next test measures its time-outs.
    void TearDown() override { webSocketClock().set(nullptr); }

    // Connects and then waits for the header callback, because connect() returning true does not
    // yet mean that the server's answer was accepted. The Seen must be fresh: the wait is for
    // exactly one header, so a count left from an earlier connection would break it. The client is
    // returned even if a check failed, since EXPECT does not leave the function.
    std::shared_ptr<WebSocketClient> connected(const URL& url, Seen& seen)
    {
        auto client = std::make_shared<WebSocketClient>(worker, "");
        EXPECT_TRUE(client->connect(url, 5000, seen.onHeader(), seen.onData(), seen.onDisconnect()));
        EXPECT_TRUE(eventually([&] { return seen.headers.load() == 1; }));
        return client;
    }

    std::shared_ptr<IOWorker> worker;
};

std::map<std::string, std::string> fieldsOf(const std::string& text)
{
    std::map<std::string, std::string> fields;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        size_t colon = line.find(": ");
        if (colon != std::string::npos) fields[line.substr(0, colon)] = line.substr(colon + 2);
    }
    return fields;
}

}  // namespace

// Sends a mix of sizes and types without waiting for answers, then compares the echoes one by one
// with what was sent, so loss, reordering, a changed type and a changed byte all show.
TEST_F(WebSocketClientTest, EchoesExactlyOverWsAndWss)
{
    for (const char* scheme : {"ws", "wss"}) {
        SCOPED_TRACE(scheme);
        bool tls = std::string(scheme) == "wss";
        Peer peer("echo", tls);
        Seen seen;
        // The TLS run names localhost instead of the address, because the host name is checked
        // against the certificate and the peer uses localhost.pem by default.
        auto client = connected(peer.url(scheme, tls ? "localhost" : "127.0.0.1"), seen);

        std::vector<std::pair<WebSocketDataType, std::string>> sent;
        // The sizes sit on both sides of the points where a frame's length field changes form: up
        // to 125 fits the short form, 126 to 65535 takes 16 bits, and 65536 upwards takes 64 bits.
        // Zero and 1 MiB cover the empty and the large message.
        const size_t sizes[] = {0, 1, 125, 126, 65535, 65536, 1 << 20};
        for (int i = 0; i < 100; ++i) {
            // The type alternates with period 2 and the size with period 7, so each size is sent
            // as both types: the empty message is text at i = 0 and binary at i = 7.
            WebSocketDataType type = i % 2 ? WebSocketDataType_Binary : WebSocketDataType_Text;
            // python checks that text is UTF-8.
            std::string payload = TestSupport::randomBytes(sizes[i % 7], (uint32_t)i);
            // Hex digits are plain ASCII and thus valid UTF-8. Hex doubles the length, so the text
            // is cut back to the size wanted: 125 random bytes become 250 digits, of which 125 are
            // sent.
            if (type == WebSocketDataType_Text) payload = TestSupport::hexOf(payload).substr(0, payload.size());
            sent.push_back(std::make_pair(type, payload));
            ASSERT_TRUE(client->send(type, SharedBuffer(payload)));
        }
        ASSERT_TRUE(eventually([&] { return seen.messageCount() == sent.size(); })) << seen.messageCount();
        std::lock_guard<std::mutex> guard(seen.mutex);
        for (size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(seen.messages[i].first, sent[i].first) << i;
            // Compared inside EXPECT_TRUE so that a failure prints the index instead of up to 1
            // MiB of payload.
            EXPECT_TRUE(seen.messages[i].second == sent[i].second) << "message " << i;
        }
        EXPECT_EQ(seen.disconnects.load(), 0);
    }
}

// Checks the request as the server recorded it, not as the client believes it was sent. Fields
// pushed before connect() go along, except that Host is taken from the URL even when the caller
// has set one.
TEST_F(WebSocketClientTest, RequestCarriesTheHandshakeFields)
{
    Peer peer("echo");
    Seen seen;
    auto client = std::make_shared<WebSocketClient>(worker, "");
    client->header()->push("Authorization", "Bearer abc");
    client->header()->push("Host", "replaced.example");
    ASSERT_TRUE(client->connect(peer.url("ws"), 5000, seen.onHeader(), seen.onData(), seen.onDisconnect()));
    ASSERT_TRUE(eventually([&] { return seen.headers.load() == 1; }));
    // Kept for two comparisons: with the key the server received, and with the key of the second
    // attempt below.
    std::string firstKey = client->header()->header("Sec-WebSocket-Key").toString();

    std::map<std::string, std::string> fields = fieldsOf(peer.out());
    std::string port = std::to_string(peer.port);
    EXPECT_EQ(fields["path"], "/chat?room=1");
    EXPECT_EQ(fields["Host"], "127.0.0.1:" + port);
    EXPECT_EQ(fields["Origin"], "ws://127.0.0.1");
    EXPECT_EQ(fields["Connection"], "Upgrade");
    EXPECT_EQ(fields["Upgrade"], "websocket");
    EXPECT_EQ(fields["Sec-WebSocket-Version"], "13");
    EXPECT_EQ(fields["Pragma"], "no-cache");
    EXPECT_EQ(fields["Cache-Control"], "no-cache");
    EXPECT_EQ(fields["User-Agent"], "public_websocket");
    EXPECT_EQ(fields["dnt"], "1");
    EXPECT_EQ(fields["sec-gpc"], "1");
    EXPECT_EQ(fields["Authorization"], "Bearer abc");
    // The client offers no extensions, so a server has none, such as compression, to agree to.
    EXPECT_EQ(fields.count("Sec-WebSocket-Extensions"), 0u);
    EXPECT_EQ(fields["Sec-WebSocket-Key"], firstKey);
    // Base64 turns 3 bytes into 4 characters and pads the last group: 16 bytes make 6 groups,
    // which is 24 characters.
    EXPECT_EQ(firstKey.size(), 24u);
    EXPECT_EQ(Public::Base::Base64::decode(firstKey).size(), 16u);
    {
        // The guard has its own block so that the mutex is free before disconnect() is called.
        // That call waits for a callback running on another thread, which could itself be waiting
        // for this mutex.
        std::lock_guard<std::mutex> guard(seen.mutex);
        ASSERT_TRUE(seen.reply);
        EXPECT_EQ(seen.reply->statuscode, 101);
    }

    // A new attempt has a new key; a user agent given replaces the default.
    client->disconnect();
    // A second Seen starts its header count at zero, so the wait below is for the answer to the
    // second attempt and cannot be met by the first.
    Seen again;
    ASSERT_TRUE(client->connect(peer.url("ws"), 5000, again.onHeader(), again.onData(), again.onDisconnect()));
    ASSERT_TRUE(eventually([&] { return again.headers.load() == 1; }));
    EXPECT_NE(client->header()->header("Sec-WebSocket-Key").toString(), firstKey);

    auto named = std::make_shared<WebSocketClient>(worker, "camera-agent/2");
    // Sending before any connection exists is refused with false, and the client can still be
    // connected afterwards.
    EXPECT_FALSE(named->send(WebSocketDataType_Text, SharedBuffer("early")));
    Seen third;
    ASSERT_TRUE(named->connect(peer.url("ws"), 5000, third.onHeader(), third.onData(), third.onDisconnect()));
    ASSERT_TRUE(eventually([&] { return third.headers.load() == 1; }));
    EXPECT_EQ(named->header()->header("User-Agent").toString(), "camera-agent/2");
}

// A refused answer is reported through the disconnect callback alone: the header callback is not
// called for it, though connect() has already returned true.
TEST_F(WebSocketClientTest, RepliesThatAreNoHandshakeEndInDisconnect)
{
    for (const char* mode : {"status200", "badaccept"}) {
        SCOPED_TRACE(mode);
        Peer peer(mode);
        Seen seen;
        auto client = std::make_shared<WebSocketClient>(worker, "");
        // The connection itself comes up: the answer is checked afterwards.
        EXPECT_TRUE(client->connect(peer.url("ws"), 5000, seen.onHeader(), seen.onData(), seen.onDisconnect()));
        ASSERT_TRUE(eventually([&] { return seen.disconnects.load() == 1; }));
        // Gives a stray header, message or second disconnect time to turn up; checked at once, the
        // counts below would prove little.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(seen.headers.load(), 0);
        EXPECT_EQ(seen.messageCount(), 0u);
        EXPECT_EQ(seen.disconnects.load(), 1);
    }
}

// Each case: bytes the server sends after a valid 101, and the close code
// our client must answer with before it ends the connection.
TEST_F(WebSocketClientTest, BrokenFramesFromTheServerEndTheConnectionWithACloseCode)
{
    struct Case {
        const char* what;
        std::string frames;
        uint16_t code;
    } cases[] = {
        {"reserved bit", "81026869c1026869", WebSocketProtocol::CloseProtocolError},
        {"top bit of a 64-bit length", "81026869827f8000000000000005", WebSocketProtocol::CloseMessageTooBig},
        {"masked 10 MiB frame", "8102686982ff0000000000a00000", WebSocketProtocol::CloseMessageTooBig},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The frames in the table are already hex, as this mode of the peer expects, so they are
        // not passed through hexOf() as in the tests that build their own.
        Peer peer("frames:" + c.frames);
        // Two connections to the same peer, one after the other, show that it still serves after a
        // broken one; they also account for the two output lines awaited below.
        for (int round = 0; round < 2; ++round) {
            Seen seen;
            auto client = connected(peer.url("ws"), seen);
            ASSERT_TRUE(eventually([&] { return seen.disconnects.load() == 1; }));
            EXPECT_EQ(seen.disconnects.load(), 1);
            std::lock_guard<std::mutex> guard(seen.mutex);
            // The good message in front of the broken frame is still delivered, and nothing of the
            // broken frame is. The size is asserted first because the next line indexes into the
            // vector.
            ASSERT_EQ(seen.messages.size(), 1u);
            EXPECT_EQ(seen.messages[0].second, "hi");
        }
        // What the server read: each connection ends with one masked close
        // frame carrying the code.
        ASSERT_TRUE(eventually([&] {
            std::string out = peer.out();
            // Counts line ends rather than text, so a line the peer is still writing is not taken
            // for a finished one.
            return std::count(out.begin(), out.end(), '\n') == 2;
        }));
        std::istringstream lines(peer.out());
        for (std::string line; std::getline(lines, line);) {
            std::string bytes = TestSupport::fromHex(line);
            // Constructed with false, as a server's side is, and it reads the client's masked
            // frames. Exactly one message per line means that the client sent nothing besides the
            // close.
            WebSocketProtocol reader(false);
            auto messages = reader.parseProtocol(bytes.data(), (int)bytes.size());
            ASSERT_EQ(messages.size(), 1u);
            EXPECT_EQ(messages.front().first, WebSocketDataType_Close);
            EXPECT_EQ(messages.front().second.toStdString(), WebSocketProtocol::closePayload(c.code).toStdString());
        }
    }
}

// Masked frames are a client's to send; from a server they are read all the
// same, unmasked, split or not.
TEST_F(WebSocketClientTest, MaskedFramesFromTheServerArriveUnmasked)
{
    // True makes the builder mask its frames, which is the client's way of sending. The 300-byte
    // message is past 125, so the longer length form is read together with a mask as well.
    WebSocketProtocol masking(true);
    std::string frames = masking.buildProtocol(WebSocketDataType_Text, SharedBuffer("masked")).toStdString() +
                         masking.buildProtocol(WebSocketDataType_Binary, SharedBuffer(std::string(300, 'm'))).toStdString();
    Peer peer("frames:" + TestSupport::hexOf(frames));
    Seen seen;
    auto client = connected(peer.url("ws"), seen);
    ASSERT_TRUE(eventually([&] { return seen.messageCount() == 2; }));
    std::lock_guard<std::mutex> guard(seen.mutex);
    EXPECT_EQ(seen.messages[0], std::make_pair(WebSocketDataType_Text, std::string("masked")));
    EXPECT_EQ(seen.messages[1], std::make_pair(WebSocketDataType_Binary, std::string(300, 'm')));
}

// A 101 is the switch whatever the letter case of its fields: the frames
// behind it arrive, also after nginx's "connection: upgrade".
TEST_F(WebSocketClientTest, FramesBehindA101ArriveWhateverTheCaseOfItsFields)
{
    WebSocketProtocol server(false);
    const std::string frames = server.buildProtocol(WebSocketDataType_Text, SharedBuffer("one")).toStdString() +
                               server.buildProtocol(WebSocketDataType_Text, SharedBuffer("two")).toStdString();
    for (const std::string mode : {"frames:", "lowerframes:"}) {
        SCOPED_TRACE(mode);
        Peer peer(mode + TestSupport::hexOf(frames));
        Seen seen;
        auto client = connected(peer.url("ws"), seen);
        EXPECT_TRUE(eventually([&] { return seen.messageCount() == 2; }));
        std::lock_guard<std::mutex> guard(seen.mutex);
        // Stops here if a message is missing, since the lines below index into the vector.
        ASSERT_EQ(seen.messages.size(), 2u);
        EXPECT_EQ(seen.messages[0], std::make_pair(WebSocketDataType_Text, std::string("one")));
        EXPECT_EQ(seen.messages[1], std::make_pair(WebSocketDataType_Text, std::string("two")));
        EXPECT_EQ(seen.disconnects.load(), 0);
    }
}

// nginx's usual WebSocket proxying in front of python's websockets server:
// its 101 says "Connection: upgrade", and messages go both ways.
TEST_F(WebSocketClientTest, EchoesThroughNginxProxyingWebSockets)
{
    Peer peer("echo");
    // The proxy forwards to the python peer, which is declared first: it is listening before nginx
    // starts and is still there until nginx has been destroyed.
    BenchSupport::NginxPeer nginx(BenchSupport::NginxPeer::webSocketProxy(peer.port));
    Seen seen;
    auto client = connected(URL(nginx.url("/chat")), seen);
    {
        std::lock_guard<std::mutex> guard(seen.mutex);
        ASSERT_TRUE(seen.reply);
        EXPECT_EQ(seen.reply->statuscode, 101);
        // The client asked with "Upgrade" and gets "upgrade" back. The check makes sure that the
        // lower-case form was really met here and the test does not pass without it.
        EXPECT_EQ(seen.reply->header("Connection").toString(), "upgrade");
    }
    // 70000 bytes lie past 65535, so one message needs the 64-bit length form through the proxy
    // too.
    const std::vector<std::pair<WebSocketDataType, std::string>> sent = {
        {WebSocketDataType_Text, "one"}, {WebSocketDataType_Binary, std::string(70000, 'b')}, {WebSocketDataType_Text, "three"}};
    for (const auto& message : sent) ASSERT_TRUE(client->send(message.first, SharedBuffer(message.second)));
    EXPECT_TRUE(eventually([&] { return seen.messageCount() == sent.size(); })) << seen.messageCount();
    std::lock_guard<std::mutex> guard(seen.mutex);
    EXPECT_TRUE(seen.messages == sent);
    // Read on the python side: the lower-case value is the proxy's, not the client's own
    // "Upgrade", which shows that the request came through nginx.
    EXPECT_EQ(fieldsOf(peer.out())["Connection"], "upgrade");
    EXPECT_EQ(seen.disconnects.load(), 0);
}

// The client must give up on an oversized message while it is arriving: it answers with a close
// code, ends the connection and delivers no part of the message.
TEST_F(WebSocketClientTest, AMessagePastSixtyFourMiBIsRefusedWith1009)
{
    Peer peer("flood");
    Seen seen;
    auto client = connected(peer.url("ws"), seen);
    // A longer wait than usual, since more than 64 MiB has to cross the connection first.
    ASSERT_TRUE(eventually([&] { return seen.disconnects.load() == 1; }, 60000));
    // The client may report its end before the peer has written down the close it received, so the
    // file is waited for separately.
    ASSERT_TRUE(eventually([&] { return !peer.out().empty(); }));
    EXPECT_EQ(peer.out(), "close 1009\n");
    EXPECT_EQ(seen.messageCount(), 0u);
}

// The same refusal is checked through both ways of connecting: the blocking one returns false, the
// asynchronous one reports through its connect callback.
TEST_F(WebSocketClientTest, AWrongHostCertificateGivesConnectTimeoutAndNoData)
{
    Peer peer("echo", true, "other.pem");
    Seen seen;
    auto client = std::make_shared<WebSocketClient>(worker, "");
    EXPECT_FALSE(client->connect(peer.url("wss", "localhost"), 2000, seen.onHeader(), seen.onData(),
                                 seen.onDisconnect()));
    EXPECT_EQ(seen.headers.load(), 0);
    EXPECT_EQ(seen.messageCount(), 0u);
    EXPECT_TRUE(peer.out().empty()) << "the server never saw a request";

    Seen async;
    auto other = std::make_shared<WebSocketClient>(worker, "");
    // Set before the attempt starts, so that the attempt begins at 0 on this clock and cannot time
    // out while it stands still.
    webSocketClock().set([] { return (uint64_t)0; });
    ASSERT_TRUE(other->startConnect(peer.url("wss", "localhost"), async.onConnect(), async.onHeader(), async.onData(),
                                    async.onDisconnect()));
    // Real time for the TLS attempt to run and be refused. The clock then jumps to 61000 ms, past
    // the 60000 ms allowed, so the test need not wait a minute.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    webSocketClock().set([] { return (uint64_t)61000; });
    ASSERT_TRUE(eventually([&] { return async.connectCount() == 1; }));
    std::lock_guard<std::mutex> guard(async.mutex);
    EXPECT_EQ(async.connects[0], std::make_pair(false, std::string("connect timeout")));
    EXPECT_EQ(async.headers.load(), 0);
}

TEST_F(WebSocketClientTest, ADeadPortFailsByTheTimeOut)
{
    uint16_t port = TestSupport::freeLoopbackPort();
    URL url("ws://127.0.0.1:" + std::to_string(port) + "/");

    auto blocking = std::make_shared<WebSocketClient>(worker, "");
    Seen seen;
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(blocking->connect(url, 3000, seen.onHeader(), seen.onData(), seen.onDisconnect()));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Nothing listens on the port, and a refusal on loopback comes at once. The lower bound
    // therefore shows that connect() does not give up at the first refusal but uses its time; 0.1
    // s is left for timer tolerance.
    EXPECT_GE(seconds, 2.9);
    // Its own time-out, not the default one; room left for the process
    // being stopped a few seconds within the wait.
    EXPECT_LE(seconds, 10.0);

    // The default time-out of 60 s, through the client's clock: nothing
    // before it, one "connect timeout" after it.
    uint64_t base = 1000000;
    // Static so that the clock function can read it without a capture, and so that it still exists
    // if the clock is asked after the test body has ended but before TearDown().
    static std::atomic<uint64_t> now;
    now = base;
    webSocketClock().set([] { return now.load(); });
    auto async = std::make_shared<WebSocketClient>(worker, "");
    Seen outcome;
    ASSERT_TRUE(async->startConnect(url, outcome.onConnect(), outcome.onHeader(), outcome.onData(),
                                    outcome.onDisconnect()));
    now = base + 59000;
    // The time-out is noticed by a periodic sweep that runs in real time, so the test waits for
    // sweeps to happen at 59000 ms before it concludes that they report nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(outcome.connectCount(), 0u);
    // One millisecond past the limit is enough: 60001 is above 60000.
    now = base + 60001;
    ASSERT_TRUE(eventually([&] { return outcome.connectCount() == 1; }));
    // Leaves time for further sweeps, which would add a second entry if the attempt were not
    // dropped after its first report.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    std::lock_guard<std::mutex> guard(outcome.mutex);
    ASSERT_EQ(outcome.connects.size(), 1u);
    EXPECT_EQ(outcome.connects[0], std::make_pair(false, std::string("connect timeout")));
}

TEST_F(WebSocketClientTest, ClientsShareOneManagerThatGoesWithThem)
{
    Peer peer("echo");
    // Held weakly, so that the test does not itself keep the manager alive; its end can then be
    // seen as the pointer expiring.
    std::weak_ptr<WebSocketClientManager> manager;
    {
        // Declared before the clients and so destroyed after them when the block ends, as their
        // callbacks point into these objects.
        Seen first, second;
        auto one = connected(peer.url("ws"), first);
        auto two = connected(peer.url("ws"), second);
        manager = WebSocketClientManager::clientManager();
        EXPECT_EQ(manager.lock()->size(), 2u);
        ASSERT_TRUE(one->send(WebSocketDataType_Text, SharedBuffer("a")));
        ASSERT_TRUE(two->send(WebSocketDataType_Text, SharedBuffer("b")));
        ASSERT_TRUE(eventually([&] { return first.messageCount() == 1 && second.messageCount() == 1; }));
    }
    // Polled instead of checked once, because work on another thread may still hold a client, and
    // through it the manager, for a moment.
    ASSERT_TRUE(eventually([&] { return manager.expired(); }));

    Seen later;
    auto three = connected(peer.url("ws"), later);
    std::shared_ptr<WebSocketClientManager> fresh = WebSocketClientManager::clientManager();
    // A count of 1 shows a new manager with no entry left over from the first two clients.
    EXPECT_EQ(fresh->size(), 1u);
}

// The data callback drops the last reference the test holds while the client is in the middle of
// delivering to it. The client must survive until that callback has returned, then go, and deliver
// nothing more.
TEST_F(WebSocketClientTest, AClientMayLetItselfGoInsideItsCallbacks)
{
    Peer peer("echo");
    for (int round = 0; round < 5; ++round) {
        std::atomic<int> delivered{0};
        std::shared_ptr<WebSocketClient> client = std::make_shared<WebSocketClient>(worker, "");
        std::shared_ptr<WebSocketClient>* holder = &client;
        // Guards the client pointer itself, which the test thread uses for sending while a worker
        // thread may reset it.
        std::mutex holderMutex;
        Seen seen;
        WebSocketClient::RecvDataCallback drop(
            [&](const std::shared_ptr<WebSocketClient>&, WebSocketDataType, const SharedBuffer&) {
                ++delivered;
                std::lock_guard<std::mutex> guard(holderMutex);
                holder->reset();
            });
        ASSERT_TRUE(client->connect(peer.url("ws"), 5000, seen.onHeader(), drop, seen.onDisconnect()));
        ASSERT_TRUE(eventually([&] { return seen.headers.load() == 1; }));
        std::weak_ptr<WebSocketClient> weak;
        {
            std::lock_guard<std::mutex> guard(holderMutex);
            weak = client;
            // The mutex is held for the whole loop. The first echo may arrive after the first
            // send, and its callback then waits at the lock; otherwise it could empty the pointer
            // between two sends. Twenty messages leave more echoes on their way when the client
            // goes.
            for (int i = 0; i < 20; ++i) client->send(WebSocketDataType_Text, SharedBuffer("x"));
        }
        // Also needed before the round ends, because the callback refers to this round's local
        // variables.
        ASSERT_TRUE(eventually([&] { return weak.expired(); }));
        // Work running on other threads may keep it a moment longer; once
        // it is gone nothing more arrives.
        int atEnd = delivered.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // The count may lie anywhere from 1 to 20, depending on how many echoes came before the
        // client was gone. What matters is that it no longer grows.
        EXPECT_GE(atEnd, 1);
        EXPECT_EQ(delivered.load(), atEnd);
    }
}

// The time-out report runs inside the manager's sweep; the callback lets the
// last outside owner go, so the sweep's own list ends the client and, with
// it, the manager inside its timer run.
TEST_F(WebSocketClientTest, TheManagerMayEndInsideItsOwnSweep)
{
    static std::atomic<uint64_t> now;
    now = 5000000;
    webSocketClock().set([] { return now.load(); });
    URL url("ws://127.0.0.1:" + std::to_string(TestSupport::freeLoopbackPort()) + "/");

    std::mutex holderMutex;
    std::shared_ptr<WebSocketClient> client = std::make_shared<WebSocketClient>(worker, "");
    // Taken before the attempt starts, while the pointer is certainly set; the callback may empty
    // it later.
    std::weak_ptr<WebSocketClient> weakClient = client;
    std::atomic<int> reports{0};
    WebSocketClient::ConnectCallback letGo([&](const std::shared_ptr<WebSocketClient>&, bool ok, const std::string&) {
        EXPECT_FALSE(ok);
        ++reports;
        std::lock_guard<std::mutex> guard(holderMutex);
        client.reset();
    });
    std::weak_ptr<WebSocketClientManager> manager;
    {
        // Held until the manager has been looked up, so that the callback cannot let the client go
        // first. With the client gone its manager could be gone too, and the lookup would then
        // give a different one.
        std::lock_guard<std::mutex> guard(holderMutex);
        ASSERT_TRUE(client->startConnect(url, letGo, WebSocketClient::RecvHeaderCallback(),
                                         WebSocketClient::RecvDataCallback(), WebSocketClient::DisconnectCallback()));
        manager = WebSocketClientManager::clientManager();
    }
    now += 61000;
    // Waits for both, since the client's end is what releases the manager.
    ASSERT_TRUE(eventually([&] { return weakClient.expired() && manager.expired(); }));
    EXPECT_EQ(reports.load(), 1);
}
