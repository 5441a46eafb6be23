#pragma once
// Shared pieces of the socket tests: a worker, a connected client, peers
// with a ready file, a black-hole listener whose accept queue is full, and
// the socket layer's clock moved by the test.

#include "Socket/IOWorker.h"
#include "Socket/Socket.h"
#include "Socket/SocketSeam.h"
#include "Socket/TCPClient.h"
#include "Socket/TCPServer.h"
#include <set>
#include <sys/resource.h>

#include "Eventually.h"
#include "SocketPeers.h"
#include "TestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include <thread>
#include <chrono>

namespace SocketTestKit {

using namespace Public::Network;

inline std::shared_ptr<IOWorker> makeWorker(uint32_t threads = 4)
{
    return std::make_shared<IOWorker>("test", IOWorker::ThreadNum(threads));
}

// Lets the worker go and waits until its loop and threads have ended (the
// last socket may go on a pool thread), so none of it runs while the
// process exits.
inline void releaseWorker(std::shared_ptr<IOWorker>& worker)
{
    std::weak_ptr<IOWorker::IOWorkerContent> content = worker ? worker->getIOContext() : nullptr;
    worker.reset();
    EXPECT_TRUE(TestSupport::eventually([&]() { return content.expired(); })) << "worker still in use";
    // The last pool thread may still be leaving the content's destructor.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

inline bool fileExists(const std::string& path)
{
    return ::access(path.c_str(), F_OK) == 0;
}

// A tcp_peer.py server in one mode (extra: the mode's further arguments);
// ready once it listens.
struct PythonPeer {
    TestSupport::TempDir dir;
    uint16_t port = TestSupport::freeLoopbackPort();
    std::unique_ptr<TestSupport::PeerProcess> process;

    explicit PythonPeer(const std::string& mode, const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> args = {mode, std::to_string(port), dir.file("ready"), dir.file("out")};
        args.insert(args.end(), extra.begin(), extra.end());
        process.reset(new TestSupport::PeerProcess(TestSupport::pythonPeer(args)));
        EXPECT_TRUE(TestSupport::eventually([this]() { return fileExists(dir.file("ready")); }));
    }
    // The sink's "<sha256> <bytes>" line, once written.
    std::string result(int timeoutMs = 60000)
    {
        TestSupport::eventually([this]() { return fileExists(dir.file("out")); }, timeoutMs, 10);
        std::string text = TestSupport::readFile(dir.file("out"));
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }
};

// A connect outcome.
struct ConnectResult {
    std::mutex mutex;
    std::atomic<int> calls{0};
    bool ok = false;
    std::string text;

    Socket::ConnectedCallback callback()
    {
        return [this](const Socket::WeakSocket&, bool connected, const std::string& message) {
            std::lock_guard<std::mutex> guard(mutex);
            ok = connected;
            text = message;
            calls++;
        };
    }
};

// Connects a client to 127.0.0.1:port (asynchronously) and waits. The
// listener is there, so the connect ends at once; its time-out, on the real
// socket clock, outlasts any hold-up of the process, and the wait outlasts it.
inline std::shared_ptr<Socket> connectedClient(const std::shared_ptr<IOWorker>& worker, uint16_t port)
{
    std::shared_ptr<Socket> client = TCPClient::create(worker, INET_IPV4);
    ConnectResult result;
    EXPECT_TRUE(client->async_connect(NetAddr("127.0.0.1", port), result.callback(), 60000));
    EXPECT_TRUE(TestSupport::eventually([&]() { return result.calls.load() == 1; }));
    std::lock_guard<std::mutex> guard(result.mutex);
    EXPECT_TRUE(result.ok) << result.text;
    return client;
}

// The clock of the connect and handshake time-outs, moved by the test.
struct MovedClock {
    static std::atomic<uint64_t>& now()
    {
        static std::atomic<uint64_t> value{1000000};
        return value;
    }
    static uint64_t read() { return now().load(); }
    MovedClock() { SocketSeam::setClock(&MovedClock::read); }
    ~MovedClock() { SocketSeam::setClock(nullptr); }
    void advance(uint64_t ms) { now().fetch_add(ms); }
};

// A plain listening socket on 127.0.0.1 at a port the system picks.
inline int loopbackListener(int backlog, uint16_t& port, sockaddr_in& at)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    std::memset(&at, 0, sizeof(at));
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof(at)), 0);
    socklen_t length = sizeof(at);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
    port = ntohs(at.sin_port);
    EXPECT_EQ(::listen(fd, backlog), 0);
    return fd;
}

// A listener of the test's own, accepting by hand.
struct PlainListener {
    int fd = -1;
    uint16_t port = 0;

    PlainListener()
    {
        sockaddr_in at;
        fd = loopbackListener(16, port, at);
    }
    ~PlainListener() { ::close(fd); }
    int accept() { return ::accept(fd, nullptr, nullptr); }
};

// Our TCP client connected to a PlainListener; peer is the accepted
// descriptor, closed with the object.
struct PlainConnection {
    PlainListener listener;
    std::shared_ptr<Socket> client;
    int peer = -1;

    explicit PlainConnection(const std::shared_ptr<IOWorker>& worker)
    {
        if (listener.port == 0) return;
        client = connectedClient(worker, listener.port);
        peer = listener.accept();
    }
    ~PlainConnection()
    {
        if (peer >= 0) ::close(peer);
    }
    PlainConnection(const PlainConnection&) = delete;
    PlainConnection& operator=(const PlainConnection&) = delete;
};

// A listener on 127.0.0.1 whose accept queue is full: SYNs to it are
// dropped, so connects hang.
struct BlackHole {
    int server = -1;
    std::vector<int> fillers;
    uint16_t port = 0;

    BlackHole()
    {
        sockaddr_in at;
        server = loopbackListener(0, port, at);
        for (int i = 0; i < 3; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof(at));
            fillers.push_back(fd);
        }
        ::usleep(100000);
    }
    ~BlackHole()
    {
        for (int fd : fillers) ::close(fd);
        ::close(server);
    }
};

// An echo server on our listener: one accept outstanding, re-armed inside
// the accept callback; each connection receives up to 57344 bytes and sends
// them back before the next receive.
class EchoServer {
public:
    EchoServer(const std::shared_ptr<IOWorker>& worker, uint16_t port, InetType inet = INET_IPV4)
        : state(std::make_shared<State>())
    {
        listener = TCPServer::create(worker, NetAddr(inet == INET_IPV4 ? "127.0.0.1" : "::1", port));
        if (listener) arm(state, listener);
    }
    ~EchoServer() { stop(); }

    void stop()
    {
        if (listener) listener->disconnect();
        std::set<std::shared_ptr<Socket>> all;
        {
            std::lock_guard<std::mutex> guard(state->mutex);
            state->stopped = true;
            all.swap(state->connections);
        }
        for (const auto& c : all) c->disconnect();
    }
    bool ok() const { return listener != nullptr; }
    int accepted() const { return state->accepted.load(); }
    int dead() const { return state->dead.load(); }

    std::shared_ptr<Socket> listener;

private:
    // Shared with the callbacks, which may still run after the server goes.
    struct State {
        std::mutex mutex;
        bool stopped = false;
        std::set<std::shared_ptr<Socket>> connections;
        std::atomic<int> accepted{0};
        std::atomic<int> dead{0};
    };

    static void arm(const std::shared_ptr<State>& state, const std::shared_ptr<Socket>& on)
    {
        on->async_accept([state](const Socket::WeakSocket& weak, const std::shared_ptr<Socket>& connection) {
            std::shared_ptr<Socket> self = weak.lock();
            if (self) arm(state, self);
            if (connection->getHandle() < 1) {
                state->dead++;
                return;
            }
            state->accepted++;
            {
                std::lock_guard<std::mutex> guard(state->mutex);
                if (state->stopped) {
                    connection->disconnect();
                    return;
                }
                state->connections.insert(connection);
            }
            std::weak_ptr<Socket> w = connection;
            connection->setDisconnectCallback([state, w](const Socket::WeakSocket&, const std::string&) {
                std::shared_ptr<Socket> gone = w.lock();
                std::lock_guard<std::mutex> guard(state->mutex);
                state->connections.erase(gone);
            });
            receive(connection);
        });
    }
    static void receive(const std::shared_ptr<Socket>& connection)
    {
        connection->async_recv(
            [](const Socket::WeakSocket& weak, const Public::Base::SharedBuffer& data) {
                std::shared_ptr<Socket> c = weak.lock();
                if (!c) return;
                c->async_send(data, [](const Socket::WeakSocket& weak2, const Public::Base::SharedBuffer&, int) {
                    std::shared_ptr<Socket> again = weak2.lock();
                    if (again) receive(again);
                });
            },
            57344);
    }

    std::shared_ptr<State> state;
};

// A caller-owned send buffer over a string; reports only its unsent rest.
struct TextSendBuffer : Socket::SendBuffer {
    std::string data;
    uint32_t at = 0;
    explicit TextSendBuffer(const std::string& text) : data(text) {}
    const char* bufferaddr() override { return data.data() + at; }
    uint32_t bufferlen() override { return static_cast<uint32_t>(data.size() - at); }
    void appendBufferReadPos(int n) override { at += n; }
};

// Raises the descriptor limit so many connections fit.
inline void raiseDescriptorLimit(rlim_t want = 65536)
{
    rlimit limit;
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(want, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

inline std::string generic1121()
{
    return std::error_code(1121, std::generic_category()).message();
}

}  // namespace SocketTestKit
