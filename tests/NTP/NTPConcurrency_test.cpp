// ctest-labels: threaded
// ctest-timeout: 240
#include "NTP/NTPClient.h"
#include "NTP/NTPServer.h"

#include "NTPTestKit.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

using namespace NTPTestKit;

namespace {

class NTPConcurrencyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(server->start(NetAddr("127.0.0.1", port), []() { return shiftedNow(3600); }));
    }
    void TearDown() override
    {
        server.reset();
        releaseWorker(worker);
    }

    ClockSetRecorder clock;
    std::shared_ptr<Public::Network::IOWorker> worker = makeWorker(4);
    std::unique_ptr<NTPServer> server{new NTPServer(worker)};
    uint16_t port = TestSupport::freeLoopbackPort(true);
};

}  // namespace

// Time-out 0 against a server that answers at once: the reply and the
// time-out race, and exactly one of them completes each query.
TEST_F(NTPConcurrencyTest, ReplyRacingTheTimeOutCompletesOnce)
{
    NTPClient client(worker);
    const int queries = 1000;
    std::vector<std::atomic<int>> calls(queries);
    std::vector<std::atomic<int>> codes(queries);
    int answered = 0, timedOut = 0;
    for (int i = 0; i < queries; ++i) {
        client.asyncUpdate("127.0.0.1", port, 0, [&, i](const ErrorInfo& r, const Time&, uint64_t) {
            codes[i].store(r.errorCode());
            calls[i].fetch_add(1);
        });
        // Waited for here rather than by update, whose wait in real time a
        // stop of the process could end first.
        ASSERT_TRUE(TestSupport::eventually([&]() { return calls[i].load() != 0; })) << "query " << i;
        ASSERT_TRUE(codes[i].load() == 0 || codes[i].load() == -201) << codes[i].load();
        (codes[i].load() == 0 ? answered : timedOut)++;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (int i = 0; i < queries; ++i) ASSERT_EQ(calls[i].load(), 1) << "late completion of query " << i;
    EXPECT_GT(answered, 0);
    EXPECT_TRUE(clock.sets().empty());
    RecordProperty("answered", answered);
    RecordProperty("timedOut", timedOut);
}

// No callback starts once the client's destructor has returned: neither a
// reply racing the destruction nor the time-out.
TEST_F(NTPConcurrencyTest, ClientDestroyedWithAQueryOpen)
{
    std::atomic<bool> destroyed{false};
    std::atomic<int> late{0};
    for (int round = 0; round < 50; ++round) {
        RawUdp fake;
        std::unique_ptr<NTPClient> client(new NTPClient(worker));
        client->asyncUpdate("127.0.0.1", round % 2 ? fake.port : port, 0,
                            [&](const ErrorInfo&, const Time&, uint64_t) {
                                if (destroyed.load()) late.fetch_add(1);
                            });
        client.reset();
        destroyed.store(true);
        if (round % 2) answerNextRequest(fake, 100);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        destroyed.store(false);
    }
    EXPECT_EQ(late.load(), 0);
    EXPECT_TRUE(clock.sets().empty());
}

TEST_F(NTPConcurrencyTest, EightClientsAgainstOneServer)
{
    const int clients = 8, queries = 40;
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&]() {
            NTPClient client(worker);
            for (int q = 0; q < queries; ++q) {
                // The corrected time lies an hour after the span of the query,
                // which a stop of the process widens with it.
                const double before = nowSeconds();
                double corrected = 0, after = 0;
                const ErrorInfo result =
                    client.update("127.0.0.1", port, AnswerWaitMs, [&](const ErrorInfo&, const Time& t, uint64_t) {
                        corrected = double(t.makeTime()) + t.millisecond / 1000.0 - 3600;
                        after = nowSeconds();
                    });
                if (result.errorCode() == 0 && corrected > before - 0.5 && corrected < after + 0.5) good.fetch_add(1);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(good.load(), clients * queries);
}

// stop and start on the same port while a sender keeps requests coming;
// afterwards the server answers as before.
TEST_F(NTPConcurrencyTest, StopAndStartWhileRequestsArrive)
{
    std::atomic<bool> sending{true};
    std::thread sender([&]() {
        RawUdp client;
        const std::string request = bytesOf(NTPPacket::makeRequest(utcTime(1000)));
        for (int i = 0; i < 200000 && sending.load(); ++i) {
            client.sendTo(port, request);
            if (i % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    for (int i = 0; i < 100; ++i) {
        server->stop();
        EXPECT_FALSE(server->start(NetAddr("127.0.0.1", port), []() { return utcTime(5000 + 0); })) << i;
    }
    sending.store(false);
    sender.join();

    RawUdp client;
    const NTPPacket request = NTPPacket::makeRequest(utcTime(2000, 7));
    client.sendTo(port, bytesOf(request));
    std::string reply;
    bool ours = false;
    // Replies to the sender's requests went to its own socket; ours is the first here.
    ASSERT_TRUE(client.receive(reply));
    ours = packetOf(reply).originateTimestamp() == request.transmitTimestamp();
    EXPECT_TRUE(ours);
    EXPECT_EQ(NTPPacket::decodeTimestamp(packetOf(reply).transmitTimestamp()), 5000.0);
}
