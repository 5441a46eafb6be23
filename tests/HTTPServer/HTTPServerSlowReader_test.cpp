// ctest-labels: threaded
// ctest-timeout: 1200
// Downloads that take longer than the sweep's limits, on a clock the test
// moves: python's http.client reads each answer a slice at a time, the
// test moving the clock between slices. A reader that keeps taking bytes
// gets every one, whatever the body (a file, one write, chunks), the
// connection (keep-alive, "Connection: close", HTTP/1.0) and the way in
// (the server's own port, TLS on a dispatcher's port); one that stops
// taking them is dropped once the time-out has passed since it last did.
#include "ServerTestKit.h"

#include "DispatcherTlsPort.h"
#include "KernelTcpTable.h"
#include "PacedReader.h"
#include "SlowReaderRoutes.h"
#include "TlsTestCA.h"

using namespace Public::Network;
using ServerTestKit::Server;
using ServerTestKit::SteppedClock;
using TestSupport::PacedReader;

namespace {

int owner;

const size_t kBodyBytes = 16 * 1024 * 1024;
const size_t kSliceBytes = 1024 * 1024;
// /chunks: a small chunk, then chunks each far more than a slice.
const size_t kSmallChunk = 1000;
const size_t kLargeChunk = 15 * 1024 * 1024;
// A slice each step: the whole body takes 320 s of the server's clock,
// past both the idle rule's 120 s and the time-out's 180 s, and far
// more than the sockets' buffers hold is still to come when they pass.
const uint64_t kStepMs = 20000;
const uint64_t kTimeoutMs = 180000;

// The server on its own port and behind a dispatcher's TLS port, serving
// one body three ways: /file from a file, /write in one write, /chunks in
// chunks written with writeChunk.
struct Downloads {
    SteppedClock clock;
    TestSupport::TempDir dir;
    const std::string path = dir.file("served file.bin");
    const std::shared_ptr<const std::string> body =
        std::make_shared<std::string>(TestSupport::randomBytes(kBodyBytes, 58));
    const std::string sha256;
    TestSupport::TlsTestCA& ca = TestSupport::TlsTestCA::instance();
    Server own;
    TestSupport::DispatcherTlsPort tlsPort{own.worker, own.server};

    Downloads() : sha256((TestSupport::writeFile(path, *body), TestSupport::sha256sumOf(path)))
    {
        TestSupport::listenSlowReaderRoutes(*own.server, path, body, kSmallChunk, kLargeChunk);
        EXPECT_EQ(0, tlsPort.start());
    }

    struct Way {
        const char* name;
        bool tls;
    };
    std::unique_ptr<PacedReader> reader(const Way& way, const std::string& request)
    {
        return std::unique_ptr<PacedReader>(
            new PacedReader(serverPort(way), way.tls ? ca.file("ca.pem") : std::string(), request));
    }
    uint16_t serverPort(const Way& way) const { return way.tls ? tlsPort.port() : own.port; }

    std::string whole() const { return "ended " + std::to_string(kBodyBytes) + " eof " + sha256; }
};

const Downloads::Way kWays[] = {{"own port", false}, {"TLS on a dispatcher port", true}};

struct Connection {
    const char* name;
    std::string head;  // the request after its path
};
const Connection kKeepAlive = {"keep-alive", " HTTP/1.1\r\nHost: localhost\r\n\r\n"};

struct NamedReader {
    std::string name;
    std::unique_ptr<PacedReader> reader;
};

// A reader for every way in, body and connection, its answer's head read.
std::vector<NamedReader> startReaders(Downloads& d, const std::vector<Connection>& connections)
{
    std::vector<NamedReader> readers;
    for (const Downloads::Way& way : kWays) {
        for (const char* path : {"/file", "/write", "/chunks"}) {
            for (const Connection& connection : connections) {
                readers.push_back(NamedReader{std::string(way.name) + ", " + path + ", " + connection.name,
                                              d.reader(way, std::string("GET ") + path + connection.head)});
                EXPECT_EQ(200, readers.back().reader->status) << readers.back().name;
            }
        }
    }
    return readers;
}

}  // namespace

TEST(HTTPServerSlowReader, SteadyReaderGetsTheWholeAnswerPastTheTimeOuts)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    Downloads d;
    std::vector<NamedReader> cases = startReaders(d, {kKeepAlive,
                                                      {"Connection: close", " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"},
                                                      {"HTTP/1.0", " HTTP/1.0\r\n\r\n"}});
    // All at once, each a slice a step; 20 s of the server's clock pass
    // between slices.
    for (size_t step = 0; step + 1 < kBodyBytes / kSliceBytes; ++step) {
        for (NamedReader& c : cases) {
            const std::string at = "at " + std::to_string((step + 1) * kSliceBytes);
            EXPECT_EQ(at, c.reader->take(kSliceBytes)) << c.name << ", step " << step;
        }
        d.clock.advance(kStepMs);
        SteppedClock::letSweepRun(*d.own.server);
    }
    for (NamedReader& c : cases) EXPECT_EQ(d.whole(), c.reader->rest()) << c.name;
}

// The reader stops with most of the answer still to come: the server
// holds the connection past the idle rule's limit until the time-out has
// passed since the last byte the reader took, and then drops it.
TEST(HTTPServerSlowReader, StalledReaderIsDroppedOnceTheTimeOutPassesSinceItsLastByte)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    Downloads d;
    struct Stalled {
        Downloads::Way way;
        const char* path;
        std::unique_ptr<PacedReader> reader;
        std::string name() const { return std::string(way.name) + ", " + path; }
    };
    std::vector<Stalled> stalled;
    for (const Downloads::Way& way : kWays) {
        for (const char* path : {"/file", "/write"}) {
            stalled.push_back(Stalled{way, path, d.reader(way, std::string("GET ") + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n")});
            EXPECT_EQ(200, stalled.back().reader->status) << stalled.back().name();
        }
    }
    // 100 s of steady reading, then two slices more at one moment: a write
    // of the server's ends while the clock stands there (each is at most
    // half of what those slices make room for), the last the reader lets
    // end.
    size_t taken = 0;
    for (int step = 0; step < 5; ++step) {
        taken += kSliceBytes;
        for (Stalled& s : stalled) EXPECT_EQ("at " + std::to_string(taken), s.reader->take(kSliceBytes)) << s.name();
        d.clock.advance(kStepMs);
        SteppedClock::letSweepRun(*d.own.server);
    }
    taken += 2 * kSliceBytes;
    for (Stalled& s : stalled) EXPECT_EQ("at " + std::to_string(taken), s.reader->take(2 * kSliceBytes)) << s.name();
    // The server's writes stop: the reader's window is shut, and the
    // server's send queue, which only its writes fill, no longer grows.
    for (Stalled& s : stalled) {
        EXPECT_TRUE(TestSupport::writesStopped(d.serverPort(s.way), s.reader->localPort))
            << s.name() << ": the server's writes never stopped";
    }
    const auto held = [&](const Stalled& s) {
        return TestSupport::kernelTcpSocket(d.serverPort(s.way), s.reader->localPort).inode != 0;
    };
    // Past the idle rule's two minutes, and just short of the time-out.
    for (uint64_t advance : {uint64_t(130000), kTimeoutMs - 130000 - 1000}) {
        d.clock.advance(advance);
        SteppedClock::letSweepRun(*d.own.server);
        for (Stalled& s : stalled) EXPECT_TRUE(held(s)) << s.name() << ": dropped before the time-out";
    }
    d.clock.advance(2000);
    for (Stalled& s : stalled) {
        EXPECT_TRUE(TestSupport::eventually([&] { return !held(s); })) << s.name() << ": still held after the time-out";
        const std::string end = s.reader->rest();
        EXPECT_EQ(0u, end.find("ended ")) << s.name();
        EXPECT_NE(d.whole(), end) << s.name();
    }
}

// A reader far slower than one write of the server's a time-out: each of
// its slices is an eighth of a write, taken a minute of the server's clock
// apart, so no write ends within the time-out. Taking bytes keeps the
// connection all the same.
TEST(HTTPServerSlowReader, ReaderSlowerThanAWriteATimeOutKeepsItsConnection)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    Downloads d;
    const size_t slice = kSliceBytes / 8;
    const uint64_t stepMs = 60000;
    std::vector<NamedReader> cases = startReaders(d, {kKeepAlive});
    // Twelve minutes of the server's clock: four time-outs.
    for (size_t step = 1; step <= 12; ++step) {
        for (NamedReader& c : cases) EXPECT_EQ("at " + std::to_string(step * slice), c.reader->take(slice)) << c.name << ", step " << step;
        d.clock.advance(stepMs);
        SteppedClock::letSweepRun(*d.own.server);
    }
    for (NamedReader& c : cases) EXPECT_EQ(d.whole(), c.reader->rest()) << c.name;
}

// A reader that pauses in an answer the server closes once written
// ("Connection: close"): a pause far shorter than the time-out, in real
// time since the kernel times the end of the close, still gets the whole
// answer and its orderly end (over TLS with close_notify).
TEST(HTTPServerSlowReader, PauseInAClosingAnswerGetsItsEnd)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    // Prints per argument "<kind>:<port>", in order, "<tcp end> <tls end>
    // <body bytes> <sha256 of the body>" (see slow_reader.py and
    // tls_bio_client.py).
    static const char* const kPausing = R"PY(
import hashlib, sys, time
sys.dont_write_bytecode = True
sys.path.insert(0, sys.argv[1])
from slow_reader import connect
from tls_bio_client import RawReads, run_at_once
cafile, pause, cases = sys.argv[2], float(sys.argv[3]), sys.argv[4:]

def client(case):
    kind, port = case.split(":")
    raw, tls = connect(kind, int(port), "/closing", "close", cafile, window=65536, timeout=pause + 120)
    got, paused = bytearray(), False
    reads = RawReads(raw)
    for data in reads:
        got += tls.feed(data) if tls else data
        if not paused and len(got) >= 65536:
            paused = True
            time.sleep(pause)
    raw.close()
    body = bytes(got[got.find(b"\r\n\r\n") + 4:])
    return "%s %s %d %s" % (reads.end, tls.end if tls else "-", len(body), hashlib.sha256(body).hexdigest())

run_at_once(client, cases)
)PY";
    Downloads d;
    // Small enough that the server has written it all, and begun its close,
    // while the reader pauses.
    const std::string closing = d.dir.file("closing.bin");
    TestSupport::writeFile(closing, TestSupport::randomBytes(1536 * 1024, 61));
    d.own.server->httpListen(&owner, "/closing", "GET", HTTPListenCallback([closing](const std::shared_ptr<HTTPServerSession>& session) {
                                 session->response->content()->writeFromFile(closing, false);
                             }),
                             HTTPCacheType_Mem);
    // Longer than the kernel was once told to wait for a closing peer.
    const std::string pauseSeconds = "70";
    std::istringstream lines(TestSupport::runPython(
        kPausing, {QK_SOURCE_DIR "/tests/support", d.ca.file("ca.pem"), pauseSeconds, "plain:" + std::to_string(d.own.port),
                   "tls:" + std::to_string(d.tlsPort.port())}));
    const std::string body = std::to_string(1536 * 1024) + " " + TestSupport::sha256sumOf(closing);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ("fin - " + body, line) << "own port";
    std::getline(lines, line);
    EXPECT_EQ("fin close_notify " + body, line) << "TLS on a dispatcher port";
}

// A reader behind a 16 KiB window stops for good after 500 KB of a 2 MiB
// answer that the server's kernel holds whole: it is reset once the
// time-out has passed since the last byte it took, whoever holds the
// connection then: the closing keeper from the answer's end
// ("Connection: close"), or the idle rule, which hands the keep-alive one
// to the keeper only at its own limit. Both clocks move together.
TEST(HTTPServerSlowReader, StalledReaderIsResetOnceTheTimeOutPassesSinceItsLastByteWhoeverHoldsIt)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    const size_t answerBytes = 2 * 1024 * 1024;
    const size_t takenBytes = 500 * 1000;
    SteppedClock clock;
    clock.forSocketsToo();
    Server own;
    TestSupport::TempDir dir;
    const std::string path = dir.file("served file.bin");
    const std::shared_ptr<const std::string> body = std::make_shared<std::string>(TestSupport::randomBytes(answerBytes, 63));
    TestSupport::writeFile(path, *body);
    TestSupport::listenSlowReaderRoutes(*own.server, path, body, answerBytes, answerBytes);
    TestSupport::DispatcherTlsPort tlsPort(own.worker, own.server);
    ASSERT_EQ(0, tlsPort.start());
    TestSupport::TlsTestCA& ca = TestSupport::TlsTestCA::instance();

    struct Stalled {
        std::string name;
        uint16_t serverPort;
        std::unique_ptr<PacedReader> reader;
        uint64_t resetAfterMs = 0;
    };
    std::vector<Stalled> stalled;
    for (const Downloads::Way& way : kWays) {
        for (const Connection& connection : {kKeepAlive, Connection{"Connection: close", " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"}}) {
            const uint16_t port = way.tls ? tlsPort.port() : own.port;
            stalled.push_back(Stalled{std::string(way.name) + ", " + connection.name, port,
                                      std::unique_ptr<PacedReader>(new PacedReader(port, way.tls ? ca.file("ca.pem") : std::string(),
                                                                                   std::string("GET /write") + connection.head, 16384))});
            EXPECT_EQ(200, stalled.back().reader->status) << stalled.back().name;
            EXPECT_EQ("at " + std::to_string(takenBytes), stalled.back().reader->take(takenBytes)) << stalled.back().name;
        }
    }
    const auto server = [&](const Stalled& s) { return TestSupport::kernelTcpSocket(s.serverPort, s.reader->localPort); };
    // The reader's window shuts and stays shut, the whole answer written.
    for (Stalled& s : stalled) {
        EXPECT_TRUE(TestSupport::writesStopped(s.serverPort, s.reader->localPort)) << s.name << ": the server's writes never stopped";
    }
    // Every byte the reader took was taken at this moment of the clocks.
    const uint64_t lastByteAt = clock.at();
    SteppedClock::letSweepRun(*own.server);
    SteppedClock::letKeeperLook();
    // A step at a time, each seen by the sweep and the keeper; coarse while
    // far from the time-out.
    for (uint64_t after = 30000; after <= 210000; after += after < 150000 ? 30000 : 5000) {
        clock.advance(lastByteAt + after - clock.at());
        SteppedClock::letSweepRun(*own.server);
        SteppedClock::letKeeperLook();
        for (Stalled& s : stalled) {
            if (s.resetAfterMs == 0 && server(s).inode == 0) s.resetAfterMs = after;
        }
    }
    for (Stalled& s : stalled) {
        if (s.resetAfterMs == 0) {
            ADD_FAILURE() << s.name << ": still held 210 s after its last byte";
        } else {
            EXPECT_GE(s.resetAfterMs, 170000u) << s.name << ": let go before the time-out";
            EXPECT_LE(s.resetAfterMs, 200000u) << s.name << ": let go long after the time-out";
        }
        // Cut: the reader never gets the rest.
        const std::string end = s.reader->rest();
        EXPECT_EQ(0u, end.find("ended ")) << s.name << ": " << end;
        EXPECT_EQ(std::string::npos, end.find("ended " + std::to_string(answerBytes) + " ")) << s.name << ": " << end;
    }
}
