// ctest-labels: threaded
// ctest-timeout: 900
// The server's registries, records and sweep under several threads at
// once: clients on the workers, listeners registered and removed beside
// them, answers written from application threads, and the server let go
// while requests are under way.
#include "ServerTestKit.h"

#include "Gate.h"
#include "HTTP/HTTPClock.h"
#include "LogCapture.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

using namespace Public::Network;
using ServerTestKit::RawClient;
using ServerTestKit::Server;

namespace {

int owner1, owner2;

std::atomic<uint64_t> fakeNow{5000000};
uint64_t readFakeNow() { return fakeNow.load(); }

// One whole answer (head and Content-Length body); "" when none came.
std::string readAnswer(RawClient& client)
{
    std::string got = client.receiveUntil("\r\n\r\n", TestSupport::kHangMs);
    size_t end = got.find("\r\n\r\n");
    if (end == std::string::npos) return "";
    size_t field = got.find("Content-Length: ");
    size_t length = field == std::string::npos ? 0 : (size_t)atoi(got.c_str() + field + 16);
    while (got.size() < end + 4 + length) {
        std::string more = client.receive(5000);
        if (more.empty()) break;
        got += more;
    }
    return got;
}

// Answers from a thread of the application, a little later; while the
// gate is shut, later still.
struct LateAnswers {
    std::mutex mutex;
    std::vector<std::thread> threads;
    std::atomic<bool> gateOpen{true};
    void answer(const std::shared_ptr<HTTPServerSession>& session, int delayMs)
    {
        std::lock_guard<std::mutex> guard(mutex);
        threads.emplace_back([this, session, delayMs] {
            TestSupport::eventually([this] { return gateOpen.load(); }, TestSupport::kHangMs, 10);
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            ServerTestKit::answer(session, "late");
        });
    }
    void join()
    {
        std::vector<std::thread> all;
        {
            std::lock_guard<std::mutex> guard(mutex);
            all.swap(threads);
        }
        for (std::thread& t : all) t.join();
    }
};

}  // namespace

TEST(HTTPServerThreads, ClientsWhileListenersAreRegisteredAndRemoved)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    Server s("", 3);
    HTTPListenCallback ok([](const std::shared_ptr<HTTPServerSession>& session) { ServerTestKit::answer(session, "ok"); });
    std::atomic<bool> done{false};
    std::atomic<int> good{0}, bad{0};
    auto client = [&](bool keepAlive) {
        std::unique_ptr<RawClient> connection;
        for (int i = 0; i < 150; ++i) {
            if (!connection) connection.reset(new RawClient(s.port));
            std::string request = "GET /r HTTP/1.1\r\nHost: x\r\n";
            if (!keepAlive) request += "Connection: close\r\n";
            connection->send(request + "\r\n");
            std::string answer = readAnswer(*connection);
            bool fine = answer.find("HTTP/1.1 200 OK") == 0 || answer.find("HTTP/1.1 405 ") == 0;
            fine ? ++good : ++bad;
            // A refusal ends the connection too.
            if (!keepAlive || answer.find("HTTP/1.1 405 ") == 0) connection.reset();
        }
    };
    std::thread registrar([&] {
        while (!done) {
            s.server->httpListen(&owner1, "/r", "GET", ok, HTTPCacheType_Mem);
            s.server->httpListenEx(&owner2, HTTPListenFilter([](const std::shared_ptr<HTTPHeader>&) { return true; }), ok,
                                   HTTPCacheType_Mem);
            s.server->defaultHttpListen(&owner1, "GET", ok, HTTPCacheType_Mem);
            s.server->cleanHttpListen("/r", "get");
            s.server->cleanHttpListenEx(&owner2);
            s.server->cleanHttpListen("", "");
            s.server->cleanHttpListenEx(&owner1);
        }
    });
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; ++i) clients.emplace_back(client, i % 2 == 0);
    for (std::thread& t : clients) t.join();
    done = true;
    registrar.join();
    EXPECT_EQ(600, good.load());
    EXPECT_EQ(0, bad.load());
}

TEST(HTTPServerThreads, SweepEndsConnectionsWhileTheApplicationAnswers)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    httpClock().set(readFakeNow);
    LateAnswers late;
    // An answer before the sweep would keep its connection: they come
    // once the clients have seen every connection end.
    late.gateOpen = false;
    std::atomic<int> listened{0}, told{0};
    {
        Server s("", 2);
        s.server->defaultHttpListen(&owner1, "GET", HTTPListenCallback([&](const std::shared_ptr<HTTPServerSession>& session) {
                                        session->request->discallback() = HTTPServerRequest::DisconnectCallback(
                                            [&](const std::shared_ptr<HTTPServerRequest>&, const std::string&) { ++told; });
                                        ++listened;
                                        late.answer(session, 10);
                                    }),
                                    HTTPCacheType_Mem);
        std::vector<std::unique_ptr<RawClient>> clients;
        for (int i = 0; i < 20; ++i) {
            clients.emplace_back(new RawClient(s.port));
            clients.back()->send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
        }
        ASSERT_TRUE(TestSupport::eventually([&] { return listened == 20; }));
        fakeNow += 200000;  // every connection is past the 180 s silence
        for (auto& client : clients) {
            client->receive(TestSupport::kHangMs);
            EXPECT_TRUE(client->closed());
        }
        late.gateOpen = true;
        EXPECT_TRUE(TestSupport::eventually([&] { return told == 20; }));
        late.join();  // answers to connections that are gone
    }
    httpClock().set(nullptr);
    EXPECT_EQ(20, told.load());
}

TEST(HTTPServerThreads, ServerLetGoWithRequestsInFlight)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    LateAnswers late;
    std::vector<std::unique_ptr<RawClient>> clients;
    {
        Server s("", 2);
        s.server->defaultHttpListen(&owner1, "GET", HTTPListenCallback([&](const std::shared_ptr<HTTPServerSession>& session) {
                                        late.answer(session, 50);
                                    }),
                                    HTTPCacheType_Mem);
        for (int i = 0; i < 20; ++i) {
            clients.emplace_back(new RawClient(s.port));
            clients.back()->send("GET /x HTTP/1.1\r\nHost: x\r\n\r\nGET /y HTTP/1.1\r\nHost: x\r\n\r\n");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // The test held the only strong reference.
    }
    // Every connection ends with its server.
    for (auto& client : clients) {
        client->receive(TestSupport::kHangMs);
        EXPECT_TRUE(client->closed());
    }
    late.join();
}

// stop() while a listener is held in a slow request: it returns only once
// that call has ended, every connection is closed, and no listener starts
// afterwards, not even for a body that was still arriving.
TEST(HTTPServerThreads, StopWaitsForRunningListenersAndStartsNoMore)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    TestSupport::Gate entered, release;
    TestSupport::OpenOnExit opener{release};
    std::atomic<int> running{0}, calls{0};
    Server s("", 3);
    s.server->httpListen(&owner1, "/slow", "GET", HTTPListenCallback([&](const std::shared_ptr<HTTPServerSession>& session) {
                             ++running;
                             ++calls;
                             entered.release();
                             release.wait();
                             ServerTestKit::answer(session, "slow");
                             --running;
                         }),
                         HTTPCacheType_Mem);
    s.server->httpListen(&owner1, "/upload", "POST", HTTPListenCallback([&](const std::shared_ptr<HTTPServerSession>& session) {
                             ++calls;
                             ServerTestKit::answer(session, "upload");
                         }),
                         HTTPCacheType_Mem);

    RawClient slow(s.port), upload(s.port), idle(s.port);
    ASSERT_TRUE(slow.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(upload.send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n\r\nup"));
    entered.wait();

    std::atomic<bool> stopReturned{false};
    std::atomic<int> runningAtReturn{-1};
    std::thread stopper([&] {
        s.server->stop();
        runningAtReturn = running.load();
        stopReturned = true;
    });
    // The other connections end while the slow call still runs.
    upload.receive(TestSupport::kHangMs);
    idle.receive(TestSupport::kHangMs);
    EXPECT_TRUE(upload.closed());
    EXPECT_TRUE(idle.closed());
    upload.send("load");
    EXPECT_FALSE(stopReturned.load());

    release.release();
    stopper.join();
    EXPECT_EQ(0, runningAtReturn.load());
    EXPECT_EQ(1, calls.load());
    slow.receive(TestSupport::kHangMs);
    EXPECT_TRUE(slow.closed());

    // Nothing more is taken.
    RawClient late(s.port);
    if (late.ok()) {
        late.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
        late.receive(2000);
    }
    EXPECT_EQ(1, calls.load());
}

// A listener that stops its own server does not wait for itself, but
// does wait for the other listener call still running.
TEST(HTTPServerThreads, ListenerStopsItsOwnServer)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    TestSupport::LogCapture log;
    TestSupport::Gate entered, release;
    TestSupport::OpenOnExit opener{release};
    std::atomic<bool> slowEnded{false}, slowEndedBeforeStopReturned{false}, stopReturned{false};
    Server s("", 3);
    std::weak_ptr<HTTPServer> weakServer = s.server;
    s.server->httpListen(&owner1, "/slow", "GET", HTTPListenCallback([&](const std::shared_ptr<HTTPServerSession>& session) {
                             entered.release();
                             release.wait();
                             ServerTestKit::answer(session, "slow");
                             slowEnded = true;
                         }),
                         HTTPCacheType_Mem);
    s.server->httpListen(&owner1, "/stop", "GET", HTTPListenCallback([&](const std::shared_ptr<HTTPServerSession>& session) {
                             std::shared_ptr<HTTPServer> server = weakServer.lock();
                             if (server) server->stop();
                             slowEndedBeforeStopReturned = slowEnded.load();
                             stopReturned = true;
                             ServerTestKit::answer(session, "stopped");
                         }),
                         HTTPCacheType_Mem);
    RawClient slow(s.port), stopping(s.port);
    ASSERT_TRUE(slow.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
    entered.wait();
    ASSERT_TRUE(stopping.send("GET /stop HTTP/1.1\r\nHost: x\r\n\r\n"));
    // The stopping call ends the connections, then waits for the slow one.
    stopping.receive(TestSupport::kHangMs);
    EXPECT_TRUE(stopping.closed());
    EXPECT_FALSE(stopReturned.load());
    release.release();
    EXPECT_TRUE(TestSupport::eventually([&] { return stopReturned.load(); }));
    EXPECT_TRUE(slowEndedBeforeStopReturned.load());
    EXPECT_FALSE(log.contains("listener calls still running"));
}
