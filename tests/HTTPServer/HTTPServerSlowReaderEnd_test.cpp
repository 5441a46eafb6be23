// ctest-timeout: 840
// Readers at about 3 KB/s through a 16 KiB window, each of a 2 MiB answer
// (one write, chunks, a file), plain and over TLS, with "Connection: close"
// and with keep-alive, the idle rule closing those while the answer is
// still queued (the engine's clock is moved on; the socket layer's is
// real). The server closes every connection in order long before its
// reader has the answer, and the kernel alone would give up on a reader
// behind so small a window; each must still be receiving well past the
// stall limit, and then get the rest and an orderly end (over TLS the
// close_notify, then the FIN). Real time: it lasts about 210 s.
#include "ServerTestKit.h"

#include "DispatcherTlsPort.h"
#include "SlowReaderRoutes.h"
#include "TlsTestCA.h"

#include <atomic>
#include <thread>

using namespace Public::Network;
using ServerTestKit::Server;
using ServerTestKit::SteppedClock;

namespace {

const size_t kAnswerSize = 2 * 1024 * 1024;
const size_t kChunk = 100 * 1024;
// Past the 180 s a closing reader may take nothing, by more than a pause
// of the server's process could shift it.
const char* const kSlowSeconds = "205";

// Arguments: the folder of slow_reader.py, the CA file, the seconds to read
// slowly, then per reader "<plain|tls>:<port>:<path>:<close|keep>". Prints
// per reader, in order, "<tcp end> <tls end> <seconds> <body bytes> <sha256
// of the body>", seconds the time of the end.
const char* const kReaders = R"PY(
import hashlib, sys, time
sys.dont_write_bytecode = True
sys.path.insert(0, sys.argv[1])
from slow_reader import body_of, connect, read_answer
from tls_bio_client import run_at_once
cafile, slow_for, cases = sys.argv[2], float(sys.argv[3]), sys.argv[4:]
start = time.monotonic()

def reader(case):
    kind, port, path, connection = case.split(":")
    raw, tls = connect(kind, int(port), path, connection, cafile)
    answer, end = read_answer(raw, tls, start + slow_for)
    body = body_of(answer)
    return "%s %s %d %d %s" % (end, tls.end if tls else "-", time.monotonic() - start, len(body),
                               hashlib.sha256(body).hexdigest())

run_at_once(reader, cases)
)PY";

}  // namespace

TEST(HTTPServerSlowReaderEnd, ReaderBehindASmallWindowGetsTheWholeAnswerAndAnOrderlyEnd)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    SteppedClock clock;
    Server own;
    TestSupport::TempDir dir;
    const std::string path = dir.file("served file.bin");
    const std::shared_ptr<const std::string> body = std::make_shared<std::string>(TestSupport::randomBytes(kAnswerSize, 62));
    TestSupport::writeFile(path, *body);
    const std::string sha256 = TestSupport::sha256sumOf(path);
    TestSupport::listenSlowReaderRoutes(*own.server, path, body, kChunk, kChunk);
    TestSupport::DispatcherTlsPort tlsPort(own.worker, own.server);
    ASSERT_EQ(0, tlsPort.start());

    std::vector<std::string> cases;
    for (const std::string kind : {"plain", "tls"}) {
        for (const char* answer : {"/write", "/chunks", "/file"}) {
            for (const char* connection : {"close", "keep"}) {
                cases.push_back(kind + ":" + std::to_string(kind == "tls" ? tlsPort.port() : own.port) + ":" + answer + ":" + connection);
            }
        }
    }
    // The engine's clock runs fast, a sweep seeing each step: the idle rule
    // closes the keep-alive connections within seconds, while readers
    // taking bytes are never cut by the engine's own time-out.
    std::atomic<bool> done{false};
    std::thread stepper([&]() {
        while (!done.load()) {
            clock.advance(10000);
            SteppedClock::letSweepRun(*own.server);
        }
    });
    std::vector<std::string> args = {QK_SOURCE_DIR "/tests/support", TestSupport::TlsTestCA::instance().file("ca.pem"), kSlowSeconds};
    args.insert(args.end(), cases.begin(), cases.end());
    std::istringstream lines(TestSupport::runPython(kReaders, args));
    done.store(true);
    stepper.join();
    const std::string whole = std::to_string(kAnswerSize) + " " + sha256;
    for (const std::string& c : cases) {
        std::string line;
        std::getline(lines, line);
        std::istringstream fields(line);
        std::string tcpEnd, tlsEnd, body, digest;
        int seconds = 0;
        fields >> tcpEnd >> tlsEnd >> seconds >> body >> digest;
        EXPECT_EQ("fin", tcpEnd) << c << ": " << line;
        EXPECT_EQ(c.compare(0, 3, "tls") == 0 ? "close_notify" : "-", tlsEnd) << c << ": " << line;
        EXPECT_EQ(whole, body + " " + digest) << c << ": " << line;
        EXPECT_GE(seconds, 200) << c << ": ended while reading slowly: " << line;
    }
}
