// Our TLS client against openssl s_server and python ssl peers.
// ctest-labels: threaded
// ctest-timeout: 300
#include "LogCapture.h"
#include "Socket/SSLSocketRequests.h"
#include "TlsTestKit.h"

#include <chrono>
#include <thread>

using namespace TlsTestKit;
using Public::Base::SharedBuffer;

namespace {

class TlsClient : public ::testing::Test {
protected:
    void SetUp() override { worker = SocketTestKit::makeWorker(4); }
    void TearDown() override { SocketTestKit::releaseWorker(worker); }

    // Sends a raw GET of /name over tls and waits for the whole answer
    // (head plus size bytes); returns the body.
    std::string get(const std::shared_ptr<Socket>& tls, const std::string& name, size_t size)
    {
        // Set up before the request goes out, so the answer finds a receive already waiting.
        Receiver receiver(tls);
        const std::string request = "GET /" + name + " HTTP/1.0\r\n\r\n";
        EXPECT_TRUE(tls->async_send(SharedBuffer(request), Socket::SendedCallback()));
        size_t head = std::string::npos;
        TestSupport::eventually(
            [&]() {
                // Only the first 4096 bytes are searched, which keeps the repeated search short
                // while a large body arrives. A head that ends later counts as not found, and get
                // returns an empty string.
                head = receiver.data().substr(0, 4096).find("\r\n\r\n");
                return head != std::string::npos;
            }, TestSupport::kHangMs, 10);
        if (head == std::string::npos) return "";
        // The 4 is the blank line that ends the head: a head of 60 bytes and a body of 1000 make
        // 1064 to wait for. The result is not checked here; a short answer is returned short and
        // fails the caller's comparison.
        receiver.waitFor(head + 4 + size);
        const std::string data = receiver.data();
        return data.substr(head + 4);
    }

    std::shared_ptr<IOWorker> worker;
};

}  // namespace

TEST_F(TlsClient, FetchesTenMebibytesFromOpenSSLServerByNameAndByAddress)
{
    TlsTestCA& ca = trustedCA();
    TestSupport::TempDir served;
    const std::string body = TestSupport::randomBytes(10 << 20, 11);
    TestSupport::writeFile(served.file("big.bin"), body);
    const std::string expected = TestSupport::sha256sumOf(served.file("big.bin"));
    // Two protocol versions times two ways to name the server make four fetches. Each version gets
    // its own server process, and each fetch its own connection.
    for (const char* version : {"-tls1_2", "-tls1_3"}) {
        OpenSSLServer server("localhost.pem", std::string(version) + " -WWW", served.path());
        for (const char* host : {"localhost", "127.0.0.1"}) {
            std::shared_ptr<Socket> tls = tlsClient(worker, server.port, host);
            ASSERT_TRUE(tls->handshake(TestSupport::kHangMs)) << version << " " << host;
            const std::string got = get(tls, "big.bin", body.size());
            // The same file is overwritten in each round; size and checksum are both compared, so
            // a failure shows whether bytes are missing or merely wrong.
            TestSupport::writeFile(served.file("got.bin"), got);
            EXPECT_EQ(got.size(), body.size()) << version << " " << host;
            EXPECT_EQ(TestSupport::sha256sumOf(served.file("got.bin")), expected) << version << " " << host;
            tls->disconnect();
        }
    }
    (void)ca;
}

TEST_F(TlsClient, VerifiesAChainThroughAnIntermediate)
{
    TlsTestCA& ca = trustedCA();
    // The server sends the intermediate along with its leaf, which lets the client build the chain
    // up to the CA it trusts. With -WWW the server hands out files from its working directory,
    // here the CA's own, so ca.pem can be fetched and compared.
    OpenSSLServer server("chained-leaf.pem", "-cert_chain " + TestSupport::shellQuote(ca.file("inter.pem")) + " -WWW",
                         ca.file(""));
    std::shared_ptr<Socket> tls = tlsClient(worker, server.port, "localhost");
    ASSERT_TRUE(tls->handshake(TestSupport::kHangMs));
    EXPECT_EQ(get(tls, "ca.pem", ca.text("ca.pem").size()), ca.text("ca.pem"));
    tls->disconnect();
}

TEST_F(TlsClient, RefusedServersTimeOutAndTheWarningNamesTheReason)
{
    trustedCA();
    struct Case {
        const char* cert;
        const char* host;
        const char* reason;
    } cases[] = {
        {"other.pem", "localhost", "mismatch"},
        {"other.pem", "127.0.0.1", "mismatch"},
        {"unknown.pem", "localhost", "unable to get local issuer certificate"},
        {"expired.pem", "localhost", "certificate has expired"},
    };
    // In place before the first handshake starts, so that no warning is missed.
    TestSupport::LogCapture log;
    MovedClock clock;
    std::vector<std::unique_ptr<OpenSSLServer>> servers;
    for (const Case& one : cases) servers.emplace_back(new OpenSSLServer(one.cert, "-WWW"));
    // The blocking handshakes run side by side, each until its 3000 ms have
    // passed on the socket layer's clock, which only the test moves.
    std::vector<std::thread> runs;
    std::atomic<size_t> started{0};
    std::atomic<size_t> returned{0};
    // Starts at -1 so that a slot no thread has written cannot pass for a refusal, which is 0.
    // Each thread writes only its own slot, and the slots are read after the joins.
    std::vector<int> established(std::size(cases), -1);
    for (size_t i = 0; i < std::size(cases); ++i) {
        // i is captured by value because the loop moves on while the thread runs; the rest is
        // shared by reference and outlives the threads through the joins below.
        runs.emplace_back([&, i]() {
            std::shared_ptr<Socket> tls = tlsClient(worker, servers[i]->port, cases[i].host);
            started++;
            established[i] = tls->handshake(3000);
            returned++;
            tls->disconnect();
        });
    }
    // Each refusal is named while its handshake still waits.
    for (const Case& one : cases) {
        // Two cases share the text "mismatch", so one warning satisfies both; the other two
        // reasons each need their own.
        EXPECT_TRUE(TestSupport::eventually([&]() { return log.contains(one.reason); })) << one.reason;
    }
    // Without this a thread that had not yet begun would also leave returned at 0, and the checks
    // below would prove nothing.
    EXPECT_TRUE(TestSupport::eventually([&]() { return started.load() == std::size(cases); }));
    // More than the time-out in real time ends none of them: they count on
    // the socket layer's clock.
    std::this_thread::sleep_for(std::chrono::milliseconds(3300));
    EXPECT_EQ(returned.load(), 0u);
    // One millisecond short of the 3000. The pause after it gives a handshake that ends too early
    // the real time to show itself.
    clock.advance(2999);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(returned.load(), 0u);
    // This brings the clock to exactly 3000 ms, which must be enough to end all four.
    clock.advance(1);
    EXPECT_TRUE(TestSupport::eventually([&]() { return returned.load() == std::size(cases); }));
    for (std::thread& run : runs) run.join();
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(established[i], 0) << cases[i].cert << " " << cases[i].host;
}

TEST_F(TlsClient, ReceiveWaitingBehindSessionTicketsGetsTheLateAnswer)
{
    // A TLS 1.3 server sends its session tickets after the handshake, in records that carry no
    // application data. The waiting receive is woken by bytes that decrypt to nothing for it, and
    // must go on waiting instead of reporting an empty or failed read.
    PythonTlsPeer peer("late", "1.3");
    std::shared_ptr<Socket> tls = tlsClient(worker, peer.port, "localhost");
    ASSERT_TRUE(tls->handshake(TestSupport::kHangMs));
    // Asked for before the tickets arrive, served by the record after them.
    Receiver receiver(tls, 64);
    EXPECT_TRUE(receiver.waitFor(11));
    EXPECT_EQ(receiver.data(), "late answer");
    tls->disconnect();
}

TEST_F(TlsClient, SendsBeforeTheHandshakeGoOutAfterItInOrder)
{
    for (const char* version : {"1.2", "1.3"}) {
        PythonTlsPeer peer("echo", version);
        std::shared_ptr<Socket> tls = tlsClient(worker, peer.port, "localhost");
        std::atomic<int> completions{0};
        std::mutex mutex;
        std::vector<int> lengths;
        // Completions may arrive on worker threads, so the list is guarded. The counter rises
        // after the entry is added, so a count of 3 means three lengths are there.
        auto record = [&](int length) {
            std::lock_guard<std::mutex> guard(mutex);
            lengths.push_back(length);
            completions++;
        };
        Receiver receiver(tls);
        // Every form, queued while the handshake has not even started.
        std::vector<Socket::SBuf> sbufs = {Socket::SBuf("two-", 4), Socket::SBuf(nullptr, 3), Socket::SBuf("three-", 6)};
        ASSERT_TRUE(tls->async_send(SharedBuffer("one-"),
                                    [&](const Socket::WeakSocket&, const SharedBuffer&, int n) { record(n); }));
        ASSERT_TRUE(tls->async_send(sbufs, [&](const Socket::WeakSocket&, const std::vector<Socket::SBuf>&, int n) { record(n); }));
        std::list<std::shared_ptr<Socket::SendBuffer>> list = {std::make_shared<Public::Network::BIOSendBuffer>(SharedBuffer("four"))};
        ASSERT_TRUE(tls->async_send(list, [&](const Socket::WeakSocket&, const std::list<std::shared_ptr<Socket::SendBuffer>>&,
                                               int n) { record(n); }));
        // Queued is not sent: no completion may be reported before the handshake has run.
        EXPECT_EQ(completions.load(), 0);
        ASSERT_TRUE(tls->handshake(TestSupport::kHangMs)) << version;
        // 4 + 10 + 4 bytes come back from the three sends.
        EXPECT_TRUE(receiver.waitFor(18)) << version;
        EXPECT_EQ(receiver.data(), "one-two-three-four") << version;
        // Waited for separately, because the echo can arrive before the last completion callback
        // has run.
        EXPECT_TRUE(TestSupport::eventually([&]() { return completions.load() == 3; }));
        {
            std::lock_guard<std::mutex> guard(mutex);
            // The gathered form counts the element without an address too.
            EXPECT_EQ(lengths, (std::vector<int>{4, 13, 4})) << version;
        }
        tls->disconnect();
    }
}

TEST_F(TlsClient, EmptySendsAndReceivesAreRefused)
{
    PythonTlsPeer peer("echo", "1.3");
    std::shared_ptr<Socket> tls = tlsClient(worker, peer.port, "localhost");
    ASSERT_TRUE(tls->handshake(TestSupport::kHangMs));
    std::atomic<int> calls{0};
    // All callbacks in this test raise the same counter. A refused call must return false and also
    // never call back, so the counter has to stay at 0.
    auto counted = [&](const Socket::WeakSocket&, const SharedBuffer&, int) { calls++; };
    EXPECT_FALSE(tls->async_send(SharedBuffer(), counted));
    EXPECT_FALSE(tls->async_send(std::shared_ptr<Socket::SendBuffer>(),
                                 [&](const Socket::WeakSocket&, const std::shared_ptr<Socket::SendBuffer>&, int) { calls++; }));
    // Unlike the null pointer above, this is an existing buffer object with nothing in it.
    EXPECT_FALSE(tls->async_send(std::make_shared<Socket::SendBuffer>(),
                                 [&](const Socket::WeakSocket&, const std::shared_ptr<Socket::SendBuffer>&, int) { calls++; }));
    EXPECT_FALSE(tls->async_send(std::list<std::shared_ptr<Socket::SendBuffer>>(),
                                 [&](const Socket::WeakSocket&, const std::list<std::shared_ptr<Socket::SendBuffer>>&, int) { calls++; }));
    EXPECT_FALSE(tls->async_send(std::vector<Socket::SBuf>(),
                                 [&](const Socket::WeakSocket&, const std::vector<Socket::SBuf>&, int) { calls++; }));
    auto received = [&](const Socket::WeakSocket&, const SharedBuffer&) { calls++; };
    EXPECT_FALSE(tls->async_recv(received, 0));
    EXPECT_FALSE(tls->async_recv(received, -1));
    EXPECT_FALSE(tls->async_recv(Socket::ReceivedCallback(), 10));
    char buffer[16];
    EXPECT_EQ(tls->recv(buffer, sizeof(buffer), 0), 0);
    // Leaves time for a callback that was wrongly queued to run before the counter is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(calls.load(), 0);
    tls->disconnect();
}

TEST_F(TlsClient, BlockingSendAndReceiveRoundTrip)
{
    PythonTlsPeer peer("echo", "1.3");
    std::shared_ptr<Socket> tls = tlsClient(worker, peer.port, "localhost");
    ASSERT_TRUE(tls->handshake(TestSupport::kHangMs));
    // Larger than the 16384 bytes one TLS record can hold, so the message spans at least seven
    // records, yet send has to report the full length.
    const std::string message = TestSupport::randomBytes(100000, 3);
    EXPECT_EQ(tls->send(message.data(), static_cast<uint32_t>(message.size()), 5000), static_cast<int>(message.size()));
    std::string got;
    // Smaller than a full record, so what is left of a decrypted record has to come out of the
    // next recv. At least 15 reads are needed.
    std::vector<char> buffer(7000);
    // The condition does the reading itself. A read that yields nothing is simply tried again
    // until the overall limit; the interval is 0 because recv already waits.
    TestSupport::eventually([&]() {
        const int n = tls->recv(buffer.data(), static_cast<uint32_t>(buffer.size()), 1000);
        if (n > 0) got.append(buffer.data(), static_cast<size_t>(n));
        return got.size() >= message.size();
    }, TestSupport::kHangMs, 0);
    EXPECT_EQ(got, message);
    // Nothing more comes: the wait ends at the time-out, not at the inner
    // one of a minute; the bound leaves room for the process being stopped
    // a few seconds within the wait.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_LE(tls->recv(buffer.data(), 16, 300), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    tls->disconnect();
}

TEST_F(TlsClient, PeersThatSpeakNoTlsNeverEstablish)
{
    trustedCA();
    MovedClock clock;
    // Each mode gets a fresh peer and socket, while the moved clock is shared by all three rounds.
    for (const char* mode : {"stall", "plain", "closemid"}) {
        PythonTlsPeer peer(mode);
        std::shared_ptr<Socket> tls = tlsClient(worker, peer.port, "localhost");
        HandshakeResult result;
        ASSERT_TRUE(tls->asyncHandshake(result.callback(), 3000));
        // Even a peer that answers with something else or hangs up must not bring an early result:
        // the callback stays silent until the time-out.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(result.calls.load(), 0) << mode;
        clock.advance(3001);
        EXPECT_EQ(result.awaitOutcome(), "SSL Connect Timeout") << mode;
        // Asking again with no time to wait must not turn the reported failure into an established
        // connection.
        EXPECT_FALSE(tls->handshake(0)) << mode;
        tls->disconnect();
    }
}

TEST_F(TlsClient, RefusedServersReportTimeOutThroughTheAsyncForm)
{
    trustedCA();
    MovedClock clock;
    // A refused certificate reaches the callback only as the time-out, with the same text for all
    // three; the reason itself is not part of the outcome.
    for (const char* cert : {"other.pem", "unknown.pem", "expired.pem"}) {
        OpenSSLServer server(cert, "-WWW");
        std::shared_ptr<Socket> tls = tlsClient(worker, server.port, "localhost");
        HandshakeResult result;
        ASSERT_TRUE(tls->asyncHandshake(result.callback(), 3000));
        // Real time for the certificate to arrive and be refused, so the zero below shows that the
        // refusal alone does not call back.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(result.calls.load(), 0) << cert;
        clock.advance(3001);
        EXPECT_EQ(result.awaitOutcome(), "SSL Connect Timeout") << cert;
        tls->disconnect();
    }
}

TEST_F(TlsClient, CorruptedRecordIsReportedOnceAndDropsTheConnection)
{
    PythonTlsPeer peer("corrupt", "1.3");
    std::shared_ptr<Socket> tls = tlsClient(worker, peer.port, "localhost");
    // Attached before the handshake, so that the disconnect is seen even if the damaged record
    // follows at once.
    Receiver receiver(tls);
    ASSERT_TRUE(tls->handshake(TestSupport::kHangMs));
    EXPECT_TRUE(TestSupport::eventually([&]() { return receiver.disconnects() == 1; }));
    // OpenSSL's wording for a record whose authentication check fails. None of its content may
    // reach the receiver, hence the size of 0 below.
    EXPECT_NE(receiver.reason().find("bad record mac"), std::string::npos) << receiver.reason();
    EXPECT_EQ(receiver.size(), 0u);
    EXPECT_TRUE(TestSupport::eventually([&]() { return tls->getStatus() == NetStatus_notconnected; }));
    EXPECT_FALSE(tls->async_send(SharedBuffer("more"), Socket::SendedCallback()));
    // A second report would need a moment to arrive; the count is checked again after the pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(receiver.disconnects(), 1);
}

// A blocking send that fails part-way leaves the peer a cut stream that no
// later send can mend: the connection ends, reported once with the reason,
// and every later send fails, also once the peer reads again.
TEST_F(TlsClient, BlockingSendCutShortByAPeerThatStopsReadingEndsTheConnection)
{
    PythonTlsPeer peer("pause", "1.3");
    std::shared_ptr<Socket> tls = tlsClient(worker, peer.port, "localhost");
    std::mutex mutex;
    int disconnects = 0;
    std::string reason;
    ASSERT_TRUE(tls->setDisconnectCallback([&](const Socket::WeakSocket&, const std::string& why) {
        std::lock_guard<std::mutex> guard(mutex);
        disconnects++;
        reason = why;
    }));
    ASSERT_TRUE(tls->handshake(TestSupport::kHangMs));
    // Small buffers fill after little data, so a send soon has no room left once the peer stops
    // reading.
    ASSERT_TRUE(tls->setSocketBuffer(16384, 16384));
    const std::string block = TestSupport::randomBytes(65536, 5);
    int result = 0, sends = 0;
    // Sends until one fails. The cap of 1000 sends, 65536000 bytes in all, keeps the loop finite
    // if the peer goes on reading; result is then still positive and the assertion below reports
    // it.
    do {
        result = tls->send(block.data(), static_cast<uint32_t>(block.size()), 200);
    } while (result > 0 && ++sends < 1000);
    ASSERT_EQ(result, -1) << "after " << sends << " sends the peer still took everything";
    {
        // Checked without waiting: the disconnect callback must already have run when the failing
        // send returns.
        std::lock_guard<std::mutex> guard(mutex);
        EXPECT_EQ(disconnects, 1);
        EXPECT_FALSE(reason.empty());
    }
    EXPECT_EQ(tls->getStatus(), NetStatus_notconnected);

    // The sign for the peer to read on. Room in the buffers returns, so the sends below can only
    // fail because the connection has ended.
    TestSupport::writeFile(peer.dir.file("ready") + ".go", "");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(tls->send(block.data(), static_cast<uint32_t>(block.size()), 200), -1);
    // A single byte would fit into almost any buffer, which rules out lack of room as the cause.
    EXPECT_EQ(tls->send("x", 1, 200), -1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::lock_guard<std::mutex> guard(mutex);
    EXPECT_EQ(disconnects, 1);
}
