// ctest-labels: threaded
// ctest-timeout: 600
// Clients that end their sending side after their requests (shutdown, as
// nc does at the end of its input) over plain TCP: every request read whole
// is answered whole, in order, and then the connection ends with a FIN, as
// Apache httpd ends it; a request cut short is not served; a client that
// never reads is still dropped by the sweep.
#include "KernelTcpTable.h"
#include "ServerTestKit.h"

#include "../../bench/ApachePeer.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <mutex>
#include <sstream>

using namespace Public::Network;
using ServerTestKit::RawClient;
using ServerTestKit::Server;
using ServerTestKit::SteppedClock;
using TestSupport::RawEnd;
using TestSupport::RawReply;

namespace {

int owner;

const std::string kPipelined = "GET /one.txt HTTP/1.1\r\nHost: x\r\n\r\n"
                               "GET /two.txt HTTP/1.1\r\nHost: x\r\n\r\n"
                               "GET /three.txt HTTP/1.1\r\nHost: x\r\n\r\n";
// Written with writeChunk: to HTTP/1.0 it goes plain, ended by the close.
const std::string kPiecesRequest = "GET /pieces.bin HTTP/1.0\r\nHost: x\r\n\r\n";
const size_t kPiecesSize = 64630;
const size_t kPieceSize = 1010;  // 64 pieces, the last one of 1000 bytes

// The files both servers serve: Apache from its documentRoot, ours through
// listeners that answer from the same folder; a POST gets the file too,
// once its body is noted.
struct BothServers {
    struct Files {
        std::string root;
        std::mutex mutex;
        std::vector<std::string> postedBodies;

        void answer(const std::shared_ptr<HTTPServerSession>& session) const
        {
            const std::string path = root + session->request->header()->url.getPathName();
            const std::shared_ptr<WriteContent> body = session->response->content();
            if (path == root + "/pieces.bin") {
                const std::string bytes = TestSupport::readFile(path);
                for (size_t at = 0; at < bytes.size(); at += kPieceSize)
                    body->writeChunk(bytes.data() + at, (unsigned int)std::min(kPieceSize, bytes.size() - at));
                body->writeChunkEnd();
            } else if (path == root + "/large.bin") {
                body->writeFromFile(path, false);
            } else {
                const std::string bytes = TestSupport::readFile(path);
                body->write(bytes.data(), (unsigned int)bytes.size());
            }
        }
    };

    BenchSupport::ApachePeer apache{BenchSupport::ApachePeer::Options()};
    std::shared_ptr<Files> files = std::make_shared<Files>();
    // Made after what its listeners use: it goes (and waits for them) first.
    Server ours;

    BothServers()
    {
        files->root = apache.documentRoot();
        TestSupport::writeFile(file("/one.txt"), "one\n");
        TestSupport::writeFile(file("/two.txt"), "two\n");
        TestSupport::writeFile(file("/three.txt"), "three\n");
        TestSupport::writeFile(file("/pieces.bin"), TestSupport::randomBytes(kPiecesSize, 7));
        std::shared_ptr<Files> served = files;
        HTTPListenCallback get([served](const std::shared_ptr<HTTPServerSession>& session) { served->answer(session); });
        HTTPListenCallback post([served](const std::shared_ptr<HTTPServerSession>& session) {
            {
                std::lock_guard<std::mutex> guard(served->mutex);
                served->postedBodies.push_back(session->request->content()->read().toStdString());
            }
            served->answer(session);
        });
        ours.server->defaultHttpListen(&owner, "GET", get, HTTPCacheType_Mem);
        ours.server->defaultHttpListen(&owner, "POST", post, HTTPCacheType_Mem);
    }

    std::string file(const std::string& path) const { return files->root + path; }
    std::vector<std::string> postedBodies() const
    {
        std::lock_guard<std::mutex> guard(files->mutex);
        return files->postedBodies;
    }
};

enum class Framing { Length, Chunked, Close };

struct Answer {
    int status = 0;
    std::string head;
    std::string body;
    Framing framing = Framing::Length;
};

// The answers in a byte stream, and the bytes past the last whole one.
struct Answers {
    std::vector<Answer> whole;
    std::string rest;
};

std::string fieldOf(const std::string& head, const std::string& lowerName)
{
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return (char)std::tolower(c); });
    const size_t at = lower.find("\r\n" + lowerName + ":");
    if (at == std::string::npos) return std::string();
    size_t value = at + 3 + lowerName.size();
    while (value < head.size() && head[value] == ' ') ++value;
    return head.substr(value, head.find("\r\n", value) - value);
}

// Appends the chunked body at `at` to body; the offset past its end, or npos
// when it is not all there.
size_t unchunk(const std::string& bytes, size_t at, std::string& body)
{
    while (true) {
        const size_t lineEnd = bytes.find("\r\n", at);
        if (lineEnd == std::string::npos) return std::string::npos;
        const size_t size = std::strtoul(bytes.substr(at, lineEnd - at).c_str(), nullptr, 16);
        at = lineEnd + 2;
        if (size == 0) return bytes.compare(at, 2, "\r\n") == 0 ? at + 2 : std::string::npos;
        if (at + size + 2 > bytes.size()) return std::string::npos;
        body.append(bytes, at, size);
        at += size + 2;
    }
}

Answers answersIn(const std::string& bytes)
{
    Answers answers;
    size_t at = 0;
    while (at < bytes.size()) {
        const size_t headEnd = bytes.find("\r\n\r\n", at);
        if (headEnd == std::string::npos || bytes.compare(at, 7, "HTTP/1.") != 0) break;
        Answer answer;
        answer.head = bytes.substr(at, headEnd + 2 - at);
        answer.status = std::atoi(answer.head.substr(9, 3).c_str());
        size_t end = headEnd + 4;
        const std::string length = fieldOf(answer.head, "content-length");
        if (answer.status / 100 == 1) {
            answer.framing = Framing::Length;
        } else if (!fieldOf(answer.head, "transfer-encoding").empty()) {
            answer.framing = Framing::Chunked;
            end = unchunk(bytes, end, answer.body);
            if (end == std::string::npos) break;
        } else if (!length.empty()) {
            const size_t size = std::strtoull(length.c_str(), nullptr, 10);
            if (end + size > bytes.size()) break;
            answer.body = bytes.substr(end, size);
            end += size;
        } else {
            answer.framing = Framing::Close;
            answer.body = bytes.substr(end);
            end = bytes.size();
        }
        answers.whole.push_back(answer);
        at = end;
    }
    answers.rest = bytes.substr(at);
    return answers;
}

struct Expected {
    int status;
    std::string body;
    Framing framing;
};

const char* endName(RawEnd end) { return end == RawEnd::Fin ? "FIN" : end == RawEnd::Reset ? "a reset" : "nothing (open)"; }

// What is wrong with one connection's answers ("" when nothing): every byte
// belongs to an expected answer, in order, and the connection ended with a
// FIN. statusesOnly: the bodies are the other server's own (error pages).
std::string faultOf(const RawReply& reply, const std::vector<Expected>& expected, bool statusesOnly, bool framing)
{
    std::ostringstream fault;
    if (reply.end != RawEnd::Fin) fault << "ended by " << endName(reply.end) << "; ";
    const Answers got = answersIn(reply.bytes);
    if (!got.rest.empty()) fault << got.rest.size() << " bytes past the last whole answer: " << got.rest.substr(0, 120) << "; ";
    if (got.whole.size() != expected.size()) fault << got.whole.size() << " answers, not " << expected.size() << "; ";
    for (size_t k = 0; k < got.whole.size() && k < expected.size(); ++k) {
        const Answer& answer = got.whole[k];
        if (answer.status != expected[k].status) fault << "answer " << k << " is " << answer.status << "; ";
        if (!statusesOnly && answer.body != expected[k].body) {
            const auto differ = std::mismatch(answer.body.begin(), answer.body.end(), expected[k].body.begin(),
                                              expected[k].body.end());
            fault << "answer " << k << ": body of " << answer.body.size() << " bytes, not " << expected[k].body.size()
                  << ", first different at " << (differ.first - answer.body.begin()) << "; ";
        }
        if (framing && answer.framing != expected[k].framing) fault << "answer " << k << " framed otherwise: " << answer.head << "; ";
    }
    return fault.str();
}

// Runs connections copies of an exchange, each half-closed after it is sent,
// and expects none of them to fault; the count tells how often one did. One
// still open 30 s after its last byte faults too: the servers' own time-outs
// are minutes long.
void expectEveryConnection(uint16_t port, const std::string& who, const std::string& what, int connections,
                           const std::vector<std::string>& parts, const std::vector<Expected>& expected,
                           bool statusesOnly, bool framing, std::vector<RawReply>* replies = nullptr)
{
    const std::vector<RawReply> got = TestSupport::rawReplies(
        port, std::vector<std::vector<std::string>>((size_t)connections, parts), 30.0, true);
    int faulty = 0;
    std::string first;
    for (const RawReply& reply : got) {
        const std::string fault = faultOf(reply, expected, statusesOnly, framing);
        if (!fault.empty() && faulty++ == 0) first = fault;
    }
    EXPECT_EQ(0, faulty) << who << ", " << what << ": " << faulty << " of " << connections
                         << " connections faulty, the first: " << first;
    if (replies) *replies = got;
}

std::string sha256Of(const std::string& bytes)
{
    TestSupport::TempDir dir;
    TestSupport::writeFile(dir.file("bytes"), bytes);
    return TestSupport::sha256sumOf(dir.file("bytes"));
}

uint16_t localPortOf(int fd)
{
    sockaddr_in address{};
    socklen_t size = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
}

}  // namespace

// Whether the last answers leave before the connection ends is a race: the
// exchange runs on many connections.
TEST(HTTPServerHalfClose, PipelinedRequestsAreAllAnsweredThenFin)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    BothServers both;
    const std::vector<Expected> three = {
        {200, "one\n", Framing::Length}, {200, "two\n", Framing::Length}, {200, "three\n", Framing::Length}};
    expectEveryConnection(both.ours.port, "ours", "three pipelined GETs", 100, {kPipelined}, three, false, true);
    expectEveryConnection(both.apache.listenPort(), "Apache", "three pipelined GETs", 100, {kPipelined}, three, false, false);
}

TEST(HTTPServerHalfClose, RequestsReadWholeAreServedAndCutOnesAreNot)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    BothServers both;
    const std::string large = TestSupport::randomBytes(20 * 1024 * 1024, 11);
    TestSupport::writeFile(both.file("/large.bin"), large);
    const std::string pieces = TestSupport::readFile(both.file("/pieces.bin"));
    const int connections = 10;  // of each row but the large file's
    const std::string expect100 = "POST /one.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n";
    struct Row {
        const char* what;
        std::vector<std::string> parts;  // a 100 Continue awaited between two
        int connections;
        std::vector<Expected> ours;
        // Where Apache answers otherwise, why, and its statuses.
        const char* apacheDiffers;
        std::vector<int> apacheStatuses;
        bool sameSha256AsLargeFile = false;
    } rows[] = {
        {"POST with a body, CR LF, GET",
         {"POST /one.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello\r\nGET /two.txt HTTP/1.1\r\nHost: x\r\n\r\n"},
         connections,
         {{200, "one\n", Framing::Length}, {200, "two\n", Framing::Length}},
         nullptr,
         {}},
        // To HTTP/1.0 the pieces go plain, ended by the close (Apache gives
        // the file's length).
        {"HTTP/1.0 GET of an answer in 64 pieces", {kPiecesRequest}, connections, {{200, pieces, Framing::Close}}, nullptr, {}},
        {"GET of a 20 MiB file served from the file",
         {"GET /large.bin HTTP/1.1\r\nHost: x\r\n\r\n"},
         2,
         {{200, large, Framing::Length}},
         nullptr,
         {},
         true},
        {"head without its empty line",
         {"GET /one.txt HTTP/1.1\r\nHost: x\r\n"},
         connections,
         {},
         "Apache answers a request cut short with 400; ours serves nothing and closes",
         {400}},
        {"body shorter than its length",
         {"POST /one.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nhello"},
         connections,
         {},
         "as a head without its empty line",
         {400}},
        {"body sent after 100 Continue",
         {expect100, "hello"},
         connections,
         {{100, "", Framing::Length}, {200, "one\n", Framing::Length}},
         nullptr,
         {}},
    };
    for (const Row& row : rows) {
        std::vector<RawReply> replies;
        expectEveryConnection(both.ours.port, "ours", row.what, row.connections, row.parts, row.ours, false, true, &replies);
        if (row.sameSha256AsLargeFile) {
            const std::string fileSum = TestSupport::sha256sumOf(both.file("/large.bin"));
            for (const RawReply& reply : replies) {
                const Answers got = answersIn(reply.bytes);
                EXPECT_EQ(fileSum, got.whole.size() == 1 ? sha256Of(got.whole[0].body) : "no whole answer") << row.what;
            }
        }
        std::vector<Expected> apache = row.ours;
        if (row.apacheDiffers) {
            apache.clear();
            for (int status : row.apacheStatuses) apache.push_back({status, "", Framing::Length});
        }
        expectEveryConnection(both.apache.listenPort(), "Apache", row.what, row.connections, row.parts, apache,
                              row.apacheDiffers != nullptr, false);
    }
    // The POST listener ran for each request whose body came whole, never
    // for the one cut short.
    EXPECT_EQ(std::vector<std::string>(2 * connections, "hello"), both.postedBodies());
}

// nc and socat as the clients: each shuts its side down at the end of its
// input and exits once the server has closed (Debian's nc with -N; its -q
// shuts down too, but then waits out its delay whatever the server does;
// socat's -t only bounds its wait for the server).
TEST(HTTPServerHalfClose, NcAndSocatGetWholeAnswers)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    BothServers both;
    const std::string pieces = TestSupport::readFile(both.file("/pieces.bin"));
    TestSupport::TempDir dir;
    const std::string port = std::to_string(both.ours.port);
    struct Client {
        const char* name;
        std::string command;  // reads the request on its input
    } clients[] = {
        {"nc", "nc -N 127.0.0.1 " + port},
        {"socat", "socat -t 30 - TCP:127.0.0.1:" + port},
    };
    struct Exchange {
        const char* what;
        std::string request;
        std::vector<Expected> answers;
    } exchanges[] = {
        {"HTTP/1.0 GET of an answer in pieces", kPiecesRequest, {{200, pieces, Framing::Close}}},
        {"three pipelined GETs",
         kPipelined,
         {{200, "one\n", Framing::Length}, {200, "two\n", Framing::Length}, {200, "three\n", Framing::Length}}},
    };
    for (const Client& client : clients) {
        for (const Exchange& exchange : exchanges) {
            TestSupport::writeFile(dir.file("request"), exchange.request);
            for (int run = 0; run < 5; ++run) {
                int status = -1;
                // The time-out only bounds a server that never closes.
                TestSupport::runCommand("timeout 60 " + client.command + " < " + TestSupport::shellQuote(dir.file("request")) +
                                            " > " + TestSupport::shellQuote(dir.file("answer")),
                                        &status);
                EXPECT_EQ(0, status) << client.name << ", " << exchange.what << ", run " << run;
                RawReply reply;
                reply.bytes = TestSupport::readFile(dir.file("answer"));
                // Neither tool tells a reset from a FIN (both exit 0): the
                // bytes show what a reset lost.
                reply.end = RawEnd::Fin;
                EXPECT_EQ("", faultOf(reply, exchange.answers, false, true))
                    << client.name << ", " << exchange.what << ", run " << run;
            }
        }
    }
}

// A client that half-closes and never reads leaves the server an answer it
// cannot send: the server keeps the connection while the answer may still
// go, and its sweep drops it once it has been silent for three minutes.
TEST(HTTPServerHalfClose, ReaderThatNeverReadsIsDroppedBySweep)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    SteppedClock clock;
    // More than the two sockets' buffers hold.
    const std::string large(16 * 1024 * 1024, 'L');
    Server s;
    s.server->defaultHttpListen(&owner, "GET", HTTPListenCallback([&large](const std::shared_ptr<HTTPServerSession>& session) {
                                    if (session->request->header()->url.getPathName() == "/large")
                                        session->response->content()->write(large.data(), (unsigned int)large.size());
                                    else
                                        ServerTestKit::answer(session, "small");
                                }),
                                HTTPCacheType_Mem);
    RawClient reader(s.port);
    ASSERT_TRUE(reader.ok());
    const uint16_t readerPort = localPortOf(reader.descriptor());
    ASSERT_TRUE(reader.send("GET /large HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(reader.halfClose());
    // The server holds the connection, its answer stuck in the buffers.
    EXPECT_TRUE(TestSupport::eventually([&] {
        const TestSupport::KernelTcpSocket server = TestSupport::kernelTcpSocket(s.port, readerPort);
        return server.inode != 0 && server.sendQueue > 0 && TestSupport::kernelTcpSocket(readerPort, s.port).receiveQueue > 0;
    })) << "the server let the connection go before its answer could be sent";
    SteppedClock::letSweepRun(*s.server);
    EXPECT_NE(0u, TestSupport::kernelTcpSocket(s.port, readerPort).inode) << "dropped before the time-out";

    clock.advance(180001);
    EXPECT_TRUE(TestSupport::eventually([&] { return TestSupport::kernelTcpSocket(s.port, readerPort).inode == 0; }))
        << "still held after the time-out";
    const std::string got = reader.receive(TestSupport::kHangMs);
    EXPECT_TRUE(reader.closed());
    EXPECT_EQ("HTTP/1.1 200 OK", ServerTestKit::statusLine(got));
    EXPECT_LT(got.size(), large.size());

    // The server goes on serving.
    const std::vector<RawReply> after =
        TestSupport::rawReplies(s.port, {{"GET /small HTTP/1.1\r\nHost: x\r\n\r\n"}}, 30.0, true);
    EXPECT_EQ("", faultOf(after[0], {{200, "small", Framing::Length}}, false, true));
}
