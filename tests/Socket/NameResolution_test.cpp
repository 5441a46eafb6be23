// ctest-labels: threaded
// ctest-timeout: 180
#include "Base/Thread.h"
#include "Base/Time.h"
#include "Socket/NetAddrToEndpoint.h"
#include "Socket/SocketSeam.h"

#include "NetNamespace.h"
#include "NameResolutionKit.h"
#include "SocketTestKit.h"

#include <chrono>
#include <thread>

using namespace Public::Network;
using namespace SocketTestKit;
using namespace NameResolutionKit;
using TestSupport::eventually;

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
