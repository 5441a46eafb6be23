#pragma once
// An HTTP server for tests: our listener, one connection engine per
// connection, canned answers. Bodies received go to memory or to files; the
// exchanges are recorded. Listens on 127.0.0.1 only.
#include "Socket/Communication.h"
#include "Socket/IOWorker.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Public {
namespace Network {
class ChunkData;
}
}  // namespace Public

namespace TestSupport {

// A received body: in memory, or in a file when a folder is given; chunked
// coding is decoded.
class HTTPTestSink : public Public::Network::IContent {
public:
    HTTPTestSink(const std::shared_ptr<Public::Network::HTTPHeader>& head, const std::string& path);
    ~HTTPTestSink() override;

    unsigned int size() override;
    unsigned int append(const char* data, unsigned int len, bool& finished) override;
    Public::Base::SharedBuffer pop() override { return Public::Base::SharedBuffer(); }
    unsigned int read(unsigned int, char*, unsigned int) override { return 0; }
    Public::Base::SharedBuffer read() override { return Public::Base::SharedBuffer(); }
    bool broken() override;

    std::string bytes() const;  // the memory body
    std::string path() const { return filePath; }

private:
    unsigned int store(const char* data, unsigned int len);

    mutable std::mutex mutex;
    std::string memory;
    std::string filePath;
    int fd = -1;
    uint64_t stored = 0;
    std::shared_ptr<Public::Network::ChunkData> decoder;
};

// A body to send: pieces handed out in order.
class HTTPTestSource : public Public::Network::IContent {
public:
    void add(const std::string& bytes);

    unsigned int size() override;
    unsigned int append(const char*, unsigned int, bool& finished) override
    {
        finished = false;
        return 0;
    }
    Public::Base::SharedBuffer pop() override;
    unsigned int read(unsigned int, char*, unsigned int) override { return 0; }
    Public::Base::SharedBuffer read() override { return Public::Base::SharedBuffer(); }

private:
    std::mutex mutex;
    std::vector<std::string> pieces;
    size_t next = 0;
    uint64_t total = 0;
};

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
