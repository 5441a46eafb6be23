// ctest-timeout: 120
// ntpdate (ntpsec's, through ntpdig) asks only port 123: our server listens
// there inside a network namespace of the test's own.
#include "NTP/NTPServer.h"

#include "NetNamespace.h"
#include "NTPTestKit.h"

#include <cmath>
#include <regex>

using namespace NTPTestKit;

TEST(NTPDateTest, NtpdateAcceptsOurServerOnPort123)
{
    RUN_IN_NET_NAMESPACE([]() {
        if (!TestSupport::netSetup("ip link set lo up")) return;
        std::shared_ptr<Public::Network::IOWorker> worker = makeWorker();
        Public::NTP::NTPServer server(worker);
        // The plain port form: every address of the namespace, that is its loopback.
        const Public::Base::ErrorInfo started = server.start(123, []() { return shiftedNow(3600); });
        ASSERT_EQ(started.errorCode(), 0) << started.errorMessage();

        int status = -1;
        // A request time-out longer than a stop of the test process.
        const std::string output =
            TestSupport::runCommand("timeout 300 /usr/sbin/ntpdate -q -t 120 127.0.0.1 2>&1", &status);
        EXPECT_EQ(status, 0) << output;
        // "2026-12-14 19:14:48.668652 (+0000) +3600.000155 +/- 0.000387 127.0.0.1 s10 no-leap": the
        // offset and its error bound, which a stop of the server during the exchange widens.
        std::smatch found;
        ASSERT_TRUE(std::regex_search(output, found, std::regex("\\) ([-+][0-9.]+) \\+/- ([0-9.]+) .* s10 no-leap")))
            << output;
        EXPECT_LE(std::fabs(std::stod(found[1]) - 3600), std::stod(found[2]) + AboutAnHour) << output;
        server.stop();
    });
}
