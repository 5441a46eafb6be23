// ctest-labels: threaded
// ctest-timeout: 900
// The once-a-second sweep: connections ended when finished without
// keep-alive, idle, or silent, through a clock the test moves; a request
// in progress survives; the application hears of a swept connection.
#include "ServerTestKit.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

using namespace Public::Network;
using ServerTestKit::RawClient;
using ServerTestKit::Server;
using ServerTestKit::SteppedClock;

namespace {

int owner;

}  // namespace

TEST(HTTPServerSweep, ExchangeNotKeptEndsOnceWritten)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    // The engine's clock stands still: only the end of the write can close
    // the connection, never the sweep's 5-s rule.
    SteppedClock clock;
    Server s;
    s.server->defaultHttpListen(&owner, "GET", HTTPListenCallback([](const std::shared_ptr<HTTPServerSession>& session) {
                                    ServerTestKit::answer(session, "bye");
                                }),
                                HTTPCacheType_Mem);
    for (const char* request : {"GET / HTTP/1.0\r\n\r\n", "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"}) {
        RawClient client(s.port);
        ASSERT_TRUE(client.send(request));
        std::string answer = client.receive(60000);
        EXPECT_TRUE(client.closed()) << request;
        EXPECT_NE(std::string::npos, answer.find("\r\nConnection: close\r\n")) << answer;
        EXPECT_NE(std::string::npos, answer.find("\r\n\r\nbye")) << answer;
    }
}

TEST(HTTPServerSweep, SilentConnectionEndsAfterTwoMinutes)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    SteppedClock clock;
    Server s;
    RawClient quiet(s.port);
    ASSERT_TRUE(quiet.ok());
    s.waitUntilHolding(1);
    SteppedClock::letSweepRun(*s.server);  // first seen idle now
    clock.advance(119000);
    SteppedClock::letSweepRun(*s.server);
    quiet.receive(100);
    EXPECT_FALSE(quiet.closed());
    clock.advance(1500);
    quiet.receive(60000);  // due at the next pass
    EXPECT_TRUE(quiet.closed());
}

TEST(HTTPServerSweep, LongUploadSurvivesTheIdleRule)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    SteppedClock clock;
    Server s;
    s.server->defaultHttpListen(&owner, "POST", HTTPListenCallback([](const std::shared_ptr<HTTPServerSession>& session) {
                                    ServerTestKit::answer(session, std::to_string(session->request->content()->size()));
                                }),
                                HTTPCacheType_Mem);
    RawClient client(s.port);
    s.waitUntilHolding(1);
    SteppedClock::letSweepRun(*s.server);  // the connection was seen without a request
    clock.advance(100000);
    ASSERT_TRUE(client.send("POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 30\r\n\r\n0123456789"));
    // 130 s of upload, bytes now and then.
    for (int step = 0; step < 2; ++step) {
        SteppedClock::letSweepRun(*s.server);
        clock.advance(65000);
        ASSERT_TRUE(client.send("0123456789")) << step;
    }
    std::string answer = client.receiveUntil("\r\n\r\n30", 60000);
    EXPECT_EQ("HTTP/1.1 200 OK", ServerTestKit::statusLine(answer));
    EXPECT_NE(std::string::npos, answer.find("\r\n\r\n30")) << answer;
}

TEST(HTTPServerSweep, SweptConnectionTellsTheHeldSessionOnce)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    SteppedClock clock;
    Server s;
    std::mutex mutex;
    std::shared_ptr<HTTPServerSession> held;
    std::vector<std::string> told;
    s.server->defaultHttpListen(&owner, "GET", HTTPListenCallback([&](const std::shared_ptr<HTTPServerSession>& session) {
                                    session->request->discallback() = HTTPServerRequest::DisconnectCallback(
                                        [&](const std::shared_ptr<HTTPServerRequest>&, const std::string& why) {
                                            std::lock_guard<std::mutex> guard(mutex);
                                            told.push_back(why);
                                        });
                                    std::lock_guard<std::mutex> guard(mutex);
                                    held = session;  // answered later, or never
                                }),
                                HTTPCacheType_Mem);
    RawClient client(s.port);
    s.waitUntilHolding(1);
    SteppedClock::letSweepRun(*s.server);  // seen idle before its request
    ASSERT_TRUE(client.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(TestSupport::eventually([&] {
        std::lock_guard<std::mutex> guard(mutex);
        return held != nullptr;
    }));
    SteppedClock::letSweepRun(*s.server);
    // Past the idle rule's two minutes the held session keeps it.
    clock.advance(130000);
    SteppedClock::letSweepRun(*s.server);
    client.receive(100);
    EXPECT_FALSE(client.closed());
    {
        std::lock_guard<std::mutex> guard(mutex);
        EXPECT_TRUE(told.empty());
    }
    clock.advance(50000);  // silent for more than 179999 ms
    client.receive(60000);  // due at the next pass
    EXPECT_TRUE(client.closed());
    // The pass that closed it has told the session by the time it counts.
    SteppedClock::letSweepRun(*s.server);
    std::lock_guard<std::mutex> guard(mutex);
    EXPECT_EQ(std::vector<std::string>{"socket disconnect"}, told);
    // The connection is gone: its addresses too, and answering does nothing.
    ASSERT_TRUE(held);
    ServerTestKit::answer(held, "late");
    held.reset();
}

TEST(HTTPServerSweep, PeerDroppingBeforeTheAnswerTellsTheSession)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    Server s;
    std::mutex mutex;
    std::shared_ptr<HTTPServerSession> held;
    std::vector<std::string> told;
    s.server->defaultHttpListen(&owner, "GET", HTTPListenCallback([&](const std::shared_ptr<HTTPServerSession>& session) {
                                    std::weak_ptr<HTTPServerRequest> mine = session->request;
                                    session->request->discallback() = HTTPServerRequest::DisconnectCallback(
                                        [&, mine](const std::shared_ptr<HTTPServerRequest>& request, const std::string& why) {
                                            std::lock_guard<std::mutex> guard(mutex);
                                            told.push_back(why + (request == mine.lock() ? "" : " (other)"));
                                        });
                                    std::lock_guard<std::mutex> guard(mutex);
                                    held = session;
                                }),
                                HTTPCacheType_Mem);
    {
        RawClient client(s.port);
        ASSERT_TRUE(client.send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n"));
        ASSERT_TRUE(TestSupport::eventually([&] {
            std::lock_guard<std::mutex> guard(mutex);
            return held != nullptr;
        }));
        client.resetConnection();
    }
    EXPECT_TRUE(TestSupport::eventually([&] {
        std::lock_guard<std::mutex> guard(mutex);
        return !told.empty();
    }));
    EXPECT_TRUE(TestSupport::eventually([&] {
        std::lock_guard<std::mutex> guard(mutex);
        return held->request->remoteAddr().getPort() == 0;
    }));
    std::lock_guard<std::mutex> guard(mutex);
    EXPECT_EQ(std::vector<std::string>{"socket disconnect"}, told);
    EXPECT_FALSE(held->isHttps());
    // The response dies after its connection.
    held.reset();
}

TEST(HTTPServerSweep, SlowHeadsAreEndedByTheIdleRuleWhileWrkIsServed)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    SteppedClock clock;
    Server s("", 2);
    s.server->defaultHttpListen(&owner, "GET", HTTPListenCallback([](const std::shared_ptr<HTTPServerSession>& session) {
                                    ServerTestKit::answer(session, "hello");
                                }),
                                HTTPCacheType_Mem);
    std::vector<std::unique_ptr<RawClient>> slow;
    for (int i = 0; i < 1000; ++i) {
        slow.emplace_back(new RawClient(s.port));
        slow.back()->send("GET /slow HTTP/1.1\r\nHost: x\r\nX-Part: ");
    }
    // All of them held before the load comes, which would count among them.
    s.waitUntilHolding(1000);
    std::string wrkOut;
    std::thread load([&] { wrkOut = TestSupport::runCommand("wrk -t2 -c32 -d6s --timeout 10s " + s.url("/hello") + " 2>&1"); });
    SteppedClock::letSweepRun(*s.server);  // every one first seen idle
    clock.advance(121000);
    // Every one is due to end at the next pass.
    int closed = 0;
    TestSupport::eventually(
        [&] {
            closed = 0;
            for (auto& client : slow) {
                if (!client->closed()) client->receive(0);
                if (client->closed()) ++closed;
            }
            return closed == 1000;
        },
        60000);
    EXPECT_EQ(1000, closed);
    load.join();
    EXPECT_NE(std::string::npos, wrkOut.find("Requests/sec:")) << wrkOut;
    EXPECT_EQ(std::string::npos, wrkOut.find("Socket errors")) << wrkOut;
    EXPECT_EQ(std::string::npos, wrkOut.find("Non-2xx")) << wrkOut;
}
