#pragma once
// Shared pieces of the dispatcher tests: raw loopback clients, the python
// peers of dispatch_peers.py, two protocols of the tests' own (PING/PONG
// and a one-answer HTTP responder) that keep their connections until they
// have answered, and the embedded HTTP server behind a dispatcher.
//
// The dispatcher listens on every interface, so a program that includes
// this runs in a network namespace of its own with only loopback up.

#include "Dispatch/DispatchClock.h"
#include "Eventually.h"
#include "LoopbackConnect.h"
#include "PrivateNetwork.h"
#include "SocketPeers.h"
#include "Socket/HTTPServer.h"
#include "Socket/IOWorker.h"
#include "Socket/TCPDispatcher.h"
#include "TestSupport.h"
#include "TlsTestCA.h"
#include "Watchdog.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

namespace DispatchTestKit {

using namespace Public::Network;
using Public::Base::SharedBuffer;
using TestSupport::eventually;

inline std::shared_ptr<IOWorker> makeWorker(uint32_t threads = 4)
{
    return std::make_shared<IOWorker>("dispatch-test", IOWorker::ThreadNum(threads));
}

// A blocking client socket connected to 127.0.0.1:port (-1 on failure).
inline int rawConnect(uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (TestSupport::connectToLoopback(fd, port) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline bool sendAll(int fd, const std::string& bytes)
{
    size_t at = 0;
    while (at < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

// True once the server has closed the connection (end of stream or reset)
// within timeoutMs; bytes the server sent are skipped.
inline bool closedByPeer(int fd, int timeoutMs)
{
    pollfd entry{fd, POLLIN, 0};
    char skip[4096];
    while (::poll(&entry, 1, timeoutMs) > 0) {
        const ssize_t n = ::recv(fd, skip, sizeof(skip), MSG_DONTWAIT);
        if (n <= 0) return true;
    }
    return false;
}

// What the server sent within timeoutMs (at most 4096 bytes).
inline std::string readSome(int fd, int timeoutMs)
{
    pollfd entry{fd, POLLIN, 0};
    char data[4096];
    if (::poll(&entry, 1, timeoutMs) <= 0) return "";
    const ssize_t n = ::recv(fd, data, sizeof(data), MSG_DONTWAIT);
    return n > 0 ? std::string(data, static_cast<size_t>(n)) : "";
}

// Closes the descriptor when the test leaves its scope.
struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd()
    {
        if (fd >= 0) ::close(fd);
    }
    operator int() const { return fd; }
};

// Keeps the sockets a handler took until it is done with them.
struct Holder {
    std::mutex mutex;
    std::set<std::shared_ptr<Socket>> sockets;
    void keep(const std::shared_ptr<Socket>& s)
    {
        std::lock_guard<std::mutex> guard(mutex);
        sockets.insert(s);
    }
    void drop(const std::shared_ptr<Socket>& s)
    {
        std::lock_guard<std::mutex> guard(mutex);
        sockets.erase(s);
    }
    void clear()
    {
        std::set<std::shared_ptr<Socket>> all;
        {
            std::lock_guard<std::mutex> guard(mutex);
            all.swap(sockets);
        }
        for (const auto& s : all) s->disconnect();
    }
};

// Sends answer on the socket, then closes it.
inline void answerAndClose(const std::shared_ptr<Holder>& holder, const std::shared_ptr<Socket>& socket,
                           const std::string& answer)
{
    holder->keep(socket);
    const bool posted = socket->async_send(SharedBuffer(answer), [holder](const Socket::WeakSocket& weak, const SharedBuffer&, int) {
        std::shared_ptr<Socket> done = weak.lock();
        if (!done) return;
        done->disconnect();
        holder->drop(done);
    });
    if (!posted) holder->drop(socket);
}

// "PING" answered with "PONG".
struct PingProtocol {
    std::shared_ptr<Holder> holder = std::make_shared<Holder>();
    std::shared_ptr<std::atomic<int>> served = std::make_shared<std::atomic<int>>(0);

    ~PingProtocol() { holder->clear(); }

    static bool check(const char* data, int len) { return len >= 4 && std::memcmp(data, "PING", 4) == 0; }
    TCPDispatcher::HandlerCallback handler()
    {
        std::shared_ptr<Holder> h = holder;
        std::shared_ptr<std::atomic<int>> count = served;
        return [h, count](const std::shared_ptr<Socket>& socket, const SharedBuffer&) {
            (*count)++;
            answerAndClose(h, socket, "PONG");
        };
    }
    void registerOn(TCPDispatcher& dispatcher) { dispatcher.registeSocketCallback(this, &PingProtocol::check, handler()); }
};

// Any bytes holding "HTTP/1.1" and a whole head: answers 200 "hello" and
// closes; notes whether the request came over TLS.
struct HttpResponder {
    std::shared_ptr<Holder> holder = std::make_shared<Holder>();
    std::shared_ptr<std::atomic<int>> plain = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> overTls = std::make_shared<std::atomic<int>>(0);

    ~HttpResponder() { holder->clear(); }

    static bool check(const char* data, int len)
    {
        const std::string text(data, static_cast<size_t>(len));
        return text.find("HTTP/1.1") != std::string::npos && text.find("\r\n\r\n") != std::string::npos;
    }
    TCPDispatcher::HandlerCallback handler()
    {
        std::shared_ptr<Holder> h = holder;
        std::shared_ptr<std::atomic<int>> p = plain, t = overTls;
        return [h, p, t](const std::shared_ptr<Socket>& socket, const SharedBuffer&) {
            (socket->isSSLSocket() ? *t : *p)++;
            answerAndClose(h, socket, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
        };
    }
    void registerOn(TCPDispatcher& dispatcher) { dispatcher.registeSocketCallback(this, &HttpResponder::check, handler()); }
};

// start() on a port this process's listener has just let go: an accept
// finishing on a worker thread may hold that listener a moment longer.
inline bool startAgain(TCPDispatcher& dispatcher, uint16_t port, const std::string& cert, const std::string& key)
{
    return eventually([&]() { return dispatcher.start(port, cert, key).errorCode() == 0; });
}

// The python clients of dispatch_peers.py; their output.
inline std::string pythonPeers(const std::string& args)
{
    return TestSupport::runCommand(TestSupport::pythonSupportCommand("dispatch_peers.py") + " " + args);
}

// The dispatch clock, moved by the test.
struct MovedClock {
    static std::atomic<uint64_t>& now()
    {
        static std::atomic<uint64_t> value{7000000};
        return value;
    }
    static uint64_t read() { return now().load(); }
    MovedClock() { dispatchClock().set(&MovedClock::read); }
    ~MovedClock() { dispatchClock().set(nullptr); }
    void advance(uint64_t ms) { now().fetch_add(ms); }
};

// The embedded HTTP server behind a started dispatcher, as an application
// puts it there: its recogniser and its handler registered after start(),
// so plain HTTP reaches it directly and HTTPS through the TLS layer. The
// listeners of addListeners() are in place before the port opens.
class HTTPServerBehindDispatcher : public ::testing::Test {
protected:
    std::shared_ptr<IOWorker> worker = makeWorker();
    std::shared_ptr<HTTPServer> server = std::make_shared<HTTPServer>(worker, "");
    std::shared_ptr<TCPDispatcher> dispatcher = std::make_shared<TCPDispatcher>(worker);
    uint16_t port = TestSupport::freeLoopbackPort();
    TestSupport::TlsTestCA& ca = TestSupport::TlsTestCA::instance();
    int owner = 0;

    virtual void addListeners() {}
    void SetUp() override
    {
        SKIP_WITHOUT_PRIVATE_NETWORK();
        ASSERT_TRUE(server->start(0));
        addListeners();
        ASSERT_EQ(dispatcher->start(port, ca.text("localhost.pem"), ca.text("leaf.key")).errorCode(), 0);
        registerServer();
    }
    void TearDown() override
    {
        dispatcher->stop();
        server->stop();
    }
    void registerServer()
    {
        std::weak_ptr<HTTPServer> weak = server;
        dispatcher->registeSocketCallback(server.get(), &HTTPServer::isHTTPProtocol,
                                          TCPDispatcher::HandlerCallback(&HTTPServer::inputSocket, weak));
    }
};

}  // namespace DispatchTestKit
