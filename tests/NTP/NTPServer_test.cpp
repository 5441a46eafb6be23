// ctest-labels: threaded
// ctest-timeout: 180
#include "NTP/NTPServer.h"

#include "NTPTestKit.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <regex>
#include <sstream>

using namespace NTPTestKit;

namespace {

class NTPServerTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        server.reset();
        releaseWorker(worker);
    }

    ErrorInfo startOnLoopback(const NTPServer::TimeFunction& function = NTPServer::TimeFunction())
    {
        return server->start(NetAddr("127.0.0.1", port), function);
    }

    // Sends a request and returns the reply, or an empty text when none came.
    std::string ask(RawUdp& client, const NTPPacket& request, int timeoutMs = AnswerWaitMs)
    {
        client.sendTo(port, bytesOf(request));
        std::string reply;
        return client.receive(reply, nullptr, timeoutMs) ? reply : std::string();
    }

    // Runs a command line; its output, failing the test on a non-zero exit.
    static std::string run(const std::string& commandLine)
    {
        int status = -1;
        const std::string output = TestSupport::runCommand(commandLine + " 2>&1", &status);
        EXPECT_EQ(status, 0) << commandLine << "\n" << output;
        return output;
    }

    std::shared_ptr<Public::Network::IOWorker> worker = makeWorker();
    std::unique_ptr<NTPServer> server{new NTPServer(worker)};
    uint16_t port = TestSupport::freeLoopbackPort(true);
};

// Prints the offset and the round-trip delay.
const char* const NtplibQuery =
    "import sys, ntplib\n"
    "r = ntplib.NTPClient().request('127.0.0.1', port=int(sys.argv[1]), version=3, timeout=120)\n"
    "print(repr(r.offset), repr(r.delay))\n";

// The offset a client measured lies within half the round trip of the true
// one; a stop of either process during the exchange lengthens the round
// trip with it.
void expectOffset(const std::string& ntplibOutput, double expected)
{
    std::istringstream fields(ntplibOutput);
    double offset = 0, delay = 0;
    ASSERT_TRUE(bool(fields >> offset >> delay)) << ntplibOutput;
    EXPECT_LE(std::fabs(offset - expected), delay / 2 + AboutAnHour) << ntplibOutput;
}

}  // namespace

TEST_F(NTPServerTest, ReplyBytes)
{
    ASSERT_FALSE(startOnLoopback([]() { return utcTime(0, 500); }));
    RawUdp client;
    const NTPPacket request = NTPPacket::makeRequest(utcTime(1700000000, 321));
    const std::string reply = ask(client, request);
    ASSERT_EQ(reply.size(), 48u);
    const std::string stamp = "83aa7e8080000000";
    EXPECT_EQ(TestSupport::hexOf(reply), "1c0a04ec" "00000000" "00000042" "4c4f434c" + stamp +
                                             TestSupport::hexOf(bytesOf(request).substr(40, 8)) + stamp + stamp);

    // An unsynchronised ntpsec/chrony-style request: leap 3, version 4, stratum 0.
    NTPPacket unsynchronised = request;
    unsynchronised.setHeader(3, 4, 3);
    const NTPPacket answer = packetOf(ask(client, unsynchronised));
    EXPECT_EQ(answer.bytes()[0], 0x24);
    EXPECT_EQ(answer.stratum(), 10);
    EXPECT_EQ(answer.replyFault(), "");
}

TEST_F(NTPServerTest, EmptyTimeFunctionAnswersWithTheSystemClock)
{
    ASSERT_FALSE(startOnLoopback());
    RawUdp client;
    const NTPPacket reply = packetOf(ask(client, NTPPacket::makeRequest(Time::getCurrentTime())));
    EXPECT_NEAR(NTPPacket::decodeTimestamp(reply.transmitTimestamp()), nowSeconds(), 0.5);
}

TEST_F(NTPServerTest, BadDatagramsGetNoAnswerAndServingGoesOn)
{
    ASSERT_FALSE(startOnLoopback());
    RawUdp client;
    const std::string request = bytesOf(NTPPacket::makeRequest(utcTime(1000)));
    const auto withMode = [&](int mode) {
        std::string bytes = request;
        bytes[0] = char((bytes[0] & ~7) | mode);
        return bytes;
    };
    std::vector<std::string> junk = {request.substr(0, 47), request + "x", withMode(0), withMode(2), withMode(4),
                                     withMode(5), withMode(6), withMode(7), std::string(2000, '\x1b')};
    for (uint32_t seed = 0; seed < 200; ++seed) {
        std::string bytes = TestSupport::randomBytes(1 + seed % 300, seed);
        if (bytes.size() == 48) bytes[0] = 4;  // a server reply: never answered
        junk.push_back(bytes);
    }
    for (const std::string& datagram : junk) client.sendTo(port, datagram);

    // Answers are serial, so a reply to any of the junk would come first.
    const NTPPacket valid = NTPPacket::makeRequest(utcTime(2000, 1));
    const NTPPacket reply = packetOf(ask(client, valid));
    EXPECT_EQ(reply.originateTimestamp(), valid.transmitTimestamp());
    std::string more;
    EXPECT_FALSE(client.receive(more, nullptr, 100)) << "nothing else was answered";
}

// Requests from several senders, with junk between them, queue up while the
// first answer waits: more than one read's worth. Each sender gets exactly
// its own replies, in the order it asked.
TEST_F(NTPServerTest, QueuedRequestsEachAnsweredToTheirSenderInOrder)
{
    std::mutex gate;
    std::condition_variable changed;
    bool entered = false, opened = false;
    ASSERT_FALSE(startOnLoopback([&]() {
        std::unique_lock<std::mutex> lock(gate);
        if (!entered) {
            entered = true;
            changed.notify_all();
            changed.wait_for(lock, std::chrono::milliseconds(TestSupport::kHangMs), [&]() { return opened; });
        }
        return utcTime(5000);
    }));
    RawUdp first;
    first.sendTo(port, bytesOf(NTPPacket::makeRequest(utcTime(1000))));
    {
        std::unique_lock<std::mutex> lock(gate);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::milliseconds(TestSupport::kHangMs), [&]() { return entered; }));
    }

    const int Senders = 3, PerSender = 30;
    RawUdp senders[Senders];
    const std::string request = bytesOf(NTPPacket::makeRequest(utcTime(1000)));
    std::string serverMode = request;
    serverMode[0] = char((serverMode[0] & ~7) | 4);
    const std::vector<std::string> junk = {request.substr(0, 47), request + "x", serverMode};
    for (int i = 0; i < PerSender; ++i) {
        for (int s = 0; s < Senders; ++s) {
            senders[s].sendTo(port, bytesOf(NTPPacket::makeRequest(utcTime(2000 + i, s))));
            if (i % 10 == 0) senders[s].sendTo(port, junk[size_t(s)]);
        }
    }
    {
        std::lock_guard<std::mutex> lock(gate);
        opened = true;
    }
    changed.notify_all();

    std::string bytes;
    EXPECT_TRUE(first.receive(bytes));
    for (int s = 0; s < Senders; ++s) {
        for (int i = 0; i < PerSender; ++i) {
            ASSERT_TRUE(senders[s].receive(bytes)) << "sender " << s << " reply " << i;
            const NTPPacket answer = packetOf(bytes);
            EXPECT_EQ(answer.originateTimestamp(), NTPPacket::encodeTimestamp(utcTime(2000 + i, s)))
                << "sender " << s << " reply " << i;
            EXPECT_EQ(NTPPacket::decodeTimestamp(answer.transmitTimestamp()), 5000.0);
        }
        EXPECT_FALSE(senders[s].receive(bytes, nullptr, 100)) << "sender " << s << " got more";
    }
    // The time function uses this body's locals.
    server->stop();
}

// Bursts queued behind a request that is being answered, below, at and
// above the size of one batch: every request gets its reply, in order.
TEST_F(NTPServerTest, EveryRequestOfABurstIsAnsweredInOrder)
{
    for (const int burst : {63, 64, 65, 200}) {
        SCOPED_TRACE(burst);
        struct Hold {
            std::mutex mutex;
            std::condition_variable changed;
            bool entered = false, opened = false;
        };
        const std::shared_ptr<Hold> hold = std::make_shared<Hold>();
        // The first answer waits until the whole burst is queued.
        port = TestSupport::freeLoopbackPort(true);
        ASSERT_FALSE(startOnLoopback([hold]() {
            std::unique_lock<std::mutex> lock(hold->mutex);
            if (!hold->entered) {
                hold->entered = true;
                hold->changed.notify_all();
                hold->changed.wait_for(lock, std::chrono::milliseconds(TestSupport::kHangMs), [&]() { return hold->opened; });
            }
            return utcTime(5000);
        }));
        RawUdp client;
        client.sendTo(port, bytesOf(NTPPacket::makeRequest(utcTime(1000))));
        {
            std::unique_lock<std::mutex> lock(hold->mutex);
            ASSERT_TRUE(hold->changed.wait_for(lock, std::chrono::milliseconds(TestSupport::kHangMs), [&]() { return hold->entered; }));
        }
        for (int i = 0; i < burst; ++i) client.sendTo(port, bytesOf(NTPPacket::makeRequest(utcTime(2000 + i))));
        {
            std::lock_guard<std::mutex> lock(hold->mutex);
            hold->opened = true;
        }
        hold->changed.notify_all();

        std::string bytes;
        ASSERT_TRUE(client.receive(bytes));
        EXPECT_EQ(packetOf(bytes).originateTimestamp(), NTPPacket::encodeTimestamp(utcTime(1000)));
        for (int i = 0; i < burst; ++i) {
            ASSERT_TRUE(client.receive(bytes)) << "reply " << i << " of the burst";
            ASSERT_EQ(packetOf(bytes).originateTimestamp(), NTPPacket::encodeTimestamp(utcTime(2000 + i)))
                << "reply " << i << " of the burst";
        }
        EXPECT_FALSE(client.receive(bytes, nullptr, 100)) << "more replies than requests";
        server->stop();
    }
}

TEST_F(NTPServerTest, BindErrorAndPortsOutOfRange)
{
    RawUdp holder(port);  // no address reuse
    ErrorInfo result = startOnLoopback();
    EXPECT_EQ(result.errorCode(), -1);
    EXPECT_EQ(result.errorMessage(), "Bind Error");

    // Not cut to 16 bits: 70000 would have been 4464.
    for (uint32_t outside : {65536u, 70000u}) {
        result = server->start(outside);
        EXPECT_EQ(result.errorCode(), -1) << outside;
        EXPECT_EQ(result.errorMessage(), "Bind Error");
    }
    RawUdp client;
    client.sendTo(4464, bytesOf(NTPPacket::makeRequest(utcTime(1000))));
    std::string reply;
    EXPECT_FALSE(client.receive(reply, nullptr, 200)) << "something answers on 4464";
}

TEST_F(NTPServerTest, StopAndStartAgain)
{
    EXPECT_EQ(server->stop().errorCode(), 0) << "stop without start";
    RawUdp client;
    const NTPPacket request = NTPPacket::makeRequest(utcTime(1000));

    ASSERT_FALSE(startOnLoopback([]() { return utcTime(5000); }));
    EXPECT_EQ(ask(client, request).size(), 48u);
    EXPECT_EQ(server->stop().errorCode(), 0);
    EXPECT_EQ(ask(client, request, 200), "") << "answered after stop";

    // Started again, and then moved to another port with another clock.
    ASSERT_FALSE(startOnLoopback([]() { return utcTime(6000); }));
    EXPECT_EQ(NTPPacket::decodeTimestamp(packetOf(ask(client, request)).transmitTimestamp()), 6000.0);
    const uint16_t first = port;
    port = TestSupport::freeLoopbackPort(true);
    ASSERT_FALSE(startOnLoopback([]() { return utcTime(7000); }));
    EXPECT_EQ(NTPPacket::decodeTimestamp(packetOf(ask(client, request)).transmitTimestamp()), 7000.0);
    port = first;
    EXPECT_EQ(ask(client, request, 200), "") << "the replaced socket still serves";
}

TEST_F(NTPServerTest, NtplibSeesTheTimeFunction)
{
    ASSERT_FALSE(startOnLoopback([]() { return shiftedNow(3600); }));
    TestSupport::TempDir dir;
    TestSupport::writeFile(dir.file("query.py"), NtplibQuery);
    expectOffset(run(std::string(Python) + " " + dir.file("query.py") + " " + std::to_string(port)), 3600);
}

// faketime moves only the client's wall clock.
TEST_F(NTPServerTest, NtplibAnHourAheadUnderFaketime)
{
    ASSERT_FALSE(startOnLoopback());
    TestSupport::TempDir dir;
    TestSupport::writeFile(dir.file("query.py"), NtplibQuery);
    expectOffset(run("DONT_FAKE_MONOTONIC=1 /usr/bin/faketime -f +1h " + std::string(Python) + " " +
                     dir.file("query.py") + " " + std::to_string(port)),
                 -3600);
}

// chronyd reports only an offset, without its error: samples with a longer
// round trip, as a stop of this process makes, are left out. It gives up
// when too few of its burst of requests get a usable answer, which a stop
// can also bring about; a stop cannot span a whole further burst.
TEST_F(NTPServerTest, ChronydQueryOnlyClientSeesTheTimeFunction)
{
    ASSERT_FALSE(startOnLoopback([]() { return shiftedNow(3600); }));
    TestSupport::TempDir dir;
    TestSupport::writeFile(dir.file("chrony.conf"), "server 127.0.0.1 port " + std::to_string(port) +
                                                        " iburst minpoll -4 maxpoll -4 maxdelay 0.5\ncmdport 0\npidfile " +
                                                        dir.file("chronyd.pid") + "\n");
    std::string output;
    for (int burst = 0; burst < 3; ++burst) {
        int status = -1;
        output = TestSupport::runCommand(
            "timeout 60 /usr/sbin/chronyd -Q -u root -t 40 -f " + dir.file("chrony.conf") + " 2>&1", &status);
        if (output.find("No suitable source") == std::string::npos) {
            EXPECT_EQ(status, 0) << output;
            break;
        }
    }
    std::smatch found;
    ASSERT_TRUE(std::regex_search(output, found, std::regex("System clock wrong by (-?[0-9.]+) seconds")))
        << output;
    EXPECT_NEAR(std::stod(found[1]), 3600, AboutAnHour) << output;
}
