#pragma once
// An HTTP server for tests: our listener, one connection engine per
// connection, canned answers. Bodies are our body streams: received ones in
// memory or in save files, answers in memory or served from a file; the
// exchanges are recorded. Listens on 127.0.0.1 only.
#include "Socket/Communication.h"
#include "Socket/IOWorker.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace TestSupport {

class HTTPTestServer {
public:
    struct Exchange {
        std::shared_ptr<Public::Network::HTTPHeader> request;
        std::string body;      // memory bodies
        std::string bodyFile;  // file bodies
        uint64_t connection = 0;
    };
    struct Answer {
        int status = 200;
        std::string reason;  // empty: the standard text
        std::vector<std::pair<std::string, std::string>> fields;
        std::string body;
        // Served from this file instead (WriteContent::writeFromFile).
        std::string file;
        // Sent as chunks of this size (0: plain).
        size_t chunkSize = 0;
        // Answered with buildErrorResponse instead.
        bool errorResponse = false;
    };
    typedef std::function<Answer(const Public::Network::HTTPHeader& request, const Exchange& exchange)> Responder;

    // bodyFolder empty: bodies in memory.
    explicit HTTPTestServer(Responder responder, const std::string& bodyFolder = std::string(), int threads = 2);
    ~HTTPTestServer();

    HTTPTestServer(const HTTPTestServer&) = delete;
    HTTPTestServer& operator=(const HTTPTestServer&) = delete;

    uint16_t port() const { return listenPort; }
    std::string url(const std::string& path = "/") const;

    std::vector<Exchange> exchanges() const;
    // Off: exchanges are answered but not kept (benchmarks, where keeping
    // every head would grow the process without bound).
    void recordExchanges(bool record);
    int accepted() const;
    int disconnected() const;
    // Engines still held (connections not yet gone).
    int live() const;
    // Runs every engine's once-a-second step.
    void tick();

    struct State;

private:
    std::shared_ptr<State> state;
    std::shared_ptr<Public::Network::IOWorker> worker;
    std::shared_ptr<Public::Network::Socket> listener;
    std::shared_ptr<Public::Network::Socket::AcceptedCallback> acceptCallback;
    uint16_t listenPort = 0;
};

}  // namespace TestSupport
