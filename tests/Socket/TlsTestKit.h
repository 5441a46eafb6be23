#pragma once
// Shared pieces of the TLS tests: the throwaway CA, python and openssl
// peers, a connected TLS client, a receiver that gathers plaintext, and
// (from the socket kit) a clock the tests move.

#include "Socket/SSLSocket.h"
#include "SocketTestKit.h"
#include "TlsTestCA.h"

#include <atomic>
#include <condition_variable>
#include <string>

namespace TlsTestKit {

using namespace Public::Network;
using SocketTestKit::fileExists;
using TestSupport::TlsTestCA;

inline TlsTestCA& trustedCA()
{
    TlsTestCA& ca = TlsTestCA::instance();
    ca.trust();
    return ca;
}

// A peer process listening on a fresh loopback port; ready once it accepts.
struct ListeningPeer {
    uint16_t port = TestSupport::freeLoopbackPort();
    std::unique_ptr<TestSupport::PeerProcess> process;

    void start(const std::vector<std::string>& argv)
    {
        process.reset(new TestSupport::PeerProcess(argv));
        EXPECT_TRUE(TestSupport::waitForTcpListen(port)) << argv[0] << " " << argv[1];
    }
};

// tls_peer.py's argv for one mode.
inline std::vector<std::string> pythonTlsPeer(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {TestSupport::systemPython(), std::string(QK_SOURCE_DIR) + "/tests/support/tls_peer.py"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// tls_peer.py in a server mode with a certificate of the CA folder.
struct PythonTlsPeer : ListeningPeer {
    TestSupport::TempDir dir;
    PythonTlsPeer(const std::string& mode, const std::string& version = "1.3", const std::string& cert = "localhost.pem")
    {
        TlsTestCA& ca = trustedCA();
        process.reset(new TestSupport::PeerProcess(pythonTlsPeer(
            {mode, std::to_string(port), dir.file("ready"), ca.file(cert), ca.file("leaf.key"), version})));
        EXPECT_TRUE(TestSupport::eventually([this]() { return fileExists(dir.file("ready")); }));
    }
};

// openssl s_server on 127.0.0.1 with a certificate of the CA folder; extra
// options such as -tls1_3 or -WWW (which serves files of servedDir).
struct OpenSSLServer : ListeningPeer {
    OpenSSLServer(const std::string& cert, const std::string& options, const std::string& servedDir = "/")
    {
        TlsTestCA& ca = trustedCA();
        const std::string line = "cd " + TestSupport::shellQuote(servedDir) + " && exec openssl s_server -quiet -accept 127.0.0.1:" +
                                 std::to_string(port) + " -cert " + TestSupport::shellQuote(ca.file(cert)) + " -key " +
                                 TestSupport::shellQuote(ca.file("leaf.key")) + " " + options + " >/dev/null 2>&1";
        start({"/bin/sh", "-c", line});
    }
};

// A TCP connection to 127.0.0.1:port wrapped as a TLS client for host.
inline std::shared_ptr<Socket> tlsClient(const std::shared_ptr<IOWorker>& worker, uint16_t port, const std::string& host)
{
    std::shared_ptr<Socket> tcp = SocketTestKit::connectedClient(worker, port);
    std::shared_ptr<Socket> tls = SSLSocket::create(tcp, host);
    EXPECT_TRUE(tls != nullptr);
    return tls;
}

// Our TLS server form over an accepted connection, made as a protocol
// dispatcher makes it: the first bytes read, then handed with them to the
// factory, with the CA folder's localhost certificate. Null when no
// handshake came.
inline std::shared_ptr<Socket> tlsServerOver(const std::shared_ptr<Socket>& tcp)
{
    TlsTestCA& ca = trustedCA();
    char first[4096];
    const int got = tcp ? tcp->recv(first, sizeof(first), TestSupport::kHangMs) : 0;
    EXPECT_GT(got, 0) << "no bytes from the TLS client";
    if (got <= 0 || !SSLSocket::isSSLProtocol(first, static_cast<uint32_t>(got))) return nullptr;
    return SSLSocket::create(tcp, ca.text("localhost.pem"), ca.text("leaf.key"),
                             Public::Base::SharedBuffer(first, static_cast<unsigned long>(got)));
}

// Receives plaintext with one request outstanding at a time and keeps it.
class Receiver {
public:
    explicit Receiver(const std::shared_ptr<Socket>& socket, int maxlen = 0x20000) : state(std::make_shared<State>())
    {
        std::shared_ptr<State> shared = state;
        socket->setDisconnectCallback([shared](const Socket::WeakSocket&, const std::string& reason) {
            std::lock_guard<std::mutex> guard(shared->mutex);
            shared->disconnects++;
            shared->reason = reason;
        });
        arm(state, socket, maxlen);
    }
    std::string data()
    {
        std::lock_guard<std::mutex> guard(state->mutex);
        return state->data;
    }
    size_t size()
    {
        std::lock_guard<std::mutex> guard(state->mutex);
        return state->data.size();
    }
    int disconnects()
    {
        std::lock_guard<std::mutex> guard(state->mutex);
        return state->disconnects;
    }
    std::string reason()
    {
        std::lock_guard<std::mutex> guard(state->mutex);
        return state->reason;
    }
    bool waitFor(size_t bytes, int timeoutMs = TestSupport::kHangMs)
    {
        return TestSupport::eventually([&]() { return size() >= bytes; }, timeoutMs, 5);
    }

private:
    struct State {
        std::mutex mutex;
        std::string data;
        int disconnects = 0;
        std::string reason;
    };
    static void arm(const std::shared_ptr<State>& state, const std::shared_ptr<Socket>& socket, int maxlen)
    {
        socket->async_recv(
            [state, maxlen](const Socket::WeakSocket& weak, const Public::Base::SharedBuffer& data) {
                {
                    std::lock_guard<std::mutex> guard(state->mutex);
                    state->data.append(data.buf(), data.size());
                }
                std::shared_ptr<Socket> again = weak.lock();
                if (again) arm(state, again, maxlen);
            },
            maxlen);
    }
    std::shared_ptr<State> state;
};

using SocketTestKit::MovedClock;

// A handshake outcome.
struct HandshakeResult {
    std::mutex mutex;
    std::atomic<int> calls{0};
    bool ok = false;
    std::string text;

    Socket::HandshakeCallback callback()
    {
        return [this](const Socket::WeakSocket&, bool success, const std::string& message) {
            std::lock_guard<std::mutex> guard(mutex);
            ok = success;
            text = message;
            calls++;
        };
    }
    std::string outcome()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return text;
    }
    // The text of the one call, once it came ("" when none ever came).
    std::string awaitOutcome(int timeoutMs = TestSupport::kHangMs)
    {
        if (!TestSupport::eventually([this]() { return calls.load() >= 1; }, timeoutMs)) return "";
        if (calls.load() != 1) return "called " + std::to_string(calls.load()) + " times";
        return outcome();
    }
};

}  // namespace TlsTestKit

namespace TlsTestKit {

// Our TLS server form on our listener: each connection's first bytes must
// start a TLS handshake; the rest is echoed back, and after `closeAfter`
// echoed bytes (0: never) the server disconnects.
class TlsEchoServer {
public:
    TlsEchoServer(const std::shared_ptr<IOWorker>& worker, const std::string& cert, const std::string& key,
                  size_t closeAfter = 0)
        : state(std::make_shared<State>())
    {
        state->cert = cert;
        state->key = key;
        state->closeAfter = closeAfter;
        listener = TCPServer::create(worker, NetAddr("127.0.0.1", port));
        if (listener) arm(state, listener);
    }
    ~TlsEchoServer()
    {
        listener->disconnect();
        std::vector<std::shared_ptr<Socket>> all;
        {
            std::lock_guard<std::mutex> guard(state->mutex);
            state->stopped = true;
            all.swap(state->connections);
        }
        for (const auto& c : all) c->disconnect();
    }
    int refused() const { return state->refused.load(); }
    int closed() const { return state->closed.load(); }

    uint16_t port = TestSupport::freeLoopbackPort();
    std::shared_ptr<Socket> listener;

private:
    struct State {
        std::mutex mutex;
        bool stopped = false;
        std::string cert, key;
        size_t closeAfter = 0;
        std::vector<std::shared_ptr<Socket>> connections;
        std::atomic<int> refused{0};
        std::atomic<int> closed{0};
    };
    struct Connection {
        std::shared_ptr<Socket> tls;
        size_t echoed = 0;
    };

    static void arm(const std::shared_ptr<State>& state, const std::shared_ptr<Socket>& on)
    {
        on->async_accept([state](const Socket::WeakSocket& weak, const std::shared_ptr<Socket>& tcp) {
            std::shared_ptr<Socket> self = weak.lock();
            if (self) arm(state, self);
            if (tcp->getHandle() < 1) return;
            // As a protocol dispatcher would: look at the first bytes, then
            // hand them to the TLS server.
            tcp->async_recv(
                [state, tcp](const Socket::WeakSocket&, const Public::Base::SharedBuffer& first) {
                    std::shared_ptr<Socket> tls;
                    if (SSLSocket::isSSLProtocol(first.buf(), static_cast<uint32_t>(first.size())))
                        tls = SSLSocket::create(tcp, state->cert, state->key, first);
                    if (!tls) {
                        state->refused++;
                        tcp->disconnect();
                        return;
                    }
                    {
                        std::lock_guard<std::mutex> guard(state->mutex);
                        if (state->stopped) {
                            tls->disconnect();
                            return;
                        }
                        state->connections.push_back(tls);
                    }
                    std::shared_ptr<Connection> connection = std::make_shared<Connection>();
                    connection->tls = tls;
                    receive(state, connection);
                },
                4096);
        });
    }
    static void receive(const std::shared_ptr<State>& state, const std::shared_ptr<Connection>& connection)
    {
        connection->tls->async_recv(
            [state, connection](const Socket::WeakSocket&, const Public::Base::SharedBuffer& data) {
                connection->tls->async_send(
                    data, [state, connection](const Socket::WeakSocket&, const Public::Base::SharedBuffer&, int n) {
                        connection->echoed += static_cast<size_t>(n);
                        if (state->closeAfter != 0 && connection->echoed >= state->closeAfter) {
                            // Counted first: the peer may see our close_notify and
                            // end before disconnect() returns here.
                            state->closed++;
                            connection->tls->disconnect();
                            return;
                        }
                        receive(state, connection);
                    });
            },
            0x10000);
    }

    std::shared_ptr<State> state;
};

}  // namespace TlsTestKit
