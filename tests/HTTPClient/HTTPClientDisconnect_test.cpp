// ctest-labels: threaded
// ctest-timeout: 900
// No callback of a client starts once its disconnect() or destructor has
// returned: not the answer's delivery queued on the strand before, not the
// registry's made-up 408 taken before, not the rest of a chunked body in
// hand; a callback running on another thread is waited for, and a client
// may be ended from inside its own callbacks, also from two at once.
// QK_DISCONNECT_ROUNDS sets the rounds of the random-moment case
// (tools/disconnect-rounds.sh runs tens of thousands).
#include "Gate.h"
#include "HTTPClientTestKit.h"
#include "HTTPTestServer.h"
#include "EndsAtRandomMoments.h"
#include "LateCallbackProbe.h"
#include "Watchdog.h"

#include "HTTP/HTTPClock.h"
#include "Socket/HTTPClient.h"
#include "Socket/HTTPClientManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>

using namespace HTTPClientTestKit;
using TestSupport::eventually;
using TestSupport::Gate;

namespace {

std::atomic<uint64_t> gNow{7000000};
uint64_t fakeNow() { return gNow.load(); }

using TestSupport::End;
using TestSupport::endAndMark;
using TestSupport::Ends;
using TestSupport::nameOf;

// The callbacks of one client.
struct Probe : TestSupport::LateCallbackProbe {
    static void watch(const std::shared_ptr<Probe>& probe, const std::shared_ptr<HTTPClientRequest>& req)
    {
        req->connectCallback() =
            HTTPClientRequest::ConnectCallback([probe](const std::shared_ptr<HTTPClientRequest>&) { probe->visit(); });
        req->disconnectCallback() = HTTPClientRequest::DisconnectCallback(
            [probe](const std::shared_ptr<HTTPClientRequest>&, const std::string&) { probe->visit(); });
    }
    static HTTPClient::HTTPCallback finish(const std::shared_ptr<Probe>& probe)
    {
        return HTTPClient::HTTPCallback([probe](const std::shared_ptr<HTTPClient>&, const std::shared_ptr<HTTPClientRequest>&,
                                                const std::shared_ptr<HTTPClientResponse>&) { probe->visit(); });
    }
};

// Steps queued on worker's strand before this call have run.
void drainStrand(const std::shared_ptr<IOWorker>& worker)
{
    std::shared_ptr<std::atomic<bool>> ran = std::make_shared<std::atomic<bool>>(false);
    worker->postStrandFunc(Public::Base::Function<void()>([ran]() { *ran = true; }));
    EXPECT_TRUE(eventually([&] { return ran->load(); }));
}

// Holds worker's strand from the step it posts until release(). The strand
// runs on the worker's first loop: the sockets of that loop wait too.
class ParkedStrand {
public:
    explicit ParkedStrand(const std::shared_ptr<IOWorker>& worker) : gate(std::make_shared<Gate>())
    {
        std::shared_ptr<Gate> held = gate;
        worker->postStrandFunc(Public::Base::Function<void()>([held]() { held->wait(); }));
    }
    ~ParkedStrand() { release(); }
    void release() { gate->release(); }

private:
    std::shared_ptr<Gate> gate;
};

class DisconnectTest : public WorkerTest {
protected:
    void TearDown() override
    {
        httpClock().set(nullptr);
        WorkerTest::TearDown();
    }

    // Runs the registry's tick here until at most left clients are in it.
    static bool registryDownTo(const std::shared_ptr<HTTPClientManager>& registry, size_t left, int timeoutMs = 120000)
    {
        return eventually(
            [&] {
                registry->onPoolTimerProc(0);
                return registry->size() <= left;
            },
            timeoutMs);
    }

    // What one round of a case found: the callbacks that started after an
    // end, and whether the round met the moment the case is after.
    struct RoundFindings {
        int late = 0;
        bool exercised = false;
    };

    // Twenty rounds for each way to end a client; none may find a late
    // callback (lateWhat names them). Stops at a fatal failure.
    void twentyRoundsOfEachEnd(const char* lateWhat, const std::function<void(End, RoundFindings&)>& round)
    {
        for (End how : Ends) {
            int late = 0;
            int exercised = 0;
            for (int number = 0; number < 20; ++number) {
                SCOPED_TRACE(std::string(nameOf(how)) + " round " + std::to_string(number));
                RoundFindings findings;
                round(how, findings);
                if (HasFatalFailure()) return;
                late += findings.late;
                exercised += findings.exercised ? 1 : 0;
            }
            EXPECT_EQ(late, 0) << lateWhat << " after " << nameOf(how) << " in " << exercised << " rounds";
            RecordProperty(std::string("exercised_") + nameOf(how), exercised);
        }
    }
};

// Two clients on a worker of two loops, made one after the other: their
// sockets run on different loops. Their answers arrive while the strand
// (and with it the first loop) is held: the client on the other loop
// finishes and its delivery step is queued on the strand, behind the hold.
// Both are ended, then the strand goes on: no step may call back.
TEST_F(DisconnectTest, AnswerDeliveryQueuedBeforeTheEndDoesNotCallBack)
{
    std::atomic<int> asked{0};
    std::mutex answerMutex;
    std::shared_ptr<Gate> answerGate;
    TestSupport::HTTPTestServer server([&](const HTTPHeader&, const TestSupport::HTTPTestServer::Exchange&) {
        std::shared_ptr<Gate> gate;
        {
            std::lock_guard<std::mutex> guard(answerMutex);
            gate = answerGate;
        }
        ++asked;
        gate->wait();
        TestSupport::HTTPTestServer::Answer answer;
        answer.body = "answer";
        return answer;
    }, std::string(), 4);
    std::shared_ptr<IOWorker> twoLoops = std::make_shared<IOWorker>("httpclient-end", IOWorker::ThreadNum(2));
    std::shared_ptr<HTTPClientManager> registry = HTTPClientManager::clientManager();
    twentyRoundsOfEachEnd("late callbacks", [&](End how, RoundFindings& findings) {
        std::shared_ptr<Gate> gate = std::make_shared<Gate>();
        TestSupport::OpenOnExit openAnswer{*gate};
        {
            std::lock_guard<std::mutex> guard(answerMutex);
            answerGate = gate;
        }
        int before = asked.load();
        std::shared_ptr<Probe> probes[2];
        std::shared_ptr<HTTPClient> clients[2];
        for (int i = 0; i < 2; ++i) {
            probes[i] = std::make_shared<Probe>();
            clients[i] = std::make_shared<HTTPClient>(twoLoops, "qk-test");
            std::shared_ptr<HTTPClientRequest> req = get(server.url("/r"));
            Probe::watch(probes[i], req);
            ASSERT_TRUE(clients[i]->request(req, Probe::finish(probes[i])));
        }
        // Sent, and their answers' receives asked for: the strand may stop.
        ASSERT_TRUE(eventually([&] { return asked.load() == before + 2; }));
        ParkedStrand parked(twoLoops);
        gate->release();
        // One done: its delivery is queued behind the hold. (Not when
        // both sockets ran on the strand's loop after all.)
        findings.exercised = registryDownTo(registry, 1, 20000);
        for (int i = 0; i < 2; ++i) endAndMark(clients[i], how, *probes[i]);
        parked.release();
        drainStrand(twoLoops);
        for (int i = 0; i < 2; ++i) findings.late += probes[i]->late.load();
    });
}

// Two clients due for their 408 in one tick, A walked before B. A's callback
// holds the tick while B is ended; then the tick goes on to B, whose
// made-up answer must not be delivered.
TEST_F(DisconnectTest, MadeUpAnswerTakenBeforeTheEndDoesNotCallBack)
{
    Peer silent("silent");
    httpClock().set(fakeNow);
    std::shared_ptr<HTTPClientManager> registry = HTTPClientManager::clientManager();
    twentyRoundsOfEachEnd("late 408 callbacks", [&](End how, RoundFindings& findings) {
        std::shared_ptr<HTTPClient> first = client();
        std::shared_ptr<HTTPClient> second = client();
        if (first.get() > second.get()) std::swap(first, second);

        std::shared_ptr<Gate> hold = std::make_shared<Gate>();
        TestSupport::OpenOnExit openHold{*hold};
        std::shared_ptr<std::atomic<bool>> holding = std::make_shared<std::atomic<bool>>(false);
        std::shared_ptr<std::atomic<int>> connects = std::make_shared<std::atomic<int>>(0);
        std::shared_ptr<HTTPClientRequest> firstReq = get(silent.url(), 1000);
        firstReq->connectCallback() =
            HTTPClientRequest::ConnectCallback([connects](const std::shared_ptr<HTTPClientRequest>&) { ++*connects; });
        ASSERT_TRUE(first->request(firstReq, HTTPClient::HTTPCallback([hold, holding](
                                                                          const std::shared_ptr<HTTPClient>&,
                                                                          const std::shared_ptr<HTTPClientRequest>&,
                                                                          const std::shared_ptr<HTTPClientResponse>&) {
                                       *holding = true;
                                       hold->wait();
                                   })));

        std::shared_ptr<Probe> probe = std::make_shared<Probe>();
        std::shared_ptr<HTTPClientRequest> secondReq = get(silent.url(), 1000);
        Probe::watch(probe, secondReq);
        ASSERT_TRUE(second->request(secondReq, Probe::finish(probe)));
        ASSERT_TRUE(eventually([&] { return connects->load() == 1 && probe->started.load() == 1; }));

        gNow += 1000;
        std::thread tick([&] { registry->onPoolTimerProc(0); });
        // The service's own tick may have come first: then both have had
        // their 408 before the end, and the round shows nothing.
        bool held = eventually([&] { return holding->load(); });
        EXPECT_TRUE(held);
        findings.exercised = probe->started.load() == 1;
        endAndMark(second, how, *probe);
        hold->release();
        tick.join();
        findings.late = probe->late.load();
        first.reset();
    });
}

// A chunked answer of many small chunks arrives in one piece: the receive
// callback ends the client at its first chunk (at once, no wait for
// itself), and none of the other chunks in hand is delivered.
TEST_F(DisconnectTest, RestOfAChunkedBodyInHandIsNotDeliveredAfterTheCallbackDisconnects)
{
    std::string body = TestSupport::randomBytes(20000, 9);
    TestSupport::HTTPTestServer server([&](const HTTPHeader&, const TestSupport::HTTPTestServer::Exchange&) {
        TestSupport::HTTPTestServer::Answer answer;
        answer.body = body;
        answer.chunkSize = 16;
        return answer;
    });
    int late = 0;
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::shared_ptr<Probe> probe = std::make_shared<Probe>();
        std::shared_ptr<HTTPClient> httpClient = client();
        std::weak_ptr<HTTPClient> weak = httpClient;
        std::shared_ptr<std::atomic<bool>> returned = std::make_shared<std::atomic<bool>>(false);
        std::shared_ptr<HTTPClientRequest> req = get(server.url("/chunks"));
        req->recvCallback() = HTTPClientRequest::RecvCallback(
            [probe, weak, returned](const std::weak_ptr<Socket>&, const std::shared_ptr<HTTPHeader>&, const char*, unsigned int) {
                probe->enter();
                std::shared_ptr<HTTPClient> self = weak.lock();
                if (self && probe->started.load() == 1) {
                    self->disconnect();
                    probe->ended = true;
                    *returned = true;
                }
                probe->leave();
            });
        ASSERT_TRUE(httpClient->request(req, Probe::finish(probe)));
        ASSERT_TRUE(eventually([&] { return returned->load(); }));
        // Whatever the pass had in hand has been offered by the time the
        // engine is gone.
        httpClient.reset();
        ASSERT_TRUE(eventually([&] { return weak.expired(); }));
        drainStrand(worker);
        late += probe->late.load();
    }
    EXPECT_EQ(late, 0) << "chunks delivered after disconnect returned";
}

// The connect callback (on a worker thread) and the 408 (on the tick's
// thread) run at once; each ends the client. Both must return.
TEST_F(DisconnectTest, TwoCallbacksOnTwoThreadsMayEachEndTheClient)
{
    Peer silent("silent");
    httpClock().set(fakeNow);
    std::shared_ptr<HTTPClientManager> registry = HTTPClientManager::clientManager();
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::shared_ptr<HTTPClient> httpClient = client();
        std::weak_ptr<HTTPClient> weak = httpClient;
        struct Both {
            std::atomic<int> inside{0};
            std::atomic<int> returned{0};
            Gate go;
        };
        std::shared_ptr<Both> both = std::make_shared<Both>();
        TestSupport::OpenOnExit openGo{both->go};
        auto endFromInside = [both, weak]() {
            ++both->inside;
            both->go.wait();
            std::shared_ptr<HTTPClient> self = weak.lock();
            if (self) self->disconnect();
            ++both->returned;
        };
        std::shared_ptr<HTTPClientRequest> req = get(silent.url(), 1000);
        req->connectCallback() =
            HTTPClientRequest::ConnectCallback([endFromInside](const std::shared_ptr<HTTPClientRequest>&) { endFromInside(); });
        ASSERT_TRUE(httpClient->request(
            req, HTTPClient::HTTPCallback([endFromInside](const std::shared_ptr<HTTPClient>&, const std::shared_ptr<HTTPClientRequest>&,
                                                          const std::shared_ptr<HTTPClientResponse>&) { endFromInside(); })));
        ASSERT_TRUE(eventually([&] { return both->inside.load() == 1; }));
        gNow += 1000;
        std::thread tick([&] { registry->onPoolTimerProc(0); });
        ASSERT_TRUE(eventually([&] { return both->inside.load() == 2; }));
        both->go.release();
        TestSupport::endsOrFail([&] { return both->returned.load() == 2; },
                                "two callbacks ending their client wait for each other");
        tick.join();
    }
}

// Requests answered at once, each client ended a random moment after its
// request: around the connect, the send, the answer's arrival and its
// delivery. Half the rounds take the body through the receive callback.
TEST_F(DisconnectTest, EndedAtRandomMomentsNoCallbackAfterTheEnd)
{
    TestSupport::HTTPTestServer server([&](const HTTPHeader&, const TestSupport::HTTPTestServer::Exchange&) {
        TestSupport::HTTPTestServer::Answer answer;
        answer.body = "answer";
        return answer;
    });
    server.recordExchanges(false);
    const int rounds = TestSupport::disconnectRounds(2000, 300);
    using RandomEnds = TestSupport::EndsAtRandomMoments<HTTPClient, Probe>;
    RandomEnds ends(1500, 32);
    ends.run(
        rounds,
        [&](int round, RandomEnds::Round& started) {
            started.probe = std::make_shared<Probe>();
            started.object = client();
            std::shared_ptr<HTTPClientRequest> req = get(server.url("/r"));
            Probe::watch(started.probe, req);
            if ((round / 2) % 2 == 1) {
                std::shared_ptr<Probe> probe = started.probe;
                req->recvCallback() = HTTPClientRequest::RecvCallback(
                    [probe](const std::weak_ptr<Socket>&, const std::shared_ptr<HTTPHeader>&, const char*, unsigned int) {
                        probe->visit();
                    });
            }
            ASSERT_TRUE(started.object->request(req, Probe::finish(started.probe)));
        },
        [](const Probe& probe) { return probe.started.load() > 0; });
    ends.releaseEnded();
    drainStrand(worker);
    ends.readRest();
    std::cout << rounds << " rounds, " << ends.late << " late callbacks, " << ends.calledBeforeEnd
              << " rounds with a callback before the end" << std::endl;
    RecordProperty("rounds", rounds);
    RecordProperty("late", ends.late);
    EXPECT_EQ(ends.late, 0);
}

}  // namespace
