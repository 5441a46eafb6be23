// ctest-labels: threaded
// ctest-timeout: 1800
// Failed exchanges answered by the client itself: 408 "Request Timeout"
// from the last progress, 500 "Socket Disconnect" once the connection is
// lost, in both forms; refused requests; the registry's life. Long periods
// run on a moved clock.
#include "HTTPClientTestKit.h"
#include "LibraryStopwatch.h"
#include "LogCapture.h"

#include "HTTP/HTTPClock.h"
#include "Socket/SocketSeam.h"
#include "Socket/HTTPClient.h"
#include "Socket/HTTPClientManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

using namespace HTTPClientTestKit;

namespace {

std::atomic<uint64_t> gNow{5000000};
uint64_t fakeNow() { return gNow.load(); }
std::atomic<uint64_t> gSocketNow{5000000};
uint64_t socketNow() { return gSocketNow.load(); }

// A wait for an answer or a state that must come: only a hang reaches it.
const int kMustComeMs = 120000;

enum class Form { Blocking, Callback };

struct Outcome {
    int status = 0;
    std::string text;
    std::shared_ptr<HTTPHeader> head;
    uint64_t ms = 0;
    int calls = 0;
};

class FailureTest : public WorkerTest {
protected:
    void TearDown() override
    {
        httpClock().set(nullptr);
        Public::Network::SocketSeam::setClock(nullptr);
        WorkerTest::TearDown();
    }

    Outcome run(const std::shared_ptr<HTTPClientRequest>& req, Form form, int waitMs = kMustComeMs)
    {
        Outcome out;
        auto start = std::chrono::steady_clock::now();
        std::shared_ptr<HTTPClient> httpClient = client();
        std::shared_ptr<HTTPClientResponse> response;
        if (form == Form::Blocking) {
            response = httpClient->request(req);
            out.calls = response ? 1 : 0;
        } else {
            Recorder recorder;
            EXPECT_TRUE(httpClient->request(req, recorder.callback()));
            response = recorder.wait(waitMs);
            out.calls = recorder.callCount();
        }
        out.ms = msSince(start);
        if (response) {
            out.status = response->header()->statuscode;
            out.text = response->header()->statusmsg;
            out.head = response->header();
        }
        return out;
    }

    // run() on a clock that stands still, moved by each of steps in turn
    // once the request has connected (its time-out counts from before
    // that). Only the last step may bring the answer: after each earlier one
    // nothing answers for a while.
    Outcome runUntilClockMoves(const std::shared_ptr<HTTPClientRequest>& req, Form form,
                               const std::vector<uint64_t>& steps)
    {
        std::shared_ptr<std::atomic<int>> connects = std::make_shared<std::atomic<int>>(0);
        req->connectCallback() = HTTPClientRequest::ConnectCallback(
            [connects](const std::shared_ptr<HTTPClientRequest>&) { ++*connects; });
        std::future<Outcome> outcome = std::async(std::launch::async, [&] { return run(req, form, kMustComeMs); });
        EXPECT_TRUE(TestSupport::eventually([&] { return connects->load() > 0; }, kMustComeMs));
        for (size_t i = 0; i + 1 < steps.size(); ++i) {
            gNow += steps[i];
            EXPECT_EQ(outcome.wait_for(std::chrono::milliseconds(1500)), std::future_status::timeout)
                << "answered after " << i + 1 << " steps";
        }
        gNow += steps.back();
        const bool answered = outcome.wait_for(std::chrono::milliseconds(kMustComeMs)) == std::future_status::ready;
        EXPECT_TRUE(answered);
        // Past any time-out: a blocking call still waiting comes back.
        if (!answered) gNow += 3600000;
        return outcome.get();
    }
};

const Form Forms[] = {Form::Blocking, Form::Callback};

// Head bytes dribbling in are no progress: the time-out counts from the
// start either way. On a moved clock: nothing 1 ms short of it, the 408 at it.
TEST_F(FailureTest, SilentServerAndDripAnswer408AtTheirTimeOut)
{
    Peer silent("silent");
    Peer drip("drip");
    httpClock().set(fakeNow);
    for (const Peer* peer : {&silent, &drip}) {
        for (Form form : Forms) {
            SCOPED_TRACE("port " + std::to_string(peer->port) + " form " + std::to_string((int)form));
            Outcome got = runUntilClockMoves(get(peer->url(), 3000), form, {2999, 1});
            EXPECT_EQ(got.calls, 1);
            EXPECT_EQ(got.status, 408);
            EXPECT_EQ(got.text, "Request Timeout");
        }
    }
}

// On a clock that stands still the request's own time-out never comes: the
// 500 is the refusal's.
TEST_F(FailureTest, RefusedPortAnswers500ByItsRefusalAndCallsTheConnectCallback)
{
    uint16_t port = TestSupport::freeLoopbackPort();
    httpClock().set(fakeNow);
    for (Form form : Forms) {
        std::shared_ptr<HTTPClientRequest> req = get("http://127.0.0.1:" + std::to_string(port) + "/", 60000);
        std::atomic<int> connects{0};
        req->connectCallback() = HTTPClientRequest::ConnectCallback([&](const std::shared_ptr<HTTPClientRequest>&) { ++connects; });
        Outcome got = run(req, form, kMustComeMs);
        EXPECT_EQ(got.status, 500);
        EXPECT_EQ(got.text, "Socket Disconnect");
        EXPECT_EQ(connects.load(), 1);
    }
}

TEST_F(FailureTest, ConnectTimeOutIsTheRequestTimeOutButAtLeastASecond)
{
    // Connects to a listener with a full queue never complete: the connect
    // callback comes when the connect's own time-out ends it, counted on the
    // socket layer's clock (moved here, looked at once a second): nothing
    // 1 ms short of it, the callback at it.
    Peer backlog("backlog");
    struct Case {
        unsigned int requestMs;
        uint64_t connectMs;
    };
    const Case cases[] = {{300, 1000}, {2500, 2500}};
    Public::Network::SocketSeam::setClock(socketNow);
    for (const Case& one : cases) {
        SCOPED_TRACE(one.requestMs);
        std::shared_ptr<HTTPClientRequest> req = get(backlog.url(), one.requestMs);
        std::atomic<int> connects{0};
        req->connectCallback() =
            HTTPClientRequest::ConnectCallback([&](const std::shared_ptr<HTTPClientRequest>&) { ++connects; });
        Recorder recorder;
        std::shared_ptr<HTTPClient> httpClient = client();
        ASSERT_TRUE(httpClient->request(req, recorder.callback()));
        std::shared_ptr<HTTPClientResponse> response = recorder.wait(kMustComeMs);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->header()->statuscode, 408) << "the request time-out passed first";
        gSocketNow += one.connectMs - 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        EXPECT_EQ(connects.load(), 0) << "the connect ended before its time-out";
        gSocketNow += 1;
        ASSERT_TRUE(TestSupport::eventually([&] { return connects.load() != 0; }, kMustComeMs));
        EXPECT_EQ(connects.load(), 1);
    }
}

TEST_F(FailureTest, BrokenAnswersAre500NeverAShort200)
{
    Peer truncated("truncated");
    Peer bighead("bighead");
    Peer reset("reset");
    // The clock stands still: a 500 is the broken answer's, not left to the
    // time-out.
    httpClock().set(fakeNow);
    for (const Peer* peer : {&truncated, &bighead, &reset}) {
        for (Form form : Forms) {
            std::shared_ptr<HTTPClientRequest> req = get(peer->url(), 20000);
            std::atomic<int> drops{0};
            std::string reason;
            req->disconnectCallback() = HTTPClientRequest::DisconnectCallback(
                [&](const std::shared_ptr<HTTPClientRequest>&, const std::string& text) {
                    reason = text;
                    ++drops;
                });
            Outcome got = run(req, form, kMustComeMs);
            EXPECT_EQ(got.status, 500);
            EXPECT_EQ(got.text, "Socket Disconnect");
            EXPECT_EQ(drops.load(), 1);
            EXPECT_EQ(reason, "disconnected");
        }
    }
}

TEST_F(FailureTest, HostileChunkSizeIs500AndNothingPastItIsDelivered)
{
    // The clock stands still: the 500 is not left to the time-out.
    httpClock().set(fakeNow);
    for (const char* sizeLine : {"80000000", "ffffffffff", "zz"}) {
        Peer peer("badchunk", sizeLine);
        for (Form form : Forms) {
            for (bool toCallback : {false, true}) {
                SCOPED_TRACE(std::string(sizeLine) + (toCallback ? " callback" : " memory"));
                std::shared_ptr<HTTPClientRequest> req = get(peer.url(), 5000);
                std::shared_ptr<std::string> received = std::make_shared<std::string>();
                if (toCallback) {
                    req->recvCallback() = HTTPClientRequest::RecvCallback(
                        [received](const std::weak_ptr<Socket>&, const std::shared_ptr<HTTPHeader>&, const char* data,
                                   unsigned int len) { received->append(data, len); });
                }
                Outcome got = run(req, form, kMustComeMs);
                EXPECT_EQ(got.status, 500);
                EXPECT_EQ(got.text, "Socket Disconnect");
                EXPECT_EQ(*received, toCallback ? "firs" : "");
            }
        }
    }
}

// On a moved clock: the caller still waits 1 ms short of the time-out after
// the disconnect, and gets the 408 at it.
TEST_F(FailureTest, DisconnectWhileABlockingCallerWaitsEndsItAtTheTimeOut)
{
    Peer silent("silent");
    httpClock().set(fakeNow);
    std::shared_ptr<HTTPClient> httpClient = client();
    std::shared_ptr<HTTPClientRequest> req = get(silent.url(), 2000);
    std::atomic<int> connects{0};
    req->connectCallback() =
        HTTPClientRequest::ConnectCallback([&](const std::shared_ptr<HTTPClientRequest>&) { ++connects; });
    auto waiting = std::async(std::launch::async, [&] { return httpClient->request(req); });
    EXPECT_TRUE(TestSupport::eventually([&] { return connects.load() > 0; }, kMustComeMs));
    httpClient->disconnect();
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(1500)), std::future_status::timeout) << "ended at once";
    gNow += 1999;
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(1500)), std::future_status::timeout) << "ended early";
    gNow += 1;
    const bool answered = waiting.wait_for(std::chrono::milliseconds(kMustComeMs)) == std::future_status::ready;
    EXPECT_TRUE(answered);
    if (!answered) gNow += 3600000;
    std::shared_ptr<HTTPClientResponse> response = waiting.get();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->header()->statuscode, 408);
}

// The peer sends each piece when the test lets it, on a clock that moves
// only when the test moves it: every piece restarts the time-out, and the
// 408 comes a time-out after the last one, with the head received.
TEST_F(FailureTest, StallMidBodyAnswers408ATimeOutAfterTheLastChunkWithTheReceivedHead)
{
    httpClock().set(fakeNow);
    for (Form form : Forms) {
        for (bool toCallback : {false, true}) {
            SCOPED_TRACE(std::string(form == Form::Blocking ? "blocking" : "callback") +
                         (toCallback ? ", receive callback" : ", memory"));
            Peer paced("paced", "5");
            std::shared_ptr<HTTPClientRequest> req = get(paced.url(), 2000);
            std::shared_ptr<std::atomic<unsigned int>> bytes = std::make_shared<std::atomic<unsigned int>>(0);
            if (toCallback) {
                req->recvCallback() = HTTPClientRequest::RecvCallback(
                    [bytes](const std::weak_ptr<Socket>&, const std::shared_ptr<HTTPHeader>&, const char*,
                            unsigned int len) { *bytes += len; });
            }
            std::shared_ptr<std::atomic<int>> connects = std::make_shared<std::atomic<int>>(0);
            req->connectCallback() = HTTPClientRequest::ConnectCallback(
                [connects](const std::shared_ptr<HTTPClientRequest>&) { ++*connects; });
            std::future<Outcome> outcome =
                std::async(std::launch::async, [&] { return run(req, form, kMustComeMs); });
            EXPECT_TRUE(TestSupport::eventually([&] { return connects->load() > 0; }));
            const auto answered = [&](int waitMs) {
                return outcome.wait_for(std::chrono::milliseconds(waitMs)) == std::future_status::ready;
            };
            bool early = false;
            if (toCallback) {
                // 1.5 s on the clock after each piece: 7.5 s in all, each
                // within the 2-s time-out of the piece before.
                for (int piece = 1; piece <= 5 && !early; ++piece) {
                    paced.release(piece);
                    EXPECT_TRUE(TestSupport::eventually([&] { return bytes->load() == 1000u * piece; }));
                    gNow += 1500;
                    early = answered(1000);
                    EXPECT_FALSE(early) << "answered after piece " << piece;
                }
                gNow += 499;
                EXPECT_FALSE(answered(1500)) << "answered before a time-out after the last piece";
                gNow += 1;
            } else {
                // Nothing tells when the client has read a piece: the clock
                // moves a time-out at a time until the answer comes.
                for (int piece = 1; piece <= 5; ++piece) paced.release(piece);
            }
            bool done = answered(toCallback ? kMustComeMs : 1500);
            for (int step = 0; step < 80 && !done; ++step) {
                gNow += 2000;
                done = answered(1500);
            }
            EXPECT_TRUE(done);
            if (!done) gNow += 3600000;
            Outcome got = outcome.get();
            EXPECT_EQ(got.status, 408);
            EXPECT_EQ(got.text, "Request Timeout");
            ASSERT_TRUE(got.head);
            EXPECT_EQ(got.head->header("Content-Length").toString(), "100000") << "the received head, status replaced";
            if (toCallback) EXPECT_EQ(bytes->load(), 5000u);
        }
    }
}

// The peer answers only once the 408 has come, however late that is.
TEST_F(FailureTest, LateResponseAfterThe408GetsNoSecondCallback)
{
    Peer late("late", "gate");
    Recorder recorder;
    std::shared_ptr<HTTPClient> httpClient = client();
    ASSERT_TRUE(httpClient->request(get(late.url(), 1000), recorder.callback()));
    std::shared_ptr<HTTPClientResponse> response = recorder.wait(kMustComeMs);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->header()->statuscode, 408);
    late.release(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    EXPECT_EQ(recorder.callCount(), 1);
}

TEST_F(FailureTest, SixtySecondTimeOutOnAMovedClockInBothForms)
{
    Peer silent("silent");
    httpClock().set(fakeNow);
    for (Form form : Forms) {
        Outcome got = runUntilClockMoves(get(silent.url()), form, {0, 59999, 1});
        EXPECT_EQ(got.status, 408);
        EXPECT_EQ(got.calls, 1);
    }

    // A client made a time-out before its request answers at its first check.
    std::shared_ptr<HTTPClient> old = client();
    gNow += 61000;
    Recorder recorder;
    ASSERT_TRUE(old->request(get(silent.url()), recorder.callback()));
    std::shared_ptr<HTTPClientResponse> response = recorder.wait(kMustComeMs);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->header()->statuscode, 408);
}

// A 200 without a length on a connection the server keeps open is
// complete, and empty, once 5 s have passed after its head without a body
// byte: the client answers with it then, not with a 408 at its time-out.
TEST_F(FailureTest, KeptAnswerWithoutLengthEndsEmptyFiveSecondsAfterItsHead)
{
    Peer peer("nolength");
    httpClock().set(fakeNow);
    for (Form form : Forms) {
        auto outcome = std::async(std::launch::async, [&] { return run(get(peer.url(), 60000), form, kMustComeMs); });
        // Moved on in steps until the head has surely come; 40 s stay
        // within the time-out.
        for (int step = 0; step < 8; ++step) {
            if (outcome.wait_for(std::chrono::milliseconds(1500)) == std::future_status::ready) break;
            gNow += 5000;
        }
        const bool answered = outcome.wait_for(std::chrono::milliseconds(kMustComeMs)) == std::future_status::ready;
        EXPECT_TRUE(answered) << "no answer after 40 s on the clock";
        // Past the time-out: a client still waiting ends with its 408.
        if (!answered) gNow += 61000;
        Outcome got = outcome.get();
        EXPECT_EQ(got.status, 200);
        EXPECT_EQ(got.calls, 1);
    }
}

TEST_F(FailureTest, RegistryIsSharedAndGoesWithItsLastClient)
{
    Peer silent("silent");
    std::atomic<int> calls{0};
    HTTPClient::HTTPCallback count([&](const std::shared_ptr<HTTPClient>&, const std::shared_ptr<HTTPClientRequest>&,
                                       const std::shared_ptr<HTTPClientResponse>&) { ++calls; });
    std::shared_ptr<HTTPClient> first = client();
    std::shared_ptr<HTTPClient> second = client();
    ASSERT_TRUE(first->request(get(silent.url()), count));
    ASSERT_TRUE(second->request(get(silent.url()), count));
    std::weak_ptr<HTTPClientManager> registry = HTTPClientManager::clientManager();
    EXPECT_EQ(registry.lock()->size(), 2u);

    first.reset();
    EXPECT_TRUE(TestSupport::eventually([&] { return registry.lock() && registry.lock()->size() == 1; }, kMustComeMs));
    second->disconnect();
    second.reset();
    EXPECT_TRUE(TestSupport::eventually([&] { return registry.expired(); }, kMustComeMs));
    EXPECT_EQ(calls.load(), 0) << "released and disconnected clients call nothing back";

    // The next request makes a new one, freed in its own tick once done.
    Recorder recorder;
    std::shared_ptr<HTTPClient> third = client();
    ASSERT_TRUE(third->request(get(silent.url(), 1000), recorder.callback()));
    std::weak_ptr<HTTPClientManager> next = HTTPClientManager::clientManager();
    EXPECT_FALSE(next.expired());
    ASSERT_TRUE(recorder.wait(kMustComeMs));
    third.reset();
    EXPECT_TRUE(TestSupport::eventually([&] { return next.expired(); }, kMustComeMs));
}

TEST_F(FailureTest, RequestsThatMustNotBeSentAreRefusedAtTheCall)
{
    Peer silent("silent");
    struct Case {
        const char* what;
        std::function<void(HTTPClientRequest&)> spoil;
    };
    const Case cases[] = {
        {"method", [](HTTPClientRequest& r) { r.header()->method = "GET\r\nX: y"; }},
        {"URL", [&](HTTPClientRequest& r) { r.header()->url = Public::Base::URL(silent.url("/a\r\nX: y")); }},
        {"field value", [](HTTPClientRequest& r) { r.header()->push("X-Test", "a\nb"); }},
        {"field name", [](HTTPClientRequest& r) { r.header()->push(std::string("X\0Y", 3), "v"); }},
        {"form part's content type",
         [](HTTPClientRequest& r) {
             r.content()->writeFormData("a", "", "text/plain", "1", false);
             r.content()->writeFormData("b", "", "text/plain\r\nX: y", "2", true);
         }},
        {"form part holding the boundary",
         [](HTTPClientRequest& r) {
             r.content()->writeFormData("a", "", "", "1", false);
             r.content()->writeFormData("b", "", "", "\r\n-----------------------------7dc3a91310a6e--\r\n", true);
         }},
    };
    for (const Case& one : cases) {
        for (Form form : Forms) {
            SCOPED_TRACE(one.what);
            TestSupport::LogCapture log;
            std::shared_ptr<HTTPClientRequest> req = get(silent.url());
            one.spoil(*req);
            if (form == Form::Blocking) {
                EXPECT_FALSE(client()->request(req));
            } else {
                EXPECT_FALSE(client()->request(req, Recorder().callback()));
            }
            EXPECT_TRUE(log.contains("not sent"));
        }
    }

    // No log line shows a URL's password.
    TestSupport::LogCapture log;
    std::shared_ptr<HTTPClientRequest> req = get("http://user:s3cret@127.0.0.1:" + std::to_string(silent.port) + "/");
    req->header()->push("X-Test", "a\nb");
    EXPECT_FALSE(client()->request(req));
    bool masked = false;
    for (const std::string& line : log.flush()) {
        EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
        masked = masked || line.find("user:***@") != std::string::npos;
    }
    EXPECT_TRUE(masked);
}

TEST_F(FailureTest, OneRequestPerClient)
{
    TestSupport::TempDir root;
    TestSupport::writeFile(root.file("a.txt"), "a");
    std::unique_ptr<Server> server = pythonHTTPServer(root.path());
    std::shared_ptr<HTTPClient> httpClient = client();
    std::shared_ptr<HTTPClientResponse> first = httpClient->request(get(server->url("/a.txt")));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->header()->statuscode, 200);
    TestSupport::LogCapture log;
    EXPECT_FALSE(httpClient->request(get(server->url("/a.txt"))));
    EXPECT_FALSE(httpClient->request(get(server->url("/a.txt")), Recorder().callback()));
    EXPECT_TRUE(log.contains("has served its request"));
    EXPECT_FALSE(httpClient->request(std::shared_ptr<HTTPClientRequest>()));
}

}  // namespace
