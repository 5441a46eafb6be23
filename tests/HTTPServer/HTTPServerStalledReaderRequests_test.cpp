// ctest-labels: threaded
// ctest-timeout: 360
// A reader behind a 16 KiB window takes 20 KB of a 2 MiB keep-alive answer
// and then no more, while it may go on sending requests on the connection
// (pipelined behind the answer it does not read). While it owes the server
// bytes only what it takes counts: the server resets the connection once
// the time-out has passed since the reader last took a byte, whatever the
// reader sends meanwhile and whoever holds the connection then (the
// engine, the idle rule, the closing keeper). A reader that catches up
// owes nothing and keeps the idle rules: its requests keep the connection.
// The engine's clock and the socket layer's move together, a step at a
// time; each way in (the server's own port, a dispatcher's port plain and
// over TLS) is read by a python client.
#include "ServerTestKit.h"

#include "DispatcherTlsPort.h"
#include "KernelTcpTable.h"
#include "PacedReader.h"
#include "SlowReaderRoutes.h"
#include "TlsTestCA.h"

#include <algorithm>
#include <cstring>

using namespace Public::Network;
using ServerTestKit::Server;
using ServerTestKit::SteppedClock;
using TestSupport::PacedReader;

namespace {

const size_t kAnswerBytes = 2 * 1024 * 1024;
const size_t kTakenBytes = 20000;
const uint64_t kNever = 0;

struct Way {
    const char* name;
    bool dispatcher;
    bool tls;
};
const Way kWays[] = {
    {"own port", false, false},
    {"dispatcher port, plain", true, false},
    {"dispatcher port, TLS", true, true},
};

struct Scenario {
    const char* name;
    // Moments (ms after the reader's last byte) it sends "GET /small".
    std::vector<uint64_t> requestsAt;
    // When it reads the rest of the answer and then every answer whole
    // (kNever: it takes nothing more).
    uint64_t catchesUpAt;
};
const Scenario kScenarios[] = {
    {"nothing more sent", {}, kNever},
    {"one more request at 100 s", {100000}, kNever},
    {"a request every 60 s", {60000, 120000, 180000, 240000}, kNever},
    {"caught up at 30 s, then a request every 60 s", {60000, 120000, 180000, 240000}, 30000},
};

// The clocks' steps after the last byte, each seen by the sweep and the
// keeper: fine around the time-out, and on to well past where the idle
// rule would end a connection counted from its last request.
const uint64_t kMoments[] = {30000,  60000,  90000,  100000, 120000, 150000, 160000, 170000, 175000,
                             180000, 185000, 190000, 195000, 200000, 210000, 220000, 240000, 260000};

struct Case {
    std::string name;
    const Scenario* scenario;
    uint16_t serverPort;
    std::unique_ptr<PacedReader> reader;
    uint64_t resetAt = 0;  // the step at which the server's socket was gone
};

}  // namespace

TEST(HTTPServerStalledReaderRequests, OnlyTheReadersProgressCountsWhileItOwesBytes)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    SteppedClock clock;
    clock.forSocketsToo();
    Server own;
    TestSupport::TempDir dir;
    const std::string path = dir.file("served file.bin");
    const std::shared_ptr<const std::string> body = std::make_shared<std::string>(TestSupport::randomBytes(kAnswerBytes, 64));
    TestSupport::writeFile(path, *body);
    const std::string whole = "ended " + std::to_string(kAnswerBytes) + " eof " + TestSupport::sha256sumOf(path);
    TestSupport::listenSlowReaderRoutes(*own.server, path, body, kAnswerBytes, kAnswerBytes);
    TestSupport::DispatcherTlsPort dispatcher(own.worker, own.server);
    ASSERT_EQ(0, dispatcher.start());
    const std::string caFile = TestSupport::TlsTestCA::instance().file("ca.pem");
    const std::string smallAnswer = std::to_string(strlen(TestSupport::kSmallAnswer)) + " eof ";

    std::vector<Case> cases;
    for (const Way& way : kWays) {
        for (const Scenario& scenario : kScenarios) {
            const uint16_t port = way.dispatcher ? dispatcher.port() : own.port;
            cases.push_back(Case{std::string(way.name) + ", " + scenario.name, &scenario, port,
                                 std::unique_ptr<PacedReader>(new PacedReader(port, way.tls ? caFile : std::string(),
                                                                              "GET /write HTTP/1.1\r\nHost: localhost\r\n\r\n", 16384))});
            Case& c = cases.back();
            EXPECT_EQ(200, c.reader->status) << c.name;
            EXPECT_EQ("at " + std::to_string(kTakenBytes), c.reader->take(kTakenBytes)) << c.name;
        }
    }
    const auto server = [](const Case& c) { return TestSupport::kernelTcpSocket(c.serverPort, c.reader->localPort); };
    for (Case& c : cases) EXPECT_TRUE(TestSupport::writesStopped(c.serverPort, c.reader->localPort)) << c.name << ": the server's writes never stopped";
    // Every byte the readers took was taken at this moment of the clocks.
    const uint64_t lastByteAt = clock.at();
    SteppedClock::letSweepRun(*own.server);
    SteppedClock::letKeeperLook();

    for (uint64_t at : kMoments) {
        clock.advance(lastByteAt + at - clock.at());
        for (Case& c : cases) {
            const Scenario& s = *c.scenario;
            if (c.resetAt != 0) continue;
            if (s.catchesUpAt == at) {
                EXPECT_EQ(whole, c.reader->rest()) << c.name;
            }
            if (std::find(s.requestsAt.begin(), s.requestsAt.end(), at) == s.requestsAt.end()) continue;
            const std::string sent = c.reader->get("/small");
            if (sent != "sent") {
                EXPECT_EQ(0u, server(c).inode) << c.name << ": " << sent;
                continue;
            }
            if (s.catchesUpAt != kNever) {
                EXPECT_EQ("head 200", c.reader->next()) << c.name << ", at " << at / 1000 << " s";
                EXPECT_EQ(0u, c.reader->rest().find("ended " + smallAnswer)) << c.name << ", at " << at / 1000 << " s";
            } else {
                // Read by the server at this moment of its clock.
                EXPECT_TRUE(TestSupport::eventually([&] { return server(c).receiveQueue == 0; }, 60000))
                    << c.name << ": the server never read the request";
            }
        }
        SteppedClock::letSweepRun(*own.server);
        SteppedClock::letKeeperLook();
        for (Case& c : cases) {
            if (c.resetAt == 0 && server(c).inode == 0) c.resetAt = at;
        }
    }

    for (Case& c : cases) {
        if (c.scenario->catchesUpAt != kNever) {
            EXPECT_EQ(0u, c.resetAt) << c.name << ": let go " << c.resetAt / 1000 << " s after the last byte, owing nothing";
            continue;
        }
        if (c.resetAt == 0) {
            ADD_FAILURE() << c.name << ": still held " << kMoments[sizeof(kMoments) / sizeof(kMoments[0]) - 1] / 1000
                          << " s after the last byte";
            continue;
        }
        EXPECT_GE(c.resetAt, 170000u) << c.name << ": let go before the time-out";
        EXPECT_LE(c.resetAt, 200000u) << c.name << ": let go " << c.resetAt / 1000 << " s after the last byte";
        // Cut: the reader never gets the rest.
        const std::string end = c.reader->rest();
        EXPECT_EQ(0u, end.find("ended ")) << c.name << ": " << end;
        EXPECT_NE(whole, end) << c.name;
    }
}
