// ctest-labels: threaded
// ctest-timeout: 120
// The server's registries, records and sweep under several threads at
// once: clients on the workers, listeners registered and removed beside
// them, answers written from application threads, and the server let go
// while requests are under way.
#include "ServerTestKit.h"

#include "HTTP/HTTPClock.h"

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
    std::string got = client.receiveUntil("\r\n\r\n", 5000);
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
// gate is shut (at most 10 s), later still.
struct LateAnswers {
    std::mutex mutex;
    std::vector<std::thread> threads;
    std::atomic<bool> gateOpen{true};
    void answer(const std::shared_ptr<HTTPServerSession>& session, int delayMs)
    {
        std::lock_guard<std::mutex> guard(mutex);
        threads.emplace_back([this, session, delayMs] {
            for (int i = 0; i < 1000 && !gateOpen; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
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
            client->receive(5000);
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
        client->receive(5000);
        EXPECT_TRUE(client->closed());
    }
    late.join();
}
