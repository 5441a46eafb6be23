// ctest-labels: threaded
// ctest-timeout: 900
// How the HTTP server behind the dispatcher ends a TLS connection once it
// owes nothing more: after a 20 MiB answer with "Connection: close", and
// after a client's half-close with answers still owed, the answers' last
// byte, then the close_notify, then the FIN, whatever ciphertext is still
// queued when the server closes; python's ssl with ragged ends not
// suppressed and openssl s_client read it as a clean end. The server's
// stop in the middle of an answer stays an abort: no close_notify.
#include "DispatchTestKit.h"
#include "KernelTcpTable.h"

#include "Socket/HTTPServerSession.h"

#include <sstream>
#include <thread>

using namespace DispatchTestKit;

namespace {

const size_t kFileSize = 20u << 20;

// python's ssl as the client, reading slowly through a small receive
// buffer, so that the server's last bytes still wait in its kernel when it
// closes (a steady slow reader: a phone, a throttled download). Arguments:
// tests/support (for tls_bio_client), port, CA file, version, mode, SIG.
// Modes:
//   close      an SSLSocket with suppress_ragged_eofs=False: a GET with
//              "Connection: close", read to the end
//   halfclose  tls_bio_client's memory BIOs over a raw socket: two GETs,
//              the FIN, then read to the end of the TCP stream
//   stop       as close, but after 1 MiB SIG.paused appears and it reads
//              on once SIG.go appears
//   held       memory BIOs (version "plain": the raw socket) and an
//              HTTP/1.0 GET of /held, read to the end of the TCP stream;
//              SIG.paused appears once the answer's first piece is in
// Prints "<tcp end> <tls end> <bytes> <answer>...": tcp "fin", "reset" or
// "-" (not seen); tls "close_notify", "eof" (the stream ended without
// one) or an error's name; each answer whole as "<status code>:<sha256 of
// its body>", then "cut" when bytes follow the last whole one.
const char* const kClient = R"PY(
import hashlib, os, socket, ssl, sys, time
sys.dont_write_bytecode = True
sys.path.insert(0, sys.argv[1])
from tls_bio_client import BioClient, RawReads, client_context, tls_end_of
port, cafile, version, mode, sig = int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5], sys.argv[6]
BOUND = 120
GET = b"GET /big HTTP/1.1\r\nHost: localhost\r\n"

def answers(data):
    out, at = [], 0
    while at < len(data):
        end = data.find(b"\r\n\r\n", at)
        if end < 0:
            break
        head = data[at:end].decode("latin-1").lower().split("\r\n")
        length = [int(l.split(":", 1)[1]) for l in head[1:] if l.startswith("content-length:")]
        if not length or len(data) - end - 4 < length[0]:
            break
        out.append(head[0].split()[1] + ":" + hashlib.sha256(data[end + 4:end + 4 + length[0]]).hexdigest())
        at = end + 4 + length[0]
    if at < len(data):
        out.append("cut")
    return out

ctx = None if version == "plain" else client_context(cafile, version)
raw = socket.socket()
raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
raw.settimeout(BOUND)
raw.connect(("127.0.0.1", port))
got, tcp_end, tls_end = bytearray(), "-", None
if mode in ("close", "stop"):
    tls = ctx.wrap_socket(raw, server_hostname="localhost", suppress_ragged_eofs=False)
    tls.sendall(GET + b"Connection: close\r\n\r\n")
    while tls_end is None:
        if mode == "stop" and len(got) >= 1 << 20 and not os.path.exists(sig + ".paused"):
            open(sig + ".paused", "w").close()
            end = time.time() + BOUND
            while not os.path.exists(sig + ".go") and time.time() < end:
                time.sleep(0.01)
        try:
            data = tls.recv(16384)
            time.sleep(0.001)
        except ssl.SSLError as e:
            tls_end = tls_end_of(e)
        except OSError as e:
            tls_end = type(e).__name__
        else:
            if not data:
                tls_end = "close_notify"
            got += data
elif mode == "held":
    request = b"GET /held HTTP/1.0\r\nHost: localhost\r\n\r\n"
    tls = BioClient(raw, ctx) if ctx else None
    if tls:
        tls.handshake()
        tls.write(request)
        tls.flush()
    else:
        raw.sendall(request)
    reads = RawReads(raw)
    for data in reads:
        got += tls.feed(data) if tls else data
        if b"first piece" in got and not os.path.exists(sig + ".paused"):
            open(sig + ".paused", "w").close()
    tcp_end, tls_end = reads.end, tls.end if tls else None
else:
    tls = BioClient(raw, ctx)
    tls.handshake()
    tls.write(GET + b"\r\n" + GET + b"\r\n")
    tls.flush()
    raw.shutdown(socket.SHUT_WR)
    reads = RawReads(raw, 16384, pace=0.001)
    for data in reads:
        got += tls.feed(data)
    tcp_end, tls_end = reads.end, tls.end
print(tcp_end, tls_end or "none", len(got), " ".join(answers(bytes(got))))
)PY";

// Copies its input to the file argv[1] at a slow, steady pace: s_client
// behind it reads no faster.
const char* const kSlowCopy =
    "import sys, time\n"
    "with open(sys.argv[1], 'wb') as out:\n"
    "    while True:\n"
    "        data = sys.stdin.buffer.read1(16384)\n"
    "        if not data:\n"
    "            break\n"
    "        out.write(data)\n"
    "        time.sleep(0.001)\n";

class TlsCloseBehindDispatcher : public HTTPServerBehindDispatcher {
protected:
    TestSupport::TempDir dir;
    const std::string servedFile = dir.file("served file.bin");

    void addListeners() override
    {
        TestSupport::writeFile(servedFile, TestSupport::randomBytes(kFileSize, 21));
        TestSupport::writeFile(dir.file("client.py"), kClient);
        const std::string file = servedFile;
        server->httpListen(&owner, "/big", "GET", HTTPListenCallback([file](const std::shared_ptr<HTTPServerSession>& session) {
                               session->response->content()->writeFromFile(file, false);
                           }),
                           HTTPCacheType_Mem);
        // A close-delimited answer whose next piece never comes: its
        // session keeps it open until the server stops.
        std::shared_ptr<std::vector<std::shared_ptr<HTTPServerSession>>> heldSessions = held;
        server->httpListen(&owner, "/held", "GET", HTTPListenCallback([heldSessions](const std::shared_ptr<HTTPServerSession>& session) {
                               static const char piece[] = "first piece";
                               session->response->content()->writeChunk(piece, sizeof(piece) - 1);
                               heldSessions->push_back(session);
                           }),
                           HTTPCacheType_Mem);
    }
    std::shared_ptr<std::vector<std::shared_ptr<HTTPServerSession>>> held =
        std::make_shared<std::vector<std::shared_ptr<HTTPServerSession>>>();

    // How a held answer ends when the server stops: the client's line.
    std::string heldAnswerAtStop(const std::string& version)
    {
        std::string seen;
        std::thread client([&]() { seen = python(version, "held"); });
        const bool started = eventually([this]() { return ::access(dir.file("sig.paused").c_str(), F_OK) == 0; }, 120000);
        server->stop();
        client.join();
        EXPECT_TRUE(started) << seen;
        return seen;
    }
    std::string python(const std::string& version, const std::string& mode)
    {
        const std::string command = std::string(TestSupport::systemPython()) + " " + TestSupport::shellQuote(dir.file("client.py")) +
                                    " " + TestSupport::shellQuote(QK_SOURCE_DIR "/tests/support") + " " + std::to_string(port) +
                                    " " + TestSupport::shellQuote(ca.file("ca.pem")) + " " + version + " " + mode + " " +
                                    TestSupport::shellQuote(dir.file("sig"));
        std::string line = TestSupport::runCommand(command);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        return line;
    }
    std::string answer() { return "200:" + TestSupport::sha256sumOf(servedFile); }
    // The client's line without its byte count (heads included there).
    static std::string ends(const std::string& line)
    {
        std::istringstream fields(line);
        std::string tcpEnd, tlsEnd, bytes, rest;
        fields >> tcpEnd >> tlsEnd >> bytes;
        std::getline(fields, rest);
        return tcpEnd + " " + tlsEnd + rest;
    }
};

}  // namespace

// A 20 MiB answer with "Connection: close": all of it, then the
// close_notify, to python's ssl (ragged ends raise SSLEOFError).
TEST_F(TlsCloseBehindDispatcher, AnswerWithConnectionCloseEndsWithCloseNotify)
{
    for (const char* version : {"1.2", "1.3"}) {
        for (int run = 0; run < 3; ++run) {
            EXPECT_EQ(ends(python(version, "close")), "- close_notify " + answer())
                << "TLS " << version << ", run " << run;
        }
    }
}

// The same answer to openssl s_client, which reads no faster than its
// output is taken: no "unexpected eof while reading".
TEST_F(TlsCloseBehindDispatcher, OpenSSLClientSeesTheCloseNotify)
{
    TestSupport::writeFile(dir.file("request"), "GET /big HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    for (const char* version : {"-tls1_2", "-tls1_3"}) {
        for (int run = 0; run < 3; ++run) {
            int status = -1;
            TestSupport::runCommand("timeout 120 openssl s_client -quiet " + std::string(version) + " -connect 127.0.0.1:" +
                                        std::to_string(port) + " -servername localhost -CAfile " +
                                        TestSupport::shellQuote(ca.file("ca.pem")) + " < " +
                                        TestSupport::shellQuote(dir.file("request")) + " 2> " +
                                        TestSupport::shellQuote(dir.file("err")) + " | " + TestSupport::systemPython() +
                                        " -c " + TestSupport::shellQuote(kSlowCopy) + " " +
                                        TestSupport::shellQuote(dir.file("out")),
                                    &status);
            const std::string out = TestSupport::readFile(dir.file("out"));
            const std::string err = TestSupport::readFile(dir.file("err"));
            EXPECT_EQ(err.find("unexpected eof"), std::string::npos) << version << ", run " << run << ": " << err;
            const size_t bodyAt = out.find("\r\n\r\n");
            ASSERT_NE(bodyAt, std::string::npos) << version << ", run " << run;
            TestSupport::writeFile(dir.file("body"), out.substr(bodyAt + 4));
            EXPECT_EQ(TestSupport::sha256sumOf(dir.file("body")), TestSupport::sha256sumOf(servedFile)) << version;
        }
    }
}

// Two GETs, then the client's FIN: both answers are still owed when it
// comes; they arrive whole, then the close_notify, then the FIN.
TEST_F(TlsCloseBehindDispatcher, HalfCloseWithAnswersOwedEndsWithCloseNotifyThenFin)
{
    for (const char* version : {"1.2", "1.3"}) {
        for (int run = 0; run < 2; ++run) {
            EXPECT_EQ(ends(python(version, "halfclose")), "fin close_notify " + answer() + " " + answer())
                << "TLS " << version << ", run " << run;
        }
    }
}

// The server stopped while the answer is on its way: an abort, the answer
// cut, never a close_notify.
TEST_F(TlsCloseBehindDispatcher, ServerStopInTheMiddleOfAnAnswerIsAnAbort)
{
    std::string seen;
    std::thread client([this, &seen]() { seen = python("1.3", "stop"); });
    const bool paused = eventually([this]() { return ::access(dir.file("sig.paused").c_str(), F_OK) == 0; }, 120000);
    // The reader's window shut with the answer's bytes queued: the server's
    // write is held on its way, not between two pieces, when it stops.
    const bool held = eventually([this]() {
        bool probing = false;
        TestSupport::forEachKernelTcpSocket([&](const TestSupport::KernelTcpSocket& row) {
            probing = row.localPort == port && !row.listening && row.probingZeroWindow;
            return probing;
        });
        return probing;
    }, 120000);
    server->stop();
    TestSupport::writeFile(dir.file("sig.go"), "");
    client.join();
    ASSERT_TRUE(paused);
    ASSERT_TRUE(held);
    std::istringstream fields(seen);
    std::string tcpEnd, tlsEnd;
    size_t bytes = 0;
    fields >> tcpEnd >> tlsEnd >> bytes;
    EXPECT_NE(tlsEnd, "close_notify") << seen;
    EXPECT_LT(bytes, kFileSize) << seen;
}

// The server stopped while a session holds its answer open, between two
// pieces with nothing on its way: still an abort, a reset. A FIN, or over
// TLS a close_notify, would tell the client that the close-delimited body
// had ended whole.
void expectAbort(const std::string& seen)
{
    std::istringstream fields(seen);
    std::string tcpEnd, tlsEnd;
    fields >> tcpEnd >> tlsEnd;
    EXPECT_EQ(tcpEnd, "reset") << seen;
    EXPECT_NE(tlsEnd, "close_notify") << seen;
}

TEST_F(TlsCloseBehindDispatcher, ServerStopWithAnAnswerHeldOpenIsAnAbortOverTls)
{
    expectAbort(heldAnswerAtStop("1.3"));
}

TEST_F(TlsCloseBehindDispatcher, ServerStopWithAnAnswerHeldOpenIsAnAbortOverTcp)
{
    expectAbort(heldAnswerAtStop("plain"));
}
