// ctest-labels: threaded
// ctest-timeout: 180
#include "Base/Thread.h"
#include "Base/Time.h"
#include "Socket/NetAddrToEndpoint.h"
#include "Socket/SocketSeam.h"

#include "NetNamespace.h"
#include "SocketTestKit.h"

#include <chrono>
#include <thread>

using namespace Public::Network;
using namespace SocketTestKit;
using Public::Base::ErrorInfo;
using Public::Base::Thread;
using TestSupport::eventually;
using Endpoint = asio::ip::tcp::endpoint;

namespace {

std::atomic<uint64_t> clockOffset{0};
uint64_t movedClock()
{
    return Public::Base::Time::getCurrentMilliSecond() + clockOffset.load();
}

// One conversion's outcome.
struct Outcome {
    std::atomic<int> calls{0};
    std::atomic<bool> ok{false};
    std::atomic<uint32_t> thread{0};
    std::atomic<uint64_t> at{0};
    std::mutex mutex;
    std::string address;
    unsigned short port = 0;

    TmpNetAddrToEndpointObj<Endpoint>::Callback callback()
    {
        return [this](const ErrorInfo& err, const Endpoint& ep) {
            {
                std::lock_guard<std::mutex> guard(mutex);
                address = ep.address().to_string();
                port = ep.port();
            }
            ok = !err;
            thread = Thread::getCurrentThreadID();
            at = movedClock();
            calls++;
        };
    }
    std::string text()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return address + "#" + std::to_string(port);
    }
};

void conver(const std::shared_ptr<IOWorker>& worker, const std::string& host, int port, Outcome& outcome)
{
    NetAddrToEndpoint::instance()->conver<Endpoint>(worker, nullptr, NetAddr(host, port), outcome.callback(), 10000);
}

}  // namespace

// Literals and "Localhost" in any case answer on the calling thread,
// before conver returns.
TEST(NameResolution, LiteralsAnswerBeforeConverReturns)
{
    std::shared_ptr<IOWorker> worker = makeWorker(2);
    struct Case {
        const char* host;
        const char* expected;
    };
    for (const Case& c : {Case{"LOCALHOST", "127.0.0.1#80"}, Case{"localhost", "127.0.0.1#80"},
                          Case{"10.1.2.3", "10.1.2.3#80"}, Case{"::1", "::1#80"}}) {
        Outcome outcome;
        conver(worker, c.host, 80, outcome);
        EXPECT_EQ(outcome.calls.load(), 1) << c.host;
        EXPECT_TRUE(outcome.ok.load()) << c.host;
        EXPECT_EQ(outcome.thread.load(), Thread::getCurrentThreadID());
        EXPECT_EQ(outcome.text(), c.expected);
    }
    // Synchronous forms.
    Endpoint ep;
    netAddrToEndPoint1(NetAddr(7), ep);
    EXPECT_EQ(ep.address().to_string(), "0.0.0.0");
    EXPECT_EQ(ep.port(), 7);
    netAddrToEndPoint1(NetAddr("fe80::1%1", 7), ep);
    EXPECT_TRUE(ep.address().is_v6());
    EXPECT_EQ(ep.address().to_v6().scope_id(), 1u);
    NetAddr back;
    ASSERT_TRUE(endPointToNetAddr(ep, back));
    EXPECT_EQ(back.getNetType(), INET_IPV6);
    ASSERT_NE(back.getAddrV6(), nullptr);
    EXPECT_EQ(back.getAddrV6()->sin6_scope_id, 1u);
    releaseWorker(worker);
}
