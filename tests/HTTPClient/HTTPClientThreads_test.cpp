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
#include <thread>

using namespace HTTPClientTestKit;

namespace {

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

    for (bool https : {false, true}) {
        const int count = 64;
        std::mutex holdMutex;
        std::vector<std::shared_ptr<HTTPClient>> held;
        std::atomic<int> good{0}, calls{0};
        for (int i = 0; i < count; ++i) {
            std::shared_ptr<HTTPClient> httpClient = client();
            std::string url = https ? nginx.sslURL("/f.bin") : nginx.url("/f.bin");
            bool started = httpClient->request(
                get(url, 30000),
                HTTPClient::HTTPCallback([&](const std::shared_ptr<HTTPClient>& self, const std::shared_ptr<HTTPClientRequest>&,
                                             const std::shared_ptr<HTTPClientResponse>& response) {
                    if (response->header()->statuscode == 200 && bodyOf(response) == data) ++good;
                    std::lock_guard<std::mutex> guard(holdMutex);
                    for (auto it = held.begin(); it != held.end(); ++it) {
                        if (it->get() == self.get()) {
                            held.erase(it);
                            break;
                        }
                    }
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
    std::string blackHoleTls = "https://localhost:" + std::to_string(silent.port) + "/";
    std::atomic<int> calls{0};
    HTTPClient::HTTPCallback count([&](const std::shared_ptr<HTTPClient>&, const std::shared_ptr<HTTPClientRequest>&,
                                       const std::shared_ptr<HTTPClientResponse>&) { ++calls; });
    for (int round = 0; round < 8; ++round) {
        std::vector<std::shared_ptr<HTTPClient>> clients;
        for (const std::string& url : {silent.url("/"), blackHoleTls}) {
            for (int i = 0; i < 4; ++i) {
                std::shared_ptr<HTTPClient> httpClient = client();
                ASSERT_TRUE(httpClient->request(get(url, 30000), count));
                clients.push_back(httpClient);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(round * 40));
        for (size_t i = 0; i < clients.size(); ++i) {
            if (i % 2 == 0) clients[i]->disconnect();
        }
        clients.clear();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(calls.load(), 0);
}

TEST_F(ThreadsTest, MadeUpAnswerRacingALateOneCallsBackOnce)
{
    // Answers come around the time-out; each client must call back once.
    Peer late("late", "1000");
    const int count = 16;
    std::vector<std::unique_ptr<Recorder>> recorders;
    std::vector<std::shared_ptr<HTTPClient>> clients;
    for (int i = 0; i < count; ++i) {
        recorders.emplace_back(new Recorder);
        clients.push_back(client());
        ASSERT_TRUE(clients.back()->request(get(late.url(), 1000 + (i % 4) * 10), recorders.back()->callback()));
    }
    for (auto& recorder : recorders) ASSERT_TRUE(recorder->wait(10000));
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    for (auto& recorder : recorders) {
        EXPECT_EQ(recorder->callCount(), 1);
        int status = recorder->response->header()->statuscode;
        EXPECT_TRUE(status == 200 || status == 408) << status;
    }
}

}  // namespace
