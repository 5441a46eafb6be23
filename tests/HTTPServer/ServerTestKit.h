#pragma once
// The embedded server under test and the peers that talk to it.
//
// A test program that includes this runs in a network namespace of its own
// (loopback only): the server listens on every interface, and there nothing
// but this program and the peers it starts can reach it.
#include "Eventually.h"
#include "LoopbackConnect.h"
#include "PrivateNetwork.h"
#include "RawExchanges.h"
#include "SocketPeers.h"
#include "TestSupport.h"

#include "HTTP/HTTPClock.h"
#include "HTTP/HTTPServerSeam.h"
#include "Socket/SocketSeam.h"
#include "Socket/HTTPServer.h"
#include "Socket/HTTPServerSession.h"
#include "Socket/IOWorker.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace ServerTestKit {

// A started server on a free port with a worker of its own.
struct Server {
    std::shared_ptr<Public::Network::IOWorker> worker;
    std::shared_ptr<Public::Network::HTTPServer> server;
    uint16_t port = 0;

    explicit Server(const std::string& agent = std::string(), int threads = 2)
    {
        worker = std::make_shared<Public::Network::IOWorker>("http server test",
                                                             Public::Network::IOWorker::ThreadNum(threads));
        server = std::make_shared<Public::Network::HTTPServer>(worker, agent);
        port = TestSupport::freeLoopbackPort();
        EXPECT_TRUE(server->start(port));
    }
    ~Server()
    {
        if (server) server->stop();
        server.reset();
        worker.reset();
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
    // Waits until the server holds at least that many connections, so that
    // a sweep let run after this sees them.
    void waitUntilHolding(size_t connections) const
    {
        EXPECT_TRUE(TestSupport::eventually(
            [&] { return Public::Network::HTTPServerSeam::connectionCount(*server) >= connections; }, 60000))
            << "the server took " << Public::Network::HTTPServerSeam::connectionCount(*server) << " of " << connections
            << " connections";
    }
};

// Writes text as the whole response.
inline void answer(const std::shared_ptr<Public::Network::HTTPServerSession>& session, const std::string& text)
{
    session->response->content()->write(text.data(), (unsigned int)text.size());
}

using TestSupport::rawExchanges;

// Moves the clock the engine and the sweep read (made before the server).
// It only goes forward, also from one test to the next.
class SteppedClock {
public:
    SteppedClock() { Public::Network::httpClock().set(read); }
    ~SteppedClock()
    {
        Public::Network::httpClock().set(nullptr);
        if (socketsToo) Public::Network::SocketSeam::setClock(nullptr);
    }
    // The socket layer's clock (the closing keeper's) moves with it too.
    void forSocketsToo()
    {
        Public::Network::SocketSeam::setClock(read);
        socketsToo = true;
    }
    uint64_t at() const { return read(); }
    SteppedClock(const SteppedClock&) = delete;
    SteppedClock& operator=(const SteppedClock&) = delete;
    void advance(uint64_t ms) { now() += ms; }
    // Returns once a sweep pass of server has run wholly after the call, so
    // that it saw the clock as it is now: the pass under way at the call
    // may have read it before the last step.
    static void letSweepRun(const Public::Network::HTTPServer& server)
    {
        const uint64_t from = Public::Network::HTTPServerSeam::sweepPasses(server);
        if (!TestSupport::eventually([&] { return Public::Network::HTTPServerSeam::sweepPasses(server) >= from + 2; },
                                     60000)) {
            ADD_FAILURE() << "the server's sweep made no two passes in 60 s";
        }
    }
    // Returns once the closing keeper has made a pass wholly after the
    // call (or holds nothing).
    static void letKeeperLook()
    {
        const uint64_t from = Public::Network::SocketSeam::closingPasses();
        if (!TestSupport::eventually(
                [&] {
                    return Public::Network::SocketSeam::closingPasses() >= from + 2 ||
                           Public::Network::SocketSeam::closingHeld() == 0;
                },
                60000)) {
            ADD_FAILURE() << "the closing keeper made no two passes in 60 s";
        }
    }

private:
    static std::atomic<uint64_t>& now()
    {
        static std::atomic<uint64_t> milliseconds{1000000};
        return milliseconds;
    }
    static uint64_t read() { return now().load(); }
    bool socketsToo = false;
};

// A plain blocking TCP client, for tests that step a clock between its
// sends and so cannot hand the whole exchange to a peer process.
class RawClient {
public:
    explicit RawClient(uint16_t port)
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        connected = TestSupport::connectToLoopback(fd, port) == 0;
    }
    ~RawClient() { close(); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool ok() const { return connected; }
    int descriptor() const { return fd; }
    bool send(const std::string& bytes) { return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == (ssize_t)bytes.size(); }
    // Ends the sending side (FIN); the receiving side stays open.
    bool halfClose() { return ::shutdown(fd, SHUT_WR) == 0; }
    // Bytes until the peer closes or timeoutMs pass without any; closed()
    // tells which.
    std::string receive(int timeoutMs)
    {
        std::string got;
        char buffer[65536];
        while (true) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, timeoutMs) <= 0) return got;
            ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
            if (n <= 0) {
                peerClosed = true;
                return got;
            }
            got.append(buffer, (size_t)n);
        }
    }
    // Reads until text has arrived (or timeoutMs without bytes).
    std::string receiveUntil(const std::string& text, int timeoutMs)
    {
        std::string got;
        char buffer[65536];
        while (got.find(text) == std::string::npos) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, timeoutMs) <= 0) break;
            ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
            if (n <= 0) {
                peerClosed = true;
                break;
            }
            got.append(buffer, (size_t)n);
        }
        return got;
    }
    bool closed() const { return peerClosed; }
    void close()
    {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    // Drops the connection with a reset: a FIN alone ends only the
    // client's requests, the server still owes it its answers.
    void resetConnection()
    {
        const linger abort{1, 0};
        if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
        close();
    }

private:
    int fd = -1;
    bool connected = false;
    bool peerClosed = false;
};

// The status line of a raw answer.
inline std::string statusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

}  // namespace ServerTestKit
