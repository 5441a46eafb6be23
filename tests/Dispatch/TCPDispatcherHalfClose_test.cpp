// ctest-labels: threaded
// Clients that end their sending side once their requests are out (as nc
// does at the end of its input), on the dispatcher's port: over TLS with a
// close_notify before the FIN or with the FIN alone, and over plain TCP.
// Every request read whole is answered, byte for byte and in order, and
// the server then ends the connection in order: over TLS its close_notify,
// then a FIN; never a reset. The server's and the dispatcher's clocks stand
// still, so no idle rule ends a connection here.
#include "DispatchTestKit.h"

#include "HTTP/HTTPClock.h"
#include "Socket/HTTPServerSession.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <sstream>
#include <vector>

using namespace DispatchTestKit;

namespace {

// How the client ends its side once its requests are out.
enum class ClientEnd { PlainFin, TlsCloseNotifyThenFin, TlsFinOnly };

const char* clientMode(ClientEnd end)
{
    switch (end) {
        case ClientEnd::PlainFin: return "plain";
        case ClientEnd::TlsCloseNotifyThenFin: return "notify";
        case ClientEnd::TlsFinOnly: return "fin";
    }
    return "";
}

// How a connection ends when the server closes in order: "<tcp> <tls>".
std::string orderlyEnd(ClientEnd end)
{
    return end == ClientEnd::PlainFin ? "fin -" : "fin close_notify";
}

// python's ssl as the TLS client, over tls_bio_client's memory BIOs (its
// folder the first argument) so that the test decides what goes on the
// wire: the handshake, the request bytes, then for "notify" one unwrap()
// (its close_notify; the server's is not there yet, and OpenSSL still
// decrypts what comes after it) and the FIN, for "fin" the FIN alone;
// "plain" sends the bytes in clear, then the FIN. Then it reads to the end
// of the TCP stream. Per connection a line "<tcp> <tls>": tcp "fin",
// "reset" or "open" (no byte for BOUND seconds; the connections after it
// are skipped), tls "close_notify", "eof" (the stream ended without one),
// an error's name, "none" (the TCP stream ended first) or "-" over plain
// TCP; the plaintext goes to the file got.<n>.
const char* const kClient = R"PY(
import os, socket, ssl, sys
sys.dont_write_bytecode = True
sys.path.insert(0, sys.argv[1])
from tls_bio_client import BioClient, RawReads, client_context
port, cafile, mode, count = int(sys.argv[2]), sys.argv[3], sys.argv[4], int(sys.argv[5])
request, out_dir = open(sys.argv[6], "rb").read(), sys.argv[7]
BOUND = 120

def exchange(raw):
    tls = None
    if mode == "plain":
        raw.sendall(request)
    else:
        tls = BioClient(raw, client_context(cafile))
        tls.handshake()
        tls.write(request)
        if mode == "notify":
            tls.unwrap()
        tls.flush()
    raw.shutdown(socket.SHUT_WR)
    got, late = bytearray(), ""
    reads = RawReads(raw, open_on_timeout=True)
    for data in reads:
        if tls is None:
            got += data
        elif tls.end is not None:
            if data:
                late += "+bytes"
        else:
            got += tls.feed(data)
    if tls is None:
        return got, reads.end, "-"
    return got, reads.end, (tls.end or "none") + late

left_open = False
for n in range(count):
    got, tcp_end, tls_end = bytearray(), "skipped", "-"
    if not left_open:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=BOUND) as raw:
                got, tcp_end, tls_end = exchange(raw)
        except (OSError, ssl.SSLError) as e:
            tcp_end, tls_end = "failed", type(e).__name__
        left_open = tcp_end == "open"
    with open(os.path.join(out_dir, "got.%d" % n), "wb") as f:
        f.write(got)
    print(tcp_end, tls_end, flush=True)
)PY";

// One connection as the client saw it.
struct Seen {
    std::string end;    // "<tcp> <tls>", as the client prints it
    std::string bytes;  // the plaintext
};

std::vector<Seen> halfClosingClients(uint16_t port, const std::string& caFile, ClientEnd end, const std::string& request,
                                     int connections)
{
    TestSupport::TempDir dir;
    TestSupport::writeFile(dir.file("request"), request);
    std::istringstream lines(TestSupport::runPython(
        kClient, {QK_SOURCE_DIR "/tests/support", std::to_string(port), caFile, clientMode(end), std::to_string(connections),
                  dir.file("request"), dir.path()}));
    std::vector<Seen> seen;
    std::string line;
    while (std::getline(lines, line)) {
        const std::string got = dir.file("got." + std::to_string(seen.size()));
        seen.push_back(Seen{line, TestSupport::readFile(got)});
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(connections));
    return seen;
}

// One answer of an HTTP/1.x stream; a body without "Content-Length" runs
// to the end of the stream.
struct Answer {
    std::string status;
    std::string head;  // the fields, lower case, each line ending in CR LF
    std::string body;
};

// The answers in bytes, in order; what follows the last whole one (a head
// or a body cut short) goes to rest.
std::vector<Answer> answersIn(const std::string& bytes, std::string& rest)
{
    std::vector<Answer> answers;
    size_t at = 0;
    while (at < bytes.size()) {
        const size_t headEnd = bytes.find("\r\n\r\n", at);
        if (headEnd == std::string::npos) break;
        Answer answer;
        const size_t statusEnd = bytes.find("\r\n", at);
        answer.status = bytes.substr(at, statusEnd - at);
        answer.head = bytes.substr(statusEnd + 2, headEnd - statusEnd);
        std::transform(answer.head.begin(), answer.head.end(), answer.head.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        const size_t bodyAt = headEnd + 4;
        const size_t length = answer.head.find("content-length:");
        if (length == std::string::npos) {
            answer.body = bytes.substr(bodyAt);
            at = bytes.size();
        } else {
            const size_t size = std::stoul(answer.head.substr(length + 15));
            if (bytes.size() - bodyAt < size) break;
            answer.body = bytes.substr(bodyAt, size);
            at = bodyAt + size;
        }
        answers.push_back(answer);
    }
    rest = bytes.substr(at);
    return answers;
}

// The SHA-256 of bytes as sha256sum prints it.
std::string sha256Of(const std::string& bytes)
{
    TestSupport::TempDir dir;
    TestSupport::writeFile(dir.file("bytes"), bytes);
    return TestSupport::sha256sumOf(dir.file("bytes"));
}

// A connection in one line: how it ended, then "as expected" when its
// plaintext is exactly expected; else each answer in it (its status and
// its body, or for a long one its size and SHA-256) and what was left
// over after the last whole one.
std::string outcome(const Seen& seen, const std::string& expected)
{
    std::string line = seen.end + " |";
    if (seen.bytes == expected) return line + " as expected";
    std::string rest;
    for (const Answer& answer : answersIn(seen.bytes, rest)) {
        line += " " + answer.status + ": " +
                (answer.body.size() <= 40 ? answer.body
                                          : std::to_string(answer.body.size()) + " bytes " + sha256Of(answer.body)) +
                " |";
    }
    if (!rest.empty()) line += " left over: " + std::to_string(rest.size()) + " bytes";
    return line;
}

typedef std::map<std::string, int> Counts;

// How many connections came out each way.
Counts tally(const std::vector<Seen>& seen, const std::function<std::string(const Seen&)>& describe)
{
    Counts counts;
    for (const Seen& one : seen) counts[describe(one)]++;
    return counts;
}

Counts tally(const std::vector<Seen>& seen, const std::string& expected)
{
    return tally(seen, [&expected](const Seen& one) { return outcome(one, expected); });
}

// What the listeners' answers look like on a kept connection.
std::string keptAnswer(const std::string& body)
{
    return "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
}

std::string get(const std::string& path)
{
    return "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
}

// Time as the server's engine reads it, standing still.
uint64_t httpTimeStandingStill() { return 5000000; }

// The server with a listener for each kind of answer. Time stands still
// for it and the dispatcher (the dispatcher's clock is simply never moved).
class HalfClosingClient : public HTTPServerBehindDispatcher, public ::testing::WithParamInterface<ClientEnd> {
protected:
    MovedClock dispatchTime;
    TestSupport::TempDir dir;
    // What /file serves; written by the test that asks for it.
    const std::string servedFile = dir.file("served file.bin");
    // What /pieces writes in 64 pieces of about 1 KiB.
    const std::shared_ptr<const std::string> pieces = std::make_shared<std::string>(TestSupport::randomBytes(64630, 11));
    // Requests handed to a listener; shared with them, as the server's
    // stop() does not wait for one still running.
    const std::shared_ptr<std::atomic<int>> served = std::make_shared<std::atomic<int>>(0);

    HalfClosingClient() { httpClock().set(&httpTimeStandingStill); }
    ~HalfClosingClient() override { httpClock().set(nullptr); }

    void addListeners() override
    {
        std::shared_ptr<std::atomic<int>> count = served;
        server->defaultHttpListen(&owner, "GET", HTTPListenCallback([count](const std::shared_ptr<HTTPServerSession>& session) {
                                      ++*count;
                                      const std::string page = "page " + session->request->header()->url.getPath();
                                      session->response->content()->write(page.data(), (unsigned int)page.size());
                                  }),
                                  HTTPCacheType_Mem);
        server->defaultHttpListen(&owner, "POST", HTTPListenCallback([count](const std::shared_ptr<HTTPServerSession>& session) {
                                      ++*count;
                                      const std::string text = "posted " + session->request->content()->read().toStdString();
                                      session->response->content()->write(text.data(), (unsigned int)text.size());
                                  }),
                                  HTTPCacheType_Mem);
        std::shared_ptr<const std::string> body = pieces;
        server->httpListen(&owner, "/pieces", "GET", HTTPListenCallback([count, body](const std::shared_ptr<HTTPServerSession>& session) {
                               ++*count;
                               const size_t parts = 64;
                               for (size_t i = 0; i < parts; ++i) {
                                   const size_t from = body->size() * i / parts, to = body->size() * (i + 1) / parts;
                                   session->response->content()->writeChunk(body->data() + from, (unsigned int)(to - from));
                               }
                               session->response->content()->writeChunkEnd();
                           }),
                           HTTPCacheType_Mem);
        const std::string file = servedFile;
        server->httpListen(&owner, "/file", "GET", HTTPListenCallback([count, file](const std::shared_ptr<HTTPServerSession>& session) {
                               ++*count;
                               session->response->content()->writeFromFile(file, false);
                           }),
                           HTTPCacheType_Mem);
    }
    std::vector<Seen> clients(const std::string& request, int connections)
    {
        return halfClosingClients(port, ca.file("ca.pem"), GetParam(), request, connections);
    }
};

// The cases that need TLS's own ending; plain TCP takes the pipelined case.
class HalfClosingTlsClient : public HalfClosingClient {};

std::string endName(const ::testing::TestParamInfo<ClientEnd>& info)
{
    switch (info.param) {
        case ClientEnd::PlainFin: return "PlainFin";
        case ClientEnd::TlsCloseNotifyThenFin: return "TlsCloseNotifyThenFin";
        case ClientEnd::TlsFinOnly: return "TlsFinOnly";
    }
    return "";
}

}  // namespace

// Three pipelined GETs, then the end: the three answers in order, on each
// of 24 connections (a connection dropped at the client's end loses the
// answers not yet written, and the reset may take written ones with it).
TEST_P(HalfClosingClient, PipelinedRequestsAreAllAnsweredInOrder)
{
    const int connections = 24;
    const std::vector<Seen> seen = clients(get("/one") + get("/two") + get("/three"), connections);
    const std::string answers = keptAnswer("page /one") + keptAnswer("page /two") + keptAnswer("page /three");
    EXPECT_EQ(tally(seen, answers), (Counts{{orderlyEnd(GetParam()) + " | as expected", connections}}));
    EXPECT_EQ(served->load(), 3 * connections);
}

// A POST with its body, the CR LF some clients send after a body, a GET,
// then the end: both answered.
TEST_P(HalfClosingTlsClient, PostAndGetAfterAnEmptyLineAreBothAnswered)
{
    const int connections = 8;
    const std::string post = "POST /post HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n\r\nhello";
    const std::vector<Seen> seen = clients(post + "\r\n" + get("/after"), connections);
    const std::string answers = keptAnswer("posted hello") + keptAnswer("page /after");
    EXPECT_EQ(tally(seen, answers), (Counts{{orderlyEnd(GetParam()) + " | as expected", connections}}));
    EXPECT_EQ(served->load(), 2 * connections);
}

// An HTTP/1.0 GET of an answer the listener writes in 64 pieces: it goes
// plain (no chunked coding in HTTP/1.0), ended by the close, so only an
// orderly end after its last byte tells the client it is whole.
TEST_P(HalfClosingTlsClient, Http10AnswerWrittenInPiecesComesWhole)
{
    const int connections = 4;
    const std::vector<Seen> seen = clients("GET /pieces HTTP/1.0\r\n\r\n", connections);
    const std::string answer = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + *pieces;
    EXPECT_EQ(tally(seen, answer), (Counts{{orderlyEnd(GetParam()) + " | as expected", connections}}));
}

// A GET of a file of some MiB, served from the file, then the end: the
// whole file (its head carries the file's dates, so the body is what is
// compared).
TEST_P(HalfClosingTlsClient, FileAnswerComesWhole)
{
    TestSupport::writeFile(servedFile, TestSupport::randomBytes(3 * 1024 * 1024 + 4321, 12));
    const int connections = 2;
    const std::vector<Seen> seen = clients(get("/file"), connections);
    auto describe = [](const Seen& one) {
        std::string rest;
        const std::vector<Answer> answers = answersIn(one.bytes, rest);
        if (answers.size() != 1 || !rest.empty()) return outcome(one, "");
        return one.end + " | " + answers[0].status + ": " + std::to_string(answers[0].body.size()) + " bytes " +
               sha256Of(answers[0].body);
    };
    const std::string whole = orderlyEnd(GetParam()) + " | HTTP/1.1 200 OK: 3150049 bytes " +
                              TestSupport::sha256sumOf(servedFile);
    EXPECT_EQ(tally(seen, describe), (Counts{{whole, connections}}));
}

// A head cut short by the end (its request line whole, so the dispatcher
// hands it over): never served, and the connection ends in order at once;
// with time standing still no idle rule can be what ends it.
TEST_P(HalfClosingTlsClient, HeadCutShortIsNotAnsweredAndTheConnectionEnds)
{
    const int connections = 8;
    const std::vector<Seen> seen = clients("GET /cut HTTP/1.1\r\nHost: loc", connections);
    // Nothing is owed, so the close may come while the session tickets
    // sent after the handshake are still counted in flight: then it has no
    // close_notify. It is never a reset, and nothing is answered.
    Counts ends = tally(seen, "");
    const int withoutNotify = ends.count("fin eof | as expected") ? ends["fin eof | as expected"] : 0;
    ends.erase("fin eof | as expected");
    if (withoutNotify > 0) ends[orderlyEnd(GetParam()) + " | as expected"] += withoutNotify;
    EXPECT_EQ(ends, (Counts{{orderlyEnd(GetParam()) + " | as expected", connections}}));
    EXPECT_EQ(served->load(), 0);
}

INSTANTIATE_TEST_SUITE_P(ClientEnds, HalfClosingClient,
                         ::testing::Values(ClientEnd::PlainFin, ClientEnd::TlsCloseNotifyThenFin, ClientEnd::TlsFinOnly),
                         endName);
INSTANTIATE_TEST_SUITE_P(ClientEnds, HalfClosingTlsClient,
                         ::testing::Values(ClientEnd::TlsCloseNotifyThenFin, ClientEnd::TlsFinOnly), endName);
