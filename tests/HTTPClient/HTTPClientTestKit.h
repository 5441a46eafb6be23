/*
 * Starts server programs on free loopback ports, builds requests against them and collects the
 * answers that arrive on worker threads. The server constructors block until the program accepts
 * connections or has written its ready file, so a test can use url() straight after construction.
 * A test derived from the fixture takes a client and a request from it, passes a recorder's
 * callback along and blocks in wait() until the answer is in. A recorder has to outlive the
 * callbacks it hands out, and the fixture's teardown expects the worker's content to be released.
 */
#pragma once
// Shared pieces of the HTTP client tests: real servers (python http.server,
// nginx, openssl s_server, the misbehaving peers of http_peer.py), a worker
// fixture and a recorder for callback requests. Servers listen on loopback
// only and are stopped with their objects.
#include "Eventually.h"
#include "SocketPeers.h"
#include "TestSupport.h"

#include "Socket/HTTPClient.h"
#include "Socket/HTTPClientManager.h"
#include "Socket/IOWorker.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace HTTPClientTestKit {

using namespace Public::Network;

// The steady clock does not jump when the system time is set. start must not lie in the future, as
// a negative difference would wrap to a huge unsigned value.
inline uint64_t msSince(std::chrono::steady_clock::time_point start)
{
    return (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
        .count();
}

// A server program on a fresh loopback port, ready once it accepts.
class Server {
public:
    Server(const std::vector<std::string>& argv, uint16_t listenPort) : port(listenPort), process(argv)
    {
        // ASSERT macros return from the function and cannot be used in a constructor, so a server
        // that does not come up marks the test failed but still yields an object.
        EXPECT_TRUE(TestSupport::waitForTcpListen(port, 120000)) << argv[0] << " did not start";
    }
    std::string url(const std::string& path, const std::string& scheme = "http", const std::string& host = "127.0.0.1") const
    {
        return scheme + "://" + host + ":" + std::to_string(port) + path;
    }

    uint16_t port;

private:
    TestSupport::PeerProcess process;
};

// A peer of http_peer.py in MODE with ARG.
class Peer {
public:
    Peer(const std::string& mode, const std::string& arg = "") : port(TestSupport::freeLoopbackPort())
    {
        // The peer gets this path as an argument, and the constructor returns once the file
        // exists, or after 120 seconds with a failure recorded.
        std::string ready = dir.file("ready");
        std::vector<std::string> argv = {TestSupport::systemPython(),
                                         std::string(QK_SOURCE_DIR) + "/tests/support/http_peer.py", mode,
                                         std::to_string(port), ready};
        // An empty arg is left out altogether, so the script sees one argument fewer, not an empty
        // string.
        if (!arg.empty()) argv.push_back(arg);
        process.reset(new TestSupport::PeerProcess(argv));
        EXPECT_TRUE(TestSupport::eventually([&] { return ::access(ready.c_str(), F_OK) == 0; }, 120000));
    }
    std::string url(const std::string& path = "/", const std::string& host = "127.0.0.1") const
    {
        return "http://" + host + ":" + std::to_string(port) + path;
    }
    // Lets a paced peer send its piece-th piece.
    void release(int piece) { TestSupport::writeFile(dir.file("ready." + std::to_string(piece)), ""); }

    uint16_t port;

private:
    // Members are destroyed in reverse order, so process goes first and the folder outlives the
    // program that uses it.
    TestSupport::TempDir dir;
    std::unique_ptr<TestSupport::PeerProcess> process;
};

inline std::unique_ptr<Server> pythonHTTPServer(const std::string& folder, const std::string& bind = "127.0.0.1")
{
    uint16_t port = TestSupport::freeLoopbackPort();
    std::unique_ptr<Server> server(new Server(
        {"python3", "-m", "http.server", std::to_string(port), "--bind", bind, "--directory", folder}, port));
    return server;
}

// nginx serving folder over http and https (a leaf of the test CA for
// localhost and 127.0.0.1).
class Nginx {
public:
    Nginx(const std::string& folder, const std::string& certFile, const std::string& keyFile)
        : port(TestSupport::freeLoopbackPort()), sslPort(TestSupport::freeLoopbackPort())
    {
        std::string conf = dir.file("nginx.conf");
        std::ofstream out(conf);
        // "daemon off" keeps nginx in the foreground, so the process started below remains its
        // master instead of forking away and exiting. The pid file, error log and body folder all
        // go to this object's own temporary folder.
        out << "daemon off;\nmaster_process on;\nuser root;\nworker_processes 1;\n"
            << "pid " << dir.file("nginx.pid") << ";\nerror_log " << dir.file("error.log") << ";\n"
            << "events { worker_connections 1024; }\n"
            << "http {\n  access_log off;\n  sendfile on;\n  client_body_temp_path " << dir.file("body") << ";\n"
            << "  server {\n    listen 127.0.0.1:" << port << ";\n    listen 127.0.0.1:" << sslPort << " ssl;\n"
            << "    ssl_certificate " << certFile << ";\n    ssl_certificate_key " << keyFile << ";\n"
            << "    root " << folder << ";\n  }\n}\n";
        // Closing flushes the buffered text, so nginx finds the whole configuration when it
        // starts.
        out.close();
        uint16_t waitPort = port;
        server.reset(new Server({"nginx", "-p", dir.path(), "-c", conf}, waitPort));
        // Server has waited for the plain port only, so the TLS port needs its own wait.
        EXPECT_TRUE(TestSupport::waitForTcpListen(sslPort, 120000));
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
    std::string sslURL(const std::string& path, const std::string& host = "localhost") const
    {
        return "https://" + host + ":" + std::to_string(sslPort) + path;
    }

    uint16_t port;
    uint16_t sslPort;

private:
    // Declared before server so that it is destroyed after it, while nginx no longer needs its
    // files.
    TestSupport::TempDir dir;
    std::unique_ptr<Server> server;
};

// What the callback of a callback request saw.
struct Recorder {
    // Guards calls, response and elapsedMs, which a worker thread writes while the test thread
    // reads.
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
    std::shared_ptr<HTTPClientResponse> response;
    // Runs from construction, so elapsedMs also covers whatever the test does before it sends the
    // request.
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    uint64_t elapsedMs = 0;

    HTTPClient::HTTPCallback callback()
    {
        // The lambda captures this, so the recorder must neither move nor die while a request can
        // still call back.
        return HTTPClient::HTTPCallback([this](const std::shared_ptr<HTTPClient>&, const std::shared_ptr<HTTPClientRequest>&,
                                               const std::shared_ptr<HTTPClientResponse>& answer) {
            std::lock_guard<std::mutex> guard(mutex);
            ++calls;
            response = answer;
            elapsedMs = msSince(start);
            changed.notify_all();
        });
    }
    // The response of the first call, or null when none came within timeoutMs.
    std::shared_ptr<HTTPClientResponse> wait(int timeoutMs = TestSupport::kHangMs)
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate is checked before sleeping, so a call that came before wait() is not
        // missed, and a spurious wake-up goes back to sleep.
        changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return calls > 0; });
        return response;
    }
    int callCount()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return calls;
    }
};

// A worker for the test, gone (threads ended) after the test.
class WorkerTest : public ::testing::Test {
protected:
    void SetUp() override { worker = std::make_shared<IOWorker>("httpclient-test", IOWorker::ThreadNum(4)); }
    void TearDown() override
    {
        // Taken before the reset, since the worker is unreachable afterwards. A weak pointer
        // watches the content without keeping it alive, and any owner left over makes the check
        // below fail.
        std::weak_ptr<IOWorker::IOWorkerContent> content = worker->getIOContext();
        worker.reset();
        EXPECT_TRUE(TestSupport::eventually([&] { return content.expired(); }, 120000));
    }

    std::shared_ptr<HTTPClientRequest> get(const std::string& url, unsigned int timeoutMs = 60000)
    {
        std::shared_ptr<HTTPClientRequest> req =
            std::make_shared<HTTPClientRequest>("GET", Public::Base::URL(url), HTTPCacheType_Mem);
        req->timeout() = timeoutMs;
        return req;
    }
    std::shared_ptr<HTTPClient> client() { return std::make_shared<HTTPClient>(worker, "qk-test"); }

    std::shared_ptr<IOWorker> worker;
};

inline std::string bodyOf(const std::shared_ptr<HTTPClientResponse>& response)
{
    // A missing response and an empty body both give "", so a test that must tell them apart has
    // to check the response first.
    if (!response || !response->content()) return std::string();
    return response->content()->read().toStdString();
}

}  // namespace HTTPClientTestKit
