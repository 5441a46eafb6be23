// ctest-labels: threaded
// ctest-timeout: 240
// A handler copying a large answer into its body from memory holds up only
// the connections of its own loop. While the copy is held in progress, the
// sweep still finishes its passes and ends an idle connection, and new
// connections are accepted and served by the other loops; once the copy goes
// on, the answer arrives whole.
#include "ServerTestKit.h"

#include "HeldAllocation.h"
#include "XorshiftBytes.h"


#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace Public::Network;
using ServerTestKit::RawClient;
using ServerTestKit::Server;
using ServerTestKit::SteppedClock;

namespace {

int owner;

const unsigned int LargeBytes = 8u << 20;

// How the handler gives its large buffer: each way posts the head (and
// some bytes) first, so the send pump pops the body while the large piece
// is being copied.
enum class Way { WriteAfterLength, OneChunk };

const char* nameOf(Way way) { return way == Way::WriteAfterLength ? "write under a Content-Length" : "writeChunk"; }

// The threads that ran the small answers' handlers, in order.
struct Threads {
    std::mutex mutex;
    std::vector<std::thread::id> ids;
    void add()
    {
        std::lock_guard<std::mutex> guard(mutex);
        ids.push_back(std::this_thread::get_id());
    }
    std::thread::id last()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return ids.empty() ? std::thread::id() : ids.back();
    }
};

// Waits until a sweep pass of server has run wholly after the call; false
// when none did within a bound only a hang reaches.
bool sweepRuns(const HTTPServer& server)
{
    const uint64_t from = HTTPServerSeam::sweepPasses(server);
    return TestSupport::eventually([&] { return HTTPServerSeam::sweepPasses(server) >= from + 2; }, 60000);
}

// Whether client has received text, taking what has come without waiting.
bool receivedNow(RawClient& client, std::string& got, const std::string& text)
{
    char buffer[4096];
    while (true) {
        const ssize_t n = ::recv(client.descriptor(), buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n <= 0) break;
        got.append(buffer, (size_t)n);
    }
    return got.find(text) != std::string::npos;
}

void serveWhileCopying(Way way)
{
    SCOPED_TRACE(nameOf(way));    // Steps the engine's and the sweep's idle rules.
    SteppedClock clock;
    // Three loops for connections (the listener runs on one of its own): the
    // idle connection's, the copying one's and one more.
    Server s("", 3);
    const std::string large = TestSupport::xorshiftBytes(LargeBytes, (unsigned)way + 1);
    Threads smallThreads;
    s.server->httpListen(&owner, "/small", "GET", HTTPListenCallback([&](const std::shared_ptr<HTTPServerSession>& session) {
                             smallThreads.add();
                             ServerTestKit::answer(session, "small answer");
                         }),
                         HTTPCacheType_Mem);
    s.server->httpListen(&owner, "/large", "GET", HTTPListenCallback([&, way](const std::shared_ptr<HTTPServerSession>& session) {
                             std::shared_ptr<WriteContent> body = session->response->content();
                             if (way == Way::WriteAfterLength) {
                                 session->response->header()->push("Content-Length", std::to_string(LargeBytes + 1));
                                 body->write("<", 1);
                                 body->write(large.data(), LargeBytes);
                             } else {
                                 body->writeChunk(large.data(), LargeBytes);
                                 body->writeChunkEnd();
                             }
                         }),
                         HTTPCacheType_Mem);

    // A connection that answered once and is idle since.
    RawClient idle(s.port);
    ASSERT_TRUE(idle.send("GET /small HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_NE(std::string::npos, idle.receiveUntil("small answer", 60000).find("small answer"));
    const std::thread::id idleThread = smallThreads.last();

    TestSupport::TempDir dir;
    const std::string received = dir.file("large answer");
    TestSupport::HeldAllocation held(LargeBytes);
    std::string curlOut;
    int curlStatus = -1;
    std::thread reader([&] {
        curlOut = TestSupport::runCommand("curl -sS --max-time 300 -o " + TestSupport::shellQuote(received) + " " +
                                              s.url("/large") + " 2>&1",
                                          &curlStatus);
    });
    // Whatever fails below, the copy goes on before the reader is waited for.
    struct ReleaseAndJoin {
        TestSupport::HeldAllocation& held;
        std::thread& reader;
        ~ReleaseAndJoin()
        {
            held.release();
            if (reader.joinable()) reader.join();
        }
    } releaseAndJoin{held, reader};

    ASSERT_TRUE(held.waitUntilHeld()) << "the large answer was never copied";
    const std::thread::id copyingThread = held.holder();
    // New sockets take the loops in turn, one a connection.
    ASSERT_NE(idleThread, copyingThread) << "the idle connection is on the copying loop";

    // (i) The sweep goes over every connection, the copying one too; its
    // first pass sees the idle connection idle, a pass after two minutes
    // ends it.
    ASSERT_TRUE(sweepRuns(*s.server)) << "the sweep has finished no pass while a handler copies its answer: it waits "
                                         "for another connection's body";
    clock.advance(121000);
    ASSERT_TRUE(sweepRuns(*s.server));
    idle.receive(60000);
    EXPECT_TRUE(idle.closed()) << "the idle connection was not ended while a handler copies its answer";

    // (ii) New connections are accepted; all but the one on the copying loop
    // are served meanwhile.
    const int loops = 3;
    std::vector<std::unique_ptr<RawClient>> probes;
    std::vector<std::string> got(loops);
    for (int i = 0; i < loops; ++i) {
        probes.emplace_back(new RawClient(s.port));
        ASSERT_TRUE(probes.back()->send("GET /small HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")) << i;
    }
    const auto answered = [&] {
        int count = 0;
        for (int i = 0; i < loops; ++i) count += receivedNow(*probes[i], got[i], "small answer") ? 1 : 0;
        return count;
    };
    EXPECT_TRUE(TestSupport::eventually([&] { return answered() >= loops - 1; }, 60000))
        << answered() << " of " << loops << " new connections served while a handler copies its answer";

    // The copy goes on: the answer arrives whole, and the last probe is served.
    held.release();
    reader.join();
    EXPECT_EQ(0, curlStatus) << curlOut;
    EXPECT_TRUE(TestSupport::readFile(received) == (way == Way::WriteAfterLength ? "<" + large : large))
        << "the large answer did not arrive whole";
    EXPECT_TRUE(TestSupport::eventually([&] { return answered() == loops; }, 60000));
}

}  // namespace

class HTTPServerBodyCopy : public ::testing::TestWithParam<Way> {};

TEST_P(HTTPServerBodyCopy, CopyHoldsUpOnlyItsOwnLoop)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    serveWhileCopying(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Ways, HTTPServerBodyCopy, ::testing::Values(Way::WriteAfterLength, Way::OneChunk),
                         [](const ::testing::TestParamInfo<Way>& info) {
                             return std::string(info.param == Way::WriteAfterLength ? "Write" : "WriteChunk");
                         });
