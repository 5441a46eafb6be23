// ctest-labels: threaded
// ctest-timeout: 900
// Accepting when the process is out of descriptors.
#include "ServerTestKit.h"

#include "DescriptorShortage.h"
#include "LogCapture.h"


#include <chrono>
#include <thread>

using namespace Public::Network;
using ServerTestKit::Server;

namespace {

int owner;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

// Out of descriptors: the failed accept is tried again about every 100 ms,
// not at once in a loop, and the waiting client is served once
// descriptors are free again.
TEST(HTTPServerAccept, FailedAcceptIsRetriedWithoutSpinning)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
#if defined(__SANITIZE_ADDRESS__)
    // The undefined-behaviour checks beside it open a pipe to test each
    // type they have not seen; without descriptors they report errors.
    GTEST_SKIP() << "the sanitizer's type checks need descriptors";
#endif
    Server s;
    s.server->defaultHttpListen(&owner, "GET", HTTPListenCallback([](const std::shared_ptr<HTTPServerSession>& session) {
                                    ServerTestKit::answer(session, "served");
                                }),
                                HTTPCacheType_Mem);
    const std::string request = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    {
        // One exchange first, so the path of a served connection has run
        // before descriptors run out.
        ServerTestKit::RawClient warm(s.port);
        ASSERT_TRUE(warm.send(request));
        ASSERT_TRUE(contains(warm.receive(TestSupport::kHangMs), "served"));
    }
    TestSupport::LogCapture log;
    const std::string failed = "HTTPServer: accepting a connection failed";
    // Room for the client's own descriptor and none for the server's.
    TestSupport::DescriptorShortage shortage(1);
    ASSERT_TRUE(shortage.lowered());
    ServerTestKit::RawClient client(s.port);
    const bool connected = client.ok();
    const auto failuresSoFar = [&] {
        int failures = 0;
        for (const std::string& line : log.flush()) {
            if (contains(line, failed)) ++failures;
        }
        return failures;
    };
    // Two tries, however late they come; then a second more for a spin to show.
    const bool retried = TestSupport::eventually([&] { return failuresSoFar() >= 2; });
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    ASSERT_TRUE(shortage.restore());
    ASSERT_TRUE(connected);
    const int failures = failuresSoFar();
    EXPECT_TRUE(retried);
    EXPECT_GE(failures, 2);
    EXPECT_LE(failures, 20);
    ASSERT_TRUE(client.send(request));
    EXPECT_TRUE(contains(client.receive(TestSupport::kHangMs), "\r\n\r\nserved"));
}
