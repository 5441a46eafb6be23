// ctest-labels: threaded
// ctest-timeout: 300
// Many callback requests at once on one worker, clients let go inside their
// own callbacks or while they connect, shake hands or wait, and made-up
// answers racing real ones. Run under ThreadSanitizer too.
#include "HTTPClientTestKit.h"
#include "TlsTestCA.h"

#include "Socket/HTTPClient.h"
#include "Socket/HTTPClientManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

using namespace HTTPClientTestKit;

namespace {

// Replaces the base SetUp to get 8 threads instead of 4, so that callbacks can overlap more. The
// base TearDown still applies and checks that the worker goes away.
class ThreadsTest : public WorkerTest {
protected:
    void SetUp() override { worker = std::make_shared<IOWorker>("httpclient-threads", IOWorker::ThreadNum(8)); }
};

TEST_F(ThreadsTest, SixtyFourRequestsReleasedInsideTheirCallbacks)
{
    TestSupport::TempDir root;
    std::string data = TestSupport::randomBytes(64 * 1024, 5);
    TestSupport::writeFile(root.file("f.bin"), data);
    TestSupport::TlsTestCA& ca = TestSupport::TlsTestCA::instance();
    ca.trust();
    Nginx nginx(root.path(), ca.file("localhost.pem"), ca.file("leaf.key"));

    // With "Connection: close" the server's close races the end of each
    // exchange; a response received whole must still be delivered.
    for (int round = 0; round < 4; ++round) {
        // The two flags cover all four pairs: rounds 0 and 1 are http and https with keep-alive,
        // rounds 2 and 3 are http and https with close.
        const bool https = round % 2 == 1;
        const bool close = round >= 2;
        SCOPED_TRACE(std::string(https ? "https" : "http") + (close ? " close" : " keep-alive"));
        const int count = 64;
        std::mutex holdMutex;
        // Owns the clients while their requests run. Callbacks erase from it on worker threads as
        // the loop is still adding, hence holdMutex.
        std::vector<std::shared_ptr<HTTPClient>> held;
        std::atomic<int> good{0}, calls{0};
        for (int i = 0; i < count; ++i) {
            std::shared_ptr<HTTPClient> httpClient = client();
            std::string url = https ? nginx.sslURL("/f.bin") : nginx.url("/f.bin");
            std::shared_ptr<HTTPClientRequest> req = get(url, 30000);
            if (close) req->header()->push("Connection", "close");
            bool started = httpClient->request(
                req,
                HTTPClient::HTTPCallback([&](const std::shared_ptr<HTTPClient>& self, const std::shared_ptr<HTTPClientRequest>&,
                                             const std::shared_ptr<HTTPClientResponse>& response) {
                    // The body is compared before the lock is taken, so the callbacks can do this
                    // longer work in parallel.
                    if (response->header()->statuscode == 200 && bodyOf(response) == data) ++good;
                    std::lock_guard<std::mutex> guard(holdMutex);
                    for (auto it = held.begin(); it != held.end(); ++it) {
                        if (it->get() == self.get()) {
                            // Drops the test's own reference while the client is still inside its
                            // callback, which is the case under test.
                            held.erase(it);
                            break;
                        }
                    }
                    // Counted after the erase, so once the test sees 64 calls, each callback has
                    // finished with held.
                    ++calls;
                }));
            ASSERT_TRUE(started);
            std::lock_guard<std::mutex> guard(holdMutex);
            held.push_back(httpClient);
        }
        EXPECT_TRUE(TestSupport::eventually([&] { return calls.load() == count; }, 60000));
        EXPECT_EQ(good.load(), count);
        std::lock_guard<std::mutex> guard(holdMutex);
        EXPECT_TRUE(held.empty());
    }
}

TEST_F(ThreadsTest, ClientsLetGoWhileConnectingShakingHandsOrWaiting)
{
    TestSupport::TlsTestCA::instance().trust();
    Peer silent("silent");
    Peer backlog("backlog");
    // The silent peer's port again, but under https: the client opens the handshake and gets no
    // reply.
    std::string blackHoleTls = "https://localhost:" + std::to_string(silent.port) + "/";
    std::atomic<int> calls{0};
    HTTPClient::HTTPCallback count([&](const std::shared_ptr<HTTPClient>&, const std::shared_ptr<HTTPClientRequest>&,
                                       const std::shared_ptr<HTTPClientResponse>&) { ++calls; });
    for (int round = 0; round < 8; ++round) {
        std::vector<std::shared_ptr<HTTPClient>> clients;
        // Waiting for an answer, for a TLS handshake, for a connect.
        for (const std::string& url : {silent.url("/"), blackHoleTls, backlog.url("/")}) {
            for (int i = 0; i < 4; ++i) {
                std::shared_ptr<HTTPClient> httpClient = client();
                ASSERT_TRUE(httpClient->request(get(url, 30000), count));
                clients.push_back(httpClient);
            }
        }
        // Pauses of 0, 40, up to 280 ms let each round cut the clients off at a different stage.
        std::this_thread::sleep_for(std::chrono::milliseconds(round * 40));
        for (size_t i = 0; i < clients.size(); ++i) {
            // Each URL has four clients in a row, so two of them are disconnected explicitly and
            // the other two are merely dropped by clear().
            if (i % 2 == 0) clients[i]->disconnect();
        }
        clients.clear();
    }
    // Leaves time for a stray callback to show up. The requests' own time-out is 30 seconds, so an
    // ordinary time-out answer does not fall within this test.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(calls.load(), 0);
}

TEST_F(ThreadsTest, MadeUpAnswerRacingALateOneCallsBackOnce)
{
    // Answers come around the time-out; each client must call back once.
    Peer late("late", "1000");
    const int count = 16;
    // Recorder holds a mutex and its callback keeps its address, so each one lives on the heap and
    // stays put when the vector grows.
    std::vector<std::unique_ptr<Recorder>> recorders;
    std::vector<std::shared_ptr<HTTPClient>> clients;
    for (int i = 0; i < count; ++i) {
        recorders.emplace_back(new Recorder);
        clients.push_back(client());
        // The time-outs cycle through 1000, 1010, 1020 and 1030 ms, so client 5 gets 1010. This
        // spreads the clients over both sides of the race.
        ASSERT_TRUE(clients.back()->request(get(late.url(), 1000 + (i % 4) * 10), recorders.back()->callback()));
    }
    for (auto& recorder : recorders) ASSERT_TRUE(recorder->wait());
    // wait() returns at the first call, so this pause gives the losing answer time to arrive and
    // be counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    for (auto& recorder : recorders) {
        EXPECT_EQ(recorder->callCount(), 1);
        int status = recorder->response->header()->statuscode;
        // Either side may win: 200 is the peer's answer, 408 the one made up at the time-out.
        EXPECT_TRUE(status == 200 || status == 408) << status;
    }
}

TEST_F(ThreadsTest, RegistryFreedInItsOwnTickByTheLastClientIsRemadeByTheNextRequest)
{
    Peer silent("silent");
    // Each made-up answer lets its own client go and, but for the last,
    // starts the next request from inside the tick; the last client takes
    // the registry with it at the end of its tick.
    struct Chain {
        std::mutex mutex;
        std::vector<std::weak_ptr<HTTPClientManager>> registries;
        std::promise<void> ended;
    };
    std::shared_ptr<Chain> chain = std::make_shared<Chain>();
    // left is the number of requests still to make, this one included, so launch(3) leads to
    // launch(2) and launch(1). The lambda refers to launch itself by reference, so launch must
    // outlive the callbacks.
    std::function<bool(int)> launch = [&, chain](int left) {
        // The extra level of pointer gives the callback a shared slot that it can empty, letting
        // go of the client from inside its own answer.
        std::shared_ptr<std::shared_ptr<HTTPClient>> holder = std::make_shared<std::shared_ptr<HTTPClient>>(client());
        bool started = (*holder)->request(
            get(silent.url(), 300),
            HTTPClient::HTTPCallback([&, chain, holder, left](const std::shared_ptr<HTTPClient>&,
                                                              const std::shared_ptr<HTTPClientRequest>&,
                                                              const std::shared_ptr<HTTPClientResponse>& response) {
                EXPECT_EQ(response->header()->statuscode, 408);
                // Emptied before the next launch, so this chain no longer holds the old client
                // when the next request is made.
                holder->reset();
                if (left > 1) {
                    EXPECT_TRUE(launch(left - 1));
                } else {
                    chain->ended.set_value();
                }
            }));
        std::lock_guard<std::mutex> guard(chain->mutex);
        // Stored as a weak pointer, so recording the registry does not keep it alive.
        chain->registries.push_back(HTTPClientManager::clientManager());
        return started;
    };
    for (int round = 0; round < 2; ++round) {
        // A promise can be fulfilled only once, so the second round needs a new one. That round
        // also starts after the first round's registry has expired.
        chain->ended = std::promise<void>();
        {
            std::lock_guard<std::mutex> guard(chain->mutex);
            chain->registries.clear();
        }
        ASSERT_TRUE(launch(3));
        ASSERT_EQ(chain->ended.get_future().wait_for(std::chrono::milliseconds(TestSupport::kHangMs)), std::future_status::ready);
        std::lock_guard<std::mutex> guard(chain->mutex);
        ASSERT_EQ(chain->registries.size(), 3u);
        EXPECT_TRUE(TestSupport::eventually([&] { return chain->registries[0].expired(); }));
        for (const auto& registry : chain->registries) {
            // Neither pointer ordering before the other means they share one owner. This also
            // works for expired pointers, where lock() would give null for both and prove nothing.
            EXPECT_FALSE(registry.owner_before(chain->registries[0]) || chain->registries[0].owner_before(registry))
                << "requests made inside the tick joined the living registry";
        }
    }
}

}  // namespace
