// ctest-labels: threaded
// ctest-timeout: 180
#include "NTP/NTPClient.h"
#include "NTP/NTPServer.h"

#include "LogCapture.h"
#include "NTPTestKit.h"
#include "TimerHold.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <thread>

using namespace NTPTestKit;

namespace {

// What one completion reported.
struct Completion {
    std::mutex mutex;
    int calls = 0;
    ErrorInfo result{Public::Base::Error_Code_Fail};
    Time time;
    uint64_t clockMs = 0;
    double wallAtCall = 0;
    double wallAtStart = nowSeconds();

    NTPClient::UpdateCallback callback()
    {
        return [this](const ErrorInfo& r, const Time& t, uint64_t ms) {
            std::lock_guard<std::mutex> guard(mutex);
            ++calls;
            result = r;
            time = t;
            clockMs = ms;
            wallAtCall = nowSeconds();
        };
    }
    int count()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return calls;
    }
    // Corrected time minus the wall clock when it was reported.
    double offset()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return double(time.makeTime()) + time.millisecond / 1000.0 - wallAtCall;
    }
    // How far the corrected time, less the shift, lies outside the wall
    // clock's span from the callback's making to its call: 0 inside. A
    // stop of the process anywhere in between widens the span with it.
    double outside(double shift)
    {
        std::lock_guard<std::mutex> guard(mutex);
        const double corrected = double(time.makeTime()) + time.millisecond / 1000.0 - shift;
        return corrected < wallAtStart ? wallAtStart - corrected : corrected > wallAtCall ? corrected - wallAtCall : 0;
    }
};

class NTPClientTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        client.reset();
        releaseWorker(worker);
    }

    // Runs update without a callback on another thread while this one plays
    // the server: answer gets the first request and sends what it likes.
    ErrorInfo updateAgainstFake(RawUdp& fake, const std::function<void(const std::string&, const sockaddr_in&)>& answer)
    {
        ErrorInfo result;
        std::thread query([&]() { result = client->update("127.0.0.1", fake.port, AnswerWaitMs); });
        std::string request;
        sockaddr_in from;
        EXPECT_TRUE(fake.receive(request, &from, AnswerWaitMs));
        answer(request, from);
        query.join();
        return result;
    }

    // update against a server that never answers. update waits in real time
    // for the time-out plus a period and a margin; the query's time-out, on
    // the library's clock stepped here, comes first whatever stops the
    // process meanwhile.
    ErrorInfo updateTimingOut(const std::string& server, uint16_t port,
                              const NTPClient::UpdateCallback& callback = NTPClient::UpdateCallback())
    {
        TestSupport::TimerHold hold;
        std::atomic<bool> returned{false};
        ErrorInfo result;
        std::thread query([&]() {
            result = client->update(server, port, AnswerWaitMs, callback);
            returned.store(true);
        });
        TestSupport::eventually([&]() {
            if (returned.load()) return true;
            hold.advance(1000);
            return false;
        }, TestSupport::kHangMs, 20);
        query.join();
        return result;
    }

    ClockSetRecorder clock;
    std::shared_ptr<Public::Network::IOWorker> worker = makeWorker();
    std::unique_ptr<NTPClient> client{new NTPClient(worker)};
};

}  // namespace

// chronyd serves the same system clock, so the true offset is 0. Scheduling
// delays between arrival and reading the clock count as one-way network
// delay, so the best of a few queries is judged, as NTP clients do.
TEST_F(NTPClientTest, AgainstChronyd)
{
    ChronydServer chronyd;
    ASSERT_TRUE(chronyd.answering);
    double best = 1e9;
    for (int i = 0; i < 4; ++i) {
        Completion done;
        const ErrorInfo result = client->update("127.0.0.1", chronyd.port, AnswerWaitMs, done.callback());
        EXPECT_EQ(result.errorCode(), 0) << result.errorMessage();
        EXPECT_EQ(done.count(), 1);
        EXPECT_LT(done.outside(0), 0.5);
        best = std::min(best, std::fabs(done.offset()));
    }
    EXPECT_LT(best, 0.005) << "of four queries, none was near";
    EXPECT_TRUE(clock.sets().empty()) << "a callback was given";
}

TEST_F(NTPClientTest, OurServerAnHourAheadSetsTheClockOnceWithoutCallback)
{
    NTPServer server(worker);
    const uint16_t port = TestSupport::freeLoopbackPort(true);
    ASSERT_FALSE(server.start(Public::Network::NetAddr("127.0.0.1", port), []() { return shiftedNow(3600); }));

    Completion done;
    EXPECT_EQ(client->update("127.0.0.1", port, AnswerWaitMs, done.callback()).errorCode(), 0);
    EXPECT_LT(done.outside(3600), AboutAnHour);
    EXPECT_EQ(done.time.zone, 0);
    EXPECT_TRUE(clock.sets().empty());

    TestSupport::LogCapture log;
    const double before = nowSeconds();
    EXPECT_EQ(client->update("127.0.0.1", port, AnswerWaitMs).errorCode(), 0);
    const double after = nowSeconds();
    ASSERT_EQ(clock.sets().size(), 1u);
    EXPECT_GT(clock.sets()[0] - 3600, before - AboutAnHour);
    EXPECT_LT(clock.sets()[0] - 3600, after + AboutAnHour);
    EXPECT_EQ(clock.commands(), std::vector<std::string>{"hwclock -w"});
    EXPECT_TRUE(log.contains("a step of 3600.") || log.contains("a step of 3599.9")) << "the step is logged";
}

TEST_F(NTPClientTest, ClockSetIsClampedTo2037)
{
    RawUdp fake;
    const ErrorInfo result = updateAgainstFake(fake, [&](const std::string& request, const sockaddr_in& from) {
        NTPPacket reply;
        NTPPacket::makeServerReply(request.data(), request.size(), utcTime(2208988800ULL), reply);  // 2040
        fake.sendTo(from, bytesOf(reply));
    });
    EXPECT_EQ(result.errorCode(), 0);
    ASSERT_EQ(clock.sets().size(), 1u);
    EXPECT_EQ(uint64_t(clock.sets()[0]), Time(2037, 1, 1, 0, 0, 0).makeTime());
}

// Whatever the first datagram is, unless it is a trustworthy reply to one of
// the requests, the query fails with -305 and the clock stays.
TEST_F(NTPClientTest, BadRepliesFailAndLeaveTheClock)
{
    RawUdp otherPort;
    struct Row {
        const char* name;
        std::function<std::string(const std::string&)> datagram;  // from the request
        int sender;                                                 // 0 the server, 1 another port, 2 127.0.0.2
        int code;
    };
    const auto changed = [](std::function<void(NTPPacket&)> change) {
        return [change](const std::string& request) {
            NTPPacket reply = packetOf(validReply(request));
            change(reply);
            return bytesOf(reply);
        };
    };
    const Row rows[] = {
        {"valid", [](const std::string& r) { return validReply(r); }, 0, 0},
        {"47 bytes", [](const std::string& r) { return validReply(r).substr(0, 47); }, 0, -305},
        {"49 bytes", [](const std::string& r) { return validReply(r) + "x"; }, 0, -305},
        {"wrong originate", changed([](NTPPacket& p) { p.setOriginateTimestamp(p.originateTimestamp() + 1); }), 0,
         -305},
        {"another source port", [](const std::string& r) { return validReply(r); }, 1, -305},
        {"another source address", [](const std::string& r) { return validReply(r); }, 2, -305},
        {"mode 3", changed([](NTPPacket& p) { p.setHeader(0, 3, 3); }), 0, -305},
        {"mode 5", changed([](NTPPacket& p) { p.setHeader(0, 3, 5); }), 0, -305},
        {"kiss-of-death RATE",
         changed([](NTPPacket& p) {
             p.setStratum(0);
             p.setReferenceId(0x52415445);
         }),
         0, -305},
        {"leap indicator 3", changed([](NTPPacket& p) { p.setHeader(3, 3, 4); }), 0, -305},
        {"stratum 16", changed([](NTPPacket& p) { p.setStratum(16); }), 0, -305},
        {"version 0", changed([](NTPPacket& p) { p.setHeader(0, 0, 4); }), 0, -305},
        {"zero transmit", changed([](NTPPacket& p) { p.setTransmitTimestamp(0); }), 0, -305},
        {"zero receive", changed([](NTPPacket& p) { p.setReceiveTimestamp(0); }), 0, -305},
        {"48 random bytes", [](const std::string&) { return TestSupport::randomBytes(48, 7); }, 0, -305},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RawUdp fake;
        std::unique_ptr<RawUdp> otherAddress(row.sender == 2 ? new RawUdp(fake.port, "127.0.0.2") : nullptr);
        const size_t setsBefore = clock.sets().size();
        const ErrorInfo result =
            updateAgainstFake(fake, [&](const std::string& request, const sockaddr_in& from) {
                RawUdp& sender = row.sender == 0 ? fake : row.sender == 1 ? otherPort : *otherAddress;
                sender.sendTo(from, row.datagram(request));
            });
        EXPECT_EQ(result.errorCode(), row.code) << result.errorMessage();
        // The codes' own texts; the reason of a refusal goes to the log only.
        EXPECT_EQ(result.errorMessage(), row.code == 0 ? "成功" : "回复错误");
        EXPECT_EQ(clock.sets().size(), setsBefore + (row.code == 0 ? 1 : 0));
    }
}

// The time-out is judged on the library's millisecond clock, held here and
// stepped by the test, so load or a stop of the process cannot move it. The
// failure comes at a timer run (every second) at or after the time-out
// since the last request: the clock value it reports says which.
TEST_F(NTPClientTest, TimeOutsReportMinus201)
{
    const uint64_t PeriodMs = 1000;
    for (const uint64_t timeoutMs : {uint64_t(0), uint64_t(2500)}) {
        SCOPED_TRACE(timeoutMs);
        RawUdp silent;
        Completion done;
        TestSupport::TimerHold hold;
        const uint64_t sentMs = Time::getCurrentMilliSecond();
        client->asyncUpdate("127.0.0.1", silent.port, uint32_t(timeoutMs), done.callback());
        // The first run sees just less than the time-out, the next one at
        // least that much more, unless it was the first to read the clock.
        uint64_t at = sentMs;
        for (const uint64_t step : {timeoutMs - std::min<uint64_t>(timeoutMs, 10), timeoutMs + PeriodMs - 10}) {
            hold.advance(uint32_t(sentMs + step - at));
            at = sentMs + step;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // A run that read the clock before the last step but was rescheduled
        // after it waits one more period.
        if (!TestSupport::eventually([&]() { return done.count() == 1; }, 30000)) hold.advance(uint32_t(PeriodMs));
        ASSERT_TRUE(TestSupport::eventually([&]() { return done.count() == 1; }));
        ASSERT_EQ(done.count(), 1);
        EXPECT_EQ(done.result.errorCode(), -201);
        EXPECT_EQ(done.result.errorMessage(), "网络超时");
        EXPECT_EQ(done.time.makeTime(), Time().makeTime()) << "a default time on failure";
        EXPECT_GE(done.clockMs - sentMs, timeoutMs) << "failed before its time-out";
        EXPECT_LE(done.clockMs - sentMs, timeoutMs + 2 * PeriodMs);
    }

    RawUdp silent;
    Completion done;
    EXPECT_EQ(updateTimingOut("127.0.0.1", silent.port, done.callback()).errorCode(), -201)
        << "not -1: the wait outlasts the time-out";
    EXPECT_EQ(done.count(), 1);
    EXPECT_EQ(done.result.errorCode(), -201);
    EXPECT_EQ(updateTimingOut("127.0.0.1", silent.port).errorCode(), -201) << "without a callback";
    EXPECT_TRUE(clock.sets().empty());
}

// Three requests go out; only the first datagram back is read, and it
// decides even when a valid reply follows it.
TEST_F(NTPClientTest, ThreeRequestsAndTheFirstDatagramDecides)
{
    RawUdp fake;
    std::vector<std::string> requests;
    const double before = nowSeconds();
    const ErrorInfo result = updateAgainstFake(fake, [&](const std::string& first, const sockaddr_in& from) {
        requests.push_back(first);
        std::string more;
        while (requests.size() < 3 && fake.receive(more, nullptr, AnswerWaitMs)) requests.push_back(more);
        fake.sendTo(from, validReply(first) + "x");
        fake.sendTo(from, validReply(first));
    });
    const double after = nowSeconds();
    EXPECT_EQ(result.errorCode(), -305);
    ASSERT_EQ(requests.size(), 3u);
    for (const std::string& request : requests) {
        ASSERT_EQ(request.size(), 48u);
        EXPECT_EQ(TestSupport::hexOf(request.substr(0, 40)), "1b0004fa" + std::string(72, '0'));
        const double sent = NTPPacket::decodeTimestamp(packetOf(request).transmitTimestamp());
        EXPECT_GE(sent, std::floor(before * 1000) / 1000 - 0.001);
        EXPECT_LE(sent, after);
    }
    EXPECT_TRUE(clock.sets().empty());
}

// With the millisecond clock frozen the time-out never comes, so update's
// own wait ends first: -1, and a reply arriving afterwards changes nothing.
TEST_F(NTPClientTest, UpdateWaitEndingFirstClosesTheQuery)
{
    RawUdp fake;
    TestSupport::TimerHold hold;
    std::string request;
    sockaddr_in from;
    const ErrorInfo result = client->update("127.0.0.1", fake.port, 100);
    EXPECT_EQ(result.errorCode(), -1);
    EXPECT_EQ(result.errorMessage(), "失败");
    ASSERT_TRUE(fake.receive(request, &from, 0));
    fake.sendTo(from, validReply(request));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(clock.sets().empty());
}

TEST_F(NTPClientTest, PortOutOfRangeIsAParameterError)
{
    for (uint32_t port : {0u, 65536u, 70000u}) {
        Completion done;
        const ErrorInfo result = client->update("127.0.0.1", port, 100, done.callback());
        EXPECT_EQ(result.errorCode(), Public::Base::Error_Code_Param) << port;
        EXPECT_NE(result.errorMessage().find(std::to_string(port)), std::string::npos);
        EXPECT_EQ(done.count(), 1);
    }
}

// A server name that does not resolve gets no request, and neither does this
// host in its place: the query ends by time-out.
TEST_F(NTPClientTest, UnresolvedServerNameSendsNothing)
{
    RawUdp local;
    Completion done;
    EXPECT_EQ(updateTimingOut("no-such-host.invalid", local.port, done.callback()).errorCode(), -201);
    EXPECT_EQ(done.count(), 1);
    std::string request;
    EXPECT_FALSE(local.receive(request, nullptr, 200)) << "a request reached 127.0.0.1";
}

TEST_F(NTPClientTest, QueriesInARowEachCompleteOnce)
{
    RawUdp silent;
    NTPServer server(worker);
    const uint16_t port = TestSupport::freeLoopbackPort(true);
    ASSERT_FALSE(server.start(Public::Network::NetAddr("127.0.0.1", port)));

    Completion first, second;
    EXPECT_EQ(updateTimingOut("127.0.0.1", silent.port, first.callback()).errorCode(), -201);
    EXPECT_EQ(client->update("127.0.0.1", port, AnswerWaitMs, second.callback()).errorCode(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(first.count(), 1);
    EXPECT_EQ(first.result.errorCode(), -201);
    EXPECT_EQ(second.count(), 1);
    EXPECT_EQ(second.result.errorCode(), 0);
    EXPECT_LT(second.outside(0), 0.5);
}

TEST_F(NTPClientTest, EmptyWorkerNeverCompletes)
{
    NTPClient orphan{std::shared_ptr<Public::Network::IOWorker>()};
    Completion done;
    EXPECT_EQ(orphan.update("127.0.0.1", 123, 0, done.callback()).errorCode(), -1);
    EXPECT_EQ(done.count(), 0);
}
