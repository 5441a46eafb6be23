// Our TLS server form against python ssl, openssl s_client and s_time.
// ctest-labels: threaded
// ctest-timeout: 300
#include "TlsTestKit.h"

using namespace TlsTestKit;

namespace {

// Each test starts a TlsEchoServer on a loopback port and points an outside program at it:
// tls_peer.py, openssl s_client, openssl s_time, or socat speaking plain text. The server looks at
// the first bytes of a connection, wraps it as TLS if they start a handshake, and echoes what it
// decrypts. Results are judged from the peer's exit status and output, and from the server's own
// closed() and refused() counters.
const size_t kTenMebibytes = 10u << 20;

class TlsServer : public ::testing::Test {
protected:
    void SetUp() override { worker = SocketTestKit::makeWorker(4); }
    // Runs after the test body's locals are destroyed, so a TlsEchoServer has disconnected its
    // sockets before the worker is released.
    void TearDown() override { SocketTestKit::releaseWorker(worker); }
    std::shared_ptr<IOWorker> worker;
};

}  // namespace

TEST_F(TlsServer, EchoesTenMebibytesToPythonAndClosesWithCloseNotify)
{
    TlsTestCA& ca = trustedCA();
    for (const char* version : {"1.2", "1.3"}) {
        // The limit equals what the client sends, 10 << 20 = 10485760 bytes, so the send callback
        // that completes the echo also disconnects. A larger limit would never trigger our close.
        TlsEchoServer server(worker, ca.text("localhost.pem"), ca.text("leaf.key"), kTenMebibytes);
        ASSERT_TRUE(server.listener != nullptr);
        TestSupport::TempDir dir;
        TestSupport::PeerProcess client({TestSupport::systemPython(),
                                         std::string(QK_SOURCE_DIR) + "/tests/support/tls_peer.py", "client",
                                         std::to_string(server.port), ca.file("ca.pem"), version,
                                         std::to_string(kTenMebibytes), dir.file("out")});
        EXPECT_EQ(client.wait(120000), 0) << version;
        std::istringstream out(TestSupport::readFile(dir.file("out")));
        std::string sent, received, close;
        // Empty output would leave sent and received equal, both being empty; the close check is
        // what fails then.
        out >> sent >> received >> close;
        EXPECT_EQ(received, sent) << version;
        EXPECT_EQ(close, "clean") << version;
        // No polling is needed: the server counts a close before it disconnects, so a peer that
        // saw the close finds the counter already raised.
        EXPECT_EQ(server.closed(), 1) << version;
    }
}

TEST_F(TlsServer, EchoesTenMebibytesToOpenSSLClient)
{
    TlsTestCA& ca = trustedCA();
    TestSupport::TempDir dir;
    TestSupport::writeFile(dir.file("in.bin"), TestSupport::randomBytes(kTenMebibytes, 5));
    for (const char* version : {"-tls1_2", "-tls1_3"}) {
        TlsEchoServer server(worker, ca.text("localhost.pem"), ca.text("leaf.key"), kTenMebibytes);
        int status = -1;
        // With -quiet, s_client also keeps reading after its input ends, so our disconnect after
        // the last echoed byte is what ends it.
        TestSupport::runCommand("openssl s_client -quiet -connect 127.0.0.1:" + std::to_string(server.port) +
                                    " -servername localhost -verify_return_error -CAfile " +
                                    TestSupport::shellQuote(ca.file("ca.pem")) + " " + version + " < " +
                                    TestSupport::shellQuote(dir.file("in.bin")) + " > " +
                                    TestSupport::shellQuote(dir.file("out.bin")) + " 2> " +
                                    TestSupport::shellQuote(dir.file("err.txt")),
                                &status);
        EXPECT_EQ(status, 0) << version << TestSupport::readFile(dir.file("err.txt"));
        EXPECT_EQ(TestSupport::sha256sumOf(dir.file("out.bin")), TestSupport::sha256sumOf(dir.file("in.bin"))) << version;
        // Our disconnect sent close_notify: no complaint about a bare EOF.
        EXPECT_EQ(TestSupport::readFile(dir.file("err.txt")).find("unexpected eof"), std::string::npos)
            << TestSupport::readFile(dir.file("err.txt"));
    }
}

TEST_F(TlsServer, SendsItsChainToAVerifyingClient)
{
    TlsTestCA& ca = trustedCA();
    // "hello" and the newline from echo make 6 bytes, the point at which the server closes. The
    // client is given only ca.pem, so further certificates it needs must come in our handshake.
    TlsEchoServer server(worker, ca.text("chain.pem"), ca.text("leaf.key"), 6);
    int status = -1;
    const std::string out = TestSupport::runCommand(
        "echo hello | openssl s_client -quiet -connect 127.0.0.1:" + std::to_string(server.port) +
            " -servername localhost -verify_return_error -CAfile " + TestSupport::shellQuote(ca.file("ca.pem")) +
            " 2>/dev/null",
        &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, "hello\n");
}

TEST_F(TlsServer, ServesNewHandshakesFromOpenSSLTime)
{
    TlsTestCA& ca = trustedCA();
    TlsEchoServer server(worker, ca.text("localhost.pem"), ca.text("leaf.key"));
    const std::string out = TestSupport::runCommand("openssl s_time -connect 127.0.0.1:" + std::to_string(server.port) +
                                                    " -new -time 1 2>&1");
    // "<n> connections in <t>s; <r> connections/user sec"
    const size_t at = out.find(" connections in ");
    ASSERT_NE(at, std::string::npos) << out;
    // The count starts after the newline before the match, or at 0 when the match is on the first
    // line. For "25 connections in 1s", stoi reads 25 and stops at the space.
    const size_t start = out.rfind('\n', at);
    EXPECT_GT(std::stoi(out.substr(start == std::string::npos ? 0 : start + 1)), 0) << out;
    EXPECT_EQ(server.refused(), 0);
}

TEST_F(TlsServer, PlainConnectionsAreNotTakenForTls)
{
    TlsTestCA& ca = trustedCA();
    TlsEchoServer server(worker, ca.text("localhost.pem"), ca.text("leaf.key"));
    TestSupport::runCommand("printf 'GET / HTTP/1.0\\r\\n\\r\\n' | socat -t 2 - TCP:127.0.0.1:" + std::to_string(server.port));
    EXPECT_TRUE(TestSupport::eventually([&]() { return server.refused() == 1; }));
}
