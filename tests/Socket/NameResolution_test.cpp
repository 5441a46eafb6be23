// ctest-labels: threaded
// ctest-timeout: 180
#include "Base/Thread.h"
#include "Base/Time.h"
#include "Socket/NetAddrToEndpoint.h"
#include "Socket/SocketSeam.h"
#include "Socket/UDP.h"

#include "NetNamespace.h"
#include "NameResolutionKit.h"
#include "SocketTestKit.h"

#include <atomic>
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

// Threads that read one address at once share one socket address: the first
// result stays, so no reader is left holding a record another one freed
// (AddressSanitizer and ThreadSanitizer watch the reads through it).
TEST(NameResolution, ConcurrentReadersOfOneAddressShareItsSocketAddress)
{
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        const NetAddr shared("localhost", 80);
        std::atomic<int> started{0};
        const sockaddr_in* seen[2] = {nullptr, nullptr};
        Endpoint ep;
        auto startTogether = [&]() {
            started++;
            while (started.load() < 2) std::this_thread::yield();
        };
        std::thread first([&]() {
            startTogether();
            seen[0] = shared.getAddrV4();
        });
        std::thread second([&]() {
            startTogether();
            netAddrToEndPoint1(shared, ep);
            seen[1] = shared.getAddrV4();
        });
        first.join();
        second.join();
        ASSERT_NE(seen[0], nullptr);
        EXPECT_EQ(seen[0], seen[1]);
        EXPECT_EQ(seen[0]->sin_addr.s_addr, htonl(INADDR_LOOPBACK));
        EXPECT_EQ(ntohs(seen[0]->sin_port), 80);
        EXPECT_EQ(ep.address().to_string(), "127.0.0.1");
    }
}

// A name that does not resolve never stands for 0.0.0.0, which Linux takes
// for this host (connect, send-to) or for every interface (bind): each
// blocking form fails, and the listener on 127.0.0.1 hears nothing. An
// empty address still means every interface.
TEST(NameResolution, UnresolvedNamesNeverBecomeTheAnyAddress)
{
    const std::string nowhere = "no-such-host.invalid";
    Endpoint ep;
    EXPECT_FALSE(netAddrToEndPoint1(NetAddr(nowhere, 7), ep));
    EXPECT_TRUE(netAddrToEndPoint1(NetAddr(7), ep));
    EXPECT_EQ(ep.address().to_string(), "0.0.0.0");

    std::shared_ptr<IOWorker> worker = makeWorker(2);
    {
        // A TCP listener and a UDP socket on 127.0.0.1, one port.
        const uint16_t port = TestSupport::freeLoopbackPort();
        std::shared_ptr<Socket> listener = TCPServer::create(worker, NetAddr("127.0.0.1", port));
        ASSERT_TRUE(listener);
        std::shared_ptr<Socket> udpListener = UDP::create(worker, INET_IPV4);
        ASSERT_TRUE(udpListener && udpListener->bind(NetAddr("127.0.0.1", port), false));
        const auto heard = [](const std::shared_ptr<Socket>& s) {
            pollfd entry{s->getHandle(), POLLIN, 0};
            return ::poll(&entry, 1, 300) > 0;
        };

        std::shared_ptr<Socket> tcp = TCPClient::create(worker, INET_IPV4);
        EXPECT_FALSE(tcp->connect(NetAddr(nowhere, port), 2000));
        EXPECT_EQ(tcp->getStatus(), NetStatus_notconnected);
        EXPECT_FALSE(heard(listener)) << "connect reached 127.0.0.1";

        std::shared_ptr<Socket> udp = UDP::create(worker, INET_IPV4);
        ASSERT_TRUE(udp);
        EXPECT_EQ(udp->sendto("ntp", 3, NetAddr(nowhere, port), 1000), -1);
        EXPECT_FALSE(heard(udpListener)) << "sendto reached 127.0.0.1";
    }
    {
        // Binding: a name that does not resolve binds nothing, nowhere.
        const uint16_t port = TestSupport::freeLoopbackPort();
        EXPECT_FALSE(TCPServer::create(worker, NetAddr(nowhere, port)));
        std::shared_ptr<Socket> udp = UDP::create(worker, INET_IPV4);
        EXPECT_FALSE(udp->bind(NetAddr(nowhere, port), true));
        std::shared_ptr<Socket> tcp = TCPClient::create(worker, INET_IPV4);
        EXPECT_FALSE(tcp->bind(NetAddr(nowhere, port), true));
        // The port stayed free: the empty address binds it on every interface.
        std::shared_ptr<Socket> any = UDP::create(worker, INET_IPV4);
        EXPECT_TRUE(any->bind(NetAddr(port), false));
        EXPECT_EQ(any->getMyAddr().getIP(), "0.0.0.0");
    }
    releaseWorker(worker);
}
