// ctest-labels: threaded
// ctest-timeout: 1800
// The reachability check against local servers only: python http.server
// for 200 and 404, a silent TLS listener, refused ports; the 60 s answers
// on a moved clock.
#include "HTTPClientTestKit.h"
#include "HTTPTestServer.h"

#include "HTTP/HTTPClock.h"
#include "Socket/CheckHTTPInternet.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

using namespace HTTPClientTestKit;

namespace {

std::atomic<uint64_t> gNow{9000000};
uint64_t fakeNow() { return gNow.load(); }

class CheckTest : public WorkerTest {
protected:
    void TearDown() override
    {
        httpClock().set(nullptr);
        WorkerTest::TearDown();
    }
    // The answer of the callback form: 1 true, 0 false, -1 none within
    // waitMs (a bound only a hang reaches); atOnce when it came inside the
    // call, before check() returned.
    struct Answer {
        int value = -1;
        bool atOnce = false;
    };
    Answer checkWithCallback(const std::string& url, const std::set<std::string>& protocols, int waitMs = 120000)
    {
        std::shared_ptr<CheckHTTPInternet> checker = std::make_shared<CheckHTTPInternet>(worker, url);
        std::promise<bool> answer;
        std::future<bool> result = answer.get_future();
        std::atomic<int> calls{0};
        EXPECT_FALSE(checker->finish());
        EXPECT_TRUE(checker->check(Public::Base::Function<void(bool)>([&](bool ok) {
                                        if (calls++ == 0) answer.set_value(ok);
                                    }),
                                    protocols));
        Answer got;
        got.atOnce = calls.load() > 0;
        if (result.wait_for(std::chrono::milliseconds(waitMs)) != std::future_status::ready) return got;
        EXPECT_TRUE(checker->finish());
        EXPECT_EQ(calls.load(), 1);
        got.value = result.get() ? 1 : 0;
        return got;
    }
};

TEST_F(CheckTest, HttpAnswering200WinsWhileHttpsHangs)
{
    TestSupport::TempDir root;
    TestSupport::writeFile(root.file("probe"), "ok");
    uint16_t port = TestSupport::freeLoopbackPort();
    // One port: http.server answers http; the https probe's handshake gets
    // no TLS answer and hangs until its limit.
    Server server({"python3", "-m", "http.server", std::to_string(port), "--bind", "127.0.0.1", "--directory",
                   root.path()},
                  port);
    // The clock stands still: the https probe never reaches its limit, so
    // the answer comes from the 200 alone, not once every probe has ended.
    httpClock().set(fakeNow);
    EXPECT_EQ(checkWithCallback(server.url("/probe"), {"http", "https"}).value, 1);
}

TEST_F(CheckTest, FalseFor404EverywhereRefusedPortsAndAnEmptySet)
{
    TestSupport::TempDir root;
    std::unique_ptr<Server> server = pythonHTTPServer(root.path());
    EXPECT_EQ(checkWithCallback(server->url("/missing"), {"http"}).value, 0);

    // On a clock that stands still no probe reaches its limit: a refused
    // port answers by its refusal, not by the time-out.
    httpClock().set(fakeNow);
    uint16_t refused = TestSupport::freeLoopbackPort();
    EXPECT_EQ(checkWithCallback("http://127.0.0.1:" + std::to_string(refused) + "/", {"http", "https"}).value, 0);

    // No probe at all: answered inside the call.
    Answer got = checkWithCallback(server->url("/"), {});
    EXPECT_EQ(got.value, 0);
    EXPECT_TRUE(got.atOnce);
    httpClock().set(nullptr);

    // The one-call form agrees, and returns for the empty set too.
    EXPECT_FALSE(CheckHTTPInternet::checkInternet(server->url("/missing"), {"http"}));
    EXPECT_FALSE(CheckHTTPInternet::checkInternet(server->url("/"), {}));
    TestSupport::writeFile(root.file("here"), "x");
    EXPECT_TRUE(CheckHTTPInternet::checkInternet(server->url("/here"), {"http"}));
}

TEST_F(CheckTest, SilentHostAnswersFalseAfterSixtySecondsOnAMovedClock)
{
    Peer silent("silent");
    httpClock().set(fakeNow);
    std::shared_ptr<CheckHTTPInternet> checker = std::make_shared<CheckHTTPInternet>(worker, silent.url("/"));
    auto blocking = std::async(std::launch::async, [&] { return checker->check({"http"}); });
    EXPECT_EQ(blocking.wait_for(std::chrono::milliseconds(2500)), std::future_status::timeout);
    EXPECT_FALSE(checker->finish());
    gNow += 60000;
    ASSERT_EQ(blocking.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    EXPECT_FALSE(blocking.get());
    EXPECT_TRUE(checker->finish());
    EXPECT_FALSE(checker->check({"http"})) << "one check per checker";
}

TEST_F(CheckTest, ProbesSayWhoTheyAreAndAnUnsendableURLAnswersFalseAtOnce)
{
    std::mutex seenMutex;
    std::vector<std::string> agents;
    TestSupport::HTTPTestServer server([&](const HTTPHeader& request, const TestSupport::HTTPTestServer::Exchange&) {
        std::lock_guard<std::mutex> guard(seenMutex);
        agents.push_back(request.header("User-Agent").toString());
        return TestSupport::HTTPTestServer::Answer();
    });
    EXPECT_TRUE(CheckHTTPInternet::checkInternet(server.url("/probe"), {"http"}));
    {
        std::lock_guard<std::mutex> guard(seenMutex);
        EXPECT_EQ(agents, std::vector<std::string>{"vozURO"});
    }

    // A request refused at the call answers as a failed one, inside the
    // call and without a connection; on a clock that stands still, so not
    // by a probe's time-out either.
    httpClock().set(fakeNow);
    const int accepted = server.accepted();
    EXPECT_FALSE(CheckHTTPInternet::checkInternet(server.url("/a\r\nX: y"), {"http"}));
    Answer got = checkWithCallback(server.url("/a\r\nX: y"), {"http", "https"});
    EXPECT_EQ(got.value, 0);
    EXPECT_TRUE(got.atOnce);
    EXPECT_EQ(server.accepted(), accepted);
    std::lock_guard<std::mutex> guard(seenMutex);
    EXPECT_EQ(agents.size(), 1u);
}

TEST_F(CheckTest, AnswersFromWorkerAndTimerThreadsAtOnce)
{
    // http answers on the worker (200 or 404); the https probe's handshake
    // meets an http server and fails, answered 500 on a registry tick. The
    // checks start spread over a tick so the two kinds meet.
    TestSupport::TempDir root;
    TestSupport::writeFile(root.file("here"), "x");
    std::unique_ptr<Server> server = pythonHTTPServer(root.path());
    const int count = 16;
    struct Probe {
        std::shared_ptr<CheckHTTPInternet> checker;
        std::promise<bool> answer;
        std::atomic<int> calls{0};
    };
    std::vector<std::unique_ptr<Probe>> probes;
    for (int i = 0; i < count; ++i) {
        probes.emplace_back(new Probe);
        Probe* probe = probes.back().get();
        probe->checker = std::make_shared<CheckHTTPInternet>(worker, server->url(i % 2 ? "/here" : "/missing"));
        EXPECT_TRUE(probe->checker->check(Public::Base::Function<void(bool)>([probe](bool ok) {
                                              if (probe->calls++ == 0) probe->answer.set_value(ok);
                                          }),
                                          {"http", "https"}));
        std::this_thread::sleep_for(std::chrono::milliseconds(70));
    }
    for (int i = 0; i < count; ++i) {
        std::future<bool> answer = probes[i]->answer.get_future();
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(120)), std::future_status::ready) << i;
        EXPECT_EQ(answer.get(), i % 2 == 1) << i;
    }
    // Late answers change nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    for (const auto& probe : probes) EXPECT_EQ(probe->calls.load(), 1);
    probes.clear();
}

}  // namespace
