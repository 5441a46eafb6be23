// What SSLSocket::create and isSSLProtocol accept: sockets, certificates and
// keys made by the openssl program.
#include "Socket/UDP.h"
#include "LogCapture.h"
#include "TlsTestKit.h"

using namespace TlsTestKit;
using Public::Base::SharedBuffer;

namespace {

// A connected pair on our own listener: the client side and the accepted side.
struct ConnectedPair {
    // The listener stays open as long as the pair does, so the cases can also use it as a socket
    // that must not be wrapped.
    std::shared_ptr<Socket> listener;
    std::shared_ptr<Socket> client;
    std::shared_ptr<Socket> accepted;

    // Returns once both ends exist. The accept is registered before the client connects, and since
    // its callback may run on another thread, accepted is written and polled under the mutex.
    explicit ConnectedPair(const std::shared_ptr<IOWorker>& worker)
    {
        const uint16_t port = TestSupport::freeLoopbackPort();
        listener = TCPServer::create(worker, NetAddr("127.0.0.1", port));
        std::mutex mutex;
        listener->async_accept([&](const Socket::WeakSocket&, const std::shared_ptr<Socket>& connection) {
            std::lock_guard<std::mutex> guard(mutex);
            accepted = connection;
        });
        client = SocketTestKit::connectedClient(worker, port);
        EXPECT_TRUE(TestSupport::eventually([&]() {
            std::lock_guard<std::mutex> guard(mutex);
            return accepted != nullptr;
        }));
    }
    // The two ends are checked for null because the constructor's EXPECT does not stop a test when
    // no connection was accepted. An end may have been closed already, by the test or by a TLS
    // socket that wrapped it, so a repeated disconnect must do no harm.
    ~ConnectedPair()
    {
        if (client) client->disconnect();
        if (accepted) accepted->disconnect();
        listener->disconnect();
    }
};

}  // namespace

// 0x16 is the TLS handshake record type and 0x03 the major version. The third byte may hold an odd
// value (16 03 ff passes) but it has to be there: 16 03 with a length of 2 is refused.
TEST(TlsCreate, RecognisesHandshakeRecordsByTheirFirstTwoBytes)
{
    struct Case {
        // The binary cases give std::string an explicit length, since a plain literal would end at
        // its first zero byte, as in 16 03 03 00.
        std::string bytes;
        uint32_t len;
        bool tls;
    } cases[] = {
        {std::string("\x16\x03\x01", 3), 3, true},
        {std::string("\x16\x03\x03\x00", 4), 4, true},
        {std::string("\x16\x03\xff", 3), 3, true},
        {std::string("\x16\x03", 2), 2, false},
        {std::string("\x17\x03\x03", 3), 3, false},
        {std::string("\x16\x02\x00", 3), 3, false},
        {std::string("GET / HTTP/1.1\r\n"), 16, false},
    };
    for (const Case& one : cases)
        EXPECT_EQ(SSLSocket::isSSLProtocol(one.bytes.data(), one.len), one.tls) << TestSupport::hexOf(one.bytes);
    // A length of 3 would be enough, so it is the null pointer itself that gets refused here.
    EXPECT_FALSE(SSLSocket::isSSLProtocol(nullptr, 3));
}

// Puts six kinds of socket through both forms of create, client and server. Just the two ends of a
// live TCP connection may be wrapped; the others must give null.
TEST(TlsCreate, WrapsConnectedStreamSocketsOnly)
{
    TlsTestCA& ca = trustedCA();
    // The worker is released after the inner block ends, so that the sockets made in the block are
    // gone before their worker is.
    std::shared_ptr<IOWorker> worker = SocketTestKit::makeWorker(2);
    {
        enum Kind { Null, Listener, Udp, Unconnected, ConnectedClient, Accepted };
        struct Case {
            const char* name;
            Kind kind;
            bool wraps;
        } cases[] = {
            {"null", Null, false},
            {"listener", Listener, false},
            {"udp", Udp, false},
            {"unconnected client", Unconnected, false},
            {"connected client", ConnectedClient, true},
            {"accepted connection", Accepted, true},
        };
        for (const Case& one : cases) {
            for (bool serverForm : {false, true}) {
                // Dropping a TLS socket closes the socket it wraps: a fresh pair each time.
                ConnectedPair pair(worker);
                // Made for each case, whichever kind is tested, so it gets a disconnect of its own
                // at the end of the turn.
                std::shared_ptr<Socket> udp = UDP::create(worker, INET_IPV4);
                std::shared_ptr<Socket> socket;
                switch (one.kind) {
                case Null: break;
                case Listener: socket = pair.listener; break;
                case Udp: socket = udp; break;
                // A TCP client that has never connected: the right class of socket, but with no
                // peer to shake hands with.
                case Unconnected: socket = TCPClient::create(worker, INET_IPV4); break;
                case ConnectedClient: socket = pair.client; break;
                case Accepted: socket = pair.accepted; break;
                }
                std::shared_ptr<Socket> tls =
                    serverForm ? SSLSocket::create(socket, ca.text("localhost.pem"), ca.text("leaf.key"), SharedBuffer())
                               : SSLSocket::create(socket, "localhost");
                EXPECT_EQ(tls != nullptr, one.wraps) << one.name << (serverForm ? " (server form)" : " (client form)");
                if (tls) {
                    EXPECT_TRUE(tls->isSSLSocket());
                    // The wrapper answers for the socket below it: handle, type and peer address
                    // are those of the inner socket.
                    EXPECT_EQ(tls->getHandle(), socket->getHandle());
                    EXPECT_EQ(tls->getNetType(), socket->getNetType());
                    EXPECT_EQ(tls->getOtherAddr().getPort(), socket->getOtherAddr().getPort());
                    // This is the last reference to the wrapper. The close of the inner socket is
                    // polled for, not expected to be done when reset returns.
                    tls.reset();
                    EXPECT_TRUE(TestSupport::eventually(
                        [&]() { return socket->getStatus() == NetStatus_notconnected; }))
                        << one.name;
                } else if (socket) {
                    // A refusal leaves the caller's socket as it was.
                    EXPECT_NE(socket->getNetType(), NetType_TcpConnection) << one.name;
                }
                if (socket) socket->disconnect();
                udp->disconnect();
            }
        }
    }
    SocketTestKit::releaseWorker(worker);
}

// Bad certificates and keys must be refused when the socket is made, before any handshake. A key
// that is sound in itself is still refused when it belongs to another certificate.
TEST(TlsCreate, ServerFormRefusesBadCertificatesAndKeys)
{
    TlsTestCA& ca = trustedCA();
    std::shared_ptr<IOWorker> worker = SocketTestKit::makeWorker(2);
    {
        struct Case {
            const char* name;
            std::string cert;
            std::string key;
            // Whether create gives a socket. An expired certificate does: its dates do not stop
            // the server form from being made.
            bool made;
        } cases[] = {
            {"PKCS#8 RSA key", ca.text("localhost.pem"), ca.text("leaf.key"), true},
            {"traditional RSA key", ca.text("localhost.pem"), ca.text("leaf-rsa.key"), true},
            {"leaf and intermediate", ca.text("chain.pem"), ca.text("leaf.key"), true},
            {"expired certificate", ca.text("expired.pem"), ca.text("leaf.key"), true},
            {"empty certificate", "", ca.text("leaf.key"), false},
            {"empty key", ca.text("localhost.pem"), "", false},
            {"garbage certificate", "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n",
             ca.text("leaf.key"), false},
            {"garbage key", ca.text("localhost.pem"), "hello", false},
            {"key as certificate", ca.text("leaf.key"), ca.text("leaf.key"), false},
            {"encrypted key", ca.text("localhost.pem"), ca.text("leaf-encrypted.key"), false},
            {"EC certificate and key", ca.text("ec.pem"), ca.text("ec.key"), false},
            {"key of another certificate", ca.text("localhost.pem"), ca.text("mismatched.key"), false},
        };
        for (const Case& one : cases) {
            // Declared before server, so it is destroyed after it: the wrapper goes first, then
            // the pair it was built on.
            ConnectedPair pair(worker);
            // Has to be in place before create runs, as the reason for a refusal is logged during
            // that call.
            TestSupport::LogCapture log;
            std::shared_ptr<Socket> server = SSLSocket::create(pair.accepted, one.cert, one.key, SharedBuffer());
            EXPECT_EQ(server != nullptr, one.made) << one.name;
            if (!one.made) {
                // A refusal says why, and leaves the caller's socket open.
                EXPECT_TRUE(log.contains("SSL server")) << one.name;
                EXPECT_EQ(pair.accepted->getStatus(), NetStatus_connected) << one.name;
            }
        }
    }
    SocketTestKit::releaseWorker(worker);
}

// A client made without a host name still gets its socket, but the log must say so; one made with
// a name must not cause that warning.
TEST(TlsCreate, ClientWithoutHostIsMadeWithAWarning)
{
    trustedCA();
    std::shared_ptr<IOWorker> worker = SocketTestKit::makeWorker(2);
    {
        ConnectedPair pair(worker);
        TestSupport::LogCapture log;
        std::shared_ptr<Socket> named = SSLSocket::create(pair.client, "localhost");
        ASSERT_TRUE(named != nullptr);
        // Both sockets share one log capture, so the absence of the warning has to be checked
        // before the nameless socket is made.
        EXPECT_FALSE(log.contains("without a host"));
        // Dropping named closes pair.client: wrap the other end.
        named.reset();
        std::shared_ptr<Socket> nameless = SSLSocket::create(pair.accepted);
        ASSERT_TRUE(nameless != nullptr);
        EXPECT_TRUE(log.contains("without a host"));
    }
    SocketTestKit::releaseWorker(worker);
}

// After disconnect the socket keeps its type and address family, but loses its status and handle,
// and each further operation fails through its return value.
TEST(TlsCreate, DisconnectedSocketAnswersLikeAClosedOne)
{
    trustedCA();
    std::shared_ptr<IOWorker> worker = SocketTestKit::makeWorker(2);
    {
        ConnectedPair pair(worker);
        std::shared_ptr<Socket> tls = SSLSocket::create(pair.client, "localhost");
        ASSERT_TRUE(tls != nullptr);
        EXPECT_TRUE(tls->disconnect());
        // A second disconnect is no error: it returns true like the first.
        EXPECT_TRUE(tls->disconnect());
        EXPECT_EQ(tls->getNetType(), NetType_TcpConnection);
        EXPECT_EQ(tls->getStatus(), NetStatus_notconnected);
        EXPECT_EQ(tls->getHandle(), -1);
        EXPECT_EQ(tls->inet(), INET_IPV4);
        // The asynchronous calls refuse by returning false, so a caller learns of the closed
        // socket without waiting for a callback.
        EXPECT_FALSE(tls->async_send(SharedBuffer("x"), Socket::SendedCallback()));
        EXPECT_FALSE(tls->async_recv([](const Socket::WeakSocket&, const SharedBuffer&) {}, 10));
        EXPECT_FALSE(tls->handshake(100));
        EXPECT_FALSE(tls->asyncHandshake(Socket::HandshakeCallback(), 100));
        char buffer[4];
        // The blocking calls report 0 bytes, not a negative error code.
        EXPECT_EQ(tls->recv(buffer, 4, 100), 0);
        EXPECT_EQ(tls->send("abcd", 4, 100), 0);
        // The inner socket went with it.
        EXPECT_TRUE(TestSupport::eventually([&]() { return pair.client->getStatus() == NetStatus_notconnected; }));
    }
    SocketTestKit::releaseWorker(worker);
}
