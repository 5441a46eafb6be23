// ctest-timeout: 900
// Hostile and broken requests: answered and closed by the server, never
// reaching a listener; a field value a listener sets cannot split the
// answer.
#include "ServerTestKit.h"

#include "ProcessFigures.h"
#include "../../bench/NginxPeer.h"

#include <atomic>
#include <cstdlib>

using namespace Public::Network;
using ServerTestKit::Server;

namespace {

int owner;

std::string chunked(const std::string& sizeLine)
{
    return "POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + sizeLine + "\r\nabc\r\n0\r\n\r\n";
}

}  // namespace

TEST(HTTPServerBadInput, BrokenRequestsAreAnsweredClosedAndNeverListened)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    Server s;
    std::atomic<int> reached{0};
    HTTPListenCallback count([&](const std::shared_ptr<HTTPServerSession>& session) {
        ++reached;
        ServerTestKit::answer(session, "reached");
    });
    s.server->defaultHttpListen(&owner, "GET", count, HTTPCacheType_Mem);
    s.server->defaultHttpListen(&owner, "POST", count, HTTPCacheType_Mem);

    std::string manyFields = "GET / HTTP/1.1\r\nHost: x\r\n";
    for (int i = 0; i < 101; ++i) manyFields += "X-F" + std::to_string(i) + ": v\r\n";
    std::string bigHead = "GET / HTTP/1.1\r\nHost: x\r\n";
    for (int i = 0; i < 20; ++i) bigHead += "X-B" + std::to_string(i) + ": " + std::string(4000, 'b') + "\r\n";
    struct Case {
        std::string name;
        std::string request;
        std::string status;
    } cases[] = {
        {"long request line", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", "414"},
        {"1 MiB without a line end", std::string(1024 * 1024, 'A'), "414"},
        // Refused at the limit, not once more bytes come: the peer sends
        // no more and waits.
        {"16 KiB of a request line", "GET /" + std::string(16 * 1024, 'a'), "414"},
        {"16 KiB of a field line", "GET / HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(16 * 1024, 'l'), "431"},
        {"long field line", "GET / HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(9000, 'l') + "\r\n\r\n", "431"},
        {"too many fields", manyFields + "\r\n", "431"},
        {"head too large", bigHead + "\r\n", "431"},
        {"length with letters", "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 12abc\r\n\r\n0123456789ab", "400"},
        {"two lengths", "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", "400"},
        {"length beside chunked", "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "400"},
        {"chunk size 80000000", chunked("80000000"), "400"},
        {"chunk size ffffffff", chunked("ffffffff"), "400"},
        {"chunk size ffffffffff", chunked("ffffffffff"), "400"},
        {"chunk size -1", chunked("-1"), "400"},
        {"chunk size zz", chunked("zz"), "400"},
        // A body past the largest one held is refused at its head, while
        // the peer, its side still open, would go on sending.
        {"length of 10 GiB, the body coming", "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 10737418240\r\n\r\n0123456789", "413"},
        {"length of 10 GiB expecting 100 Continue",
         "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 10737418240\r\nExpect: 100-continue\r\n\r\n", "413"},
        {"length of 4 GiB", "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 4294967296\r\nExpect: 100-continue\r\n\r\n", "413"},
    };
    std::vector<std::string> requests;
    for (const Case& c : cases) requests.push_back(c.request);
    std::vector<std::string> answers = ServerTestKit::rawExchanges(s.port, requests);
    for (size_t i = 0; i < requests.size(); ++i) {
        const std::string& answer = answers[i];
        EXPECT_EQ(0u, answer.find("HTTP/1.1 " + cases[i].status + " ")) << cases[i].name << ": " << answer.substr(0, 200);
        EXPECT_NE(std::string::npos, answer.find("\r\nConnection: close\r\n")) << cases[i].name;
        EXPECT_EQ(std::string::npos, answer.find("<open>")) << cases[i].name;
        EXPECT_EQ(std::string::npos, answer.find("reached")) << cases[i].name;
        EXPECT_EQ(std::string::npos, answer.find("100 Continue")) << cases[i].name;
    }
    EXPECT_EQ(0, reached.load());

    // The largest length held is taken: its expectation is met.
    {
        ServerTestKit::RawClient client(s.port);
        ASSERT_TRUE(client.send("POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 4294967295\r\nExpect: 100-continue\r\n\r\n"));
        EXPECT_EQ("HTTP/1.1 100 Continue", ServerTestKit::statusLine(client.receiveUntil("\r\n\r\n", TestSupport::kHangMs)));
    }

    // A body cut short by the peer never completes.
    {
        ServerTestKit::RawClient client(s.port);
        ASSERT_TRUE(client.send("POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789"));
    }
    std::vector<std::string> after = ServerTestKit::rawExchanges(s.port, {"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"});
    EXPECT_NE(std::string::npos, after[0].find("reached")) << after[0];
    EXPECT_EQ(1, reached.load());
}

// 64 peers at once each send a request line of 1 MiB: the server refuses
// each at the line limit and holds no line whole, so its resident memory
// grows by far less than what the peers sent.
TEST(HTTPServerBadInput, MegabyteLinesLeaveMemoryFlat)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    Server s;
    const char* program = R"PY(
import socket, sys, threading
port, count = int(sys.argv[1]), int(sys.argv[2])
line = b"GET /" + b"a" * (1 << 20)
refused = []
def peer():
    s = socket.create_connection(("127.0.0.1", port))
    s.settimeout(120)
    try:
        s.sendall(line)
    except OSError:
        pass
    try:
        got = s.recv(64)
    except OSError:
        got = b""
    if got.startswith(b"HTTP/1.1 414 "):
        refused.append(1)
    s.close()
threads = [threading.Thread(target=peer) for i in range(count)]
for t in threads: t.start()
for t in threads: t.join()
print(len(refused))
)PY";
    // Once first, so the engine's own first allocations are not counted.
    EXPECT_EQ("1\n", TestSupport::runPython(program, {std::to_string(s.port), "1"}));
    const long before = TestSupport::residentKiB();
    EXPECT_EQ("64\n", TestSupport::runPython(program, {std::to_string(s.port), "64"}));
    const long grown = TestSupport::residentKiB() - before;
    EXPECT_LT(grown, 16 * 1024) << "KiB";
}

TEST(HTTPServerBadInput, FieldValueWithLineBreakCannotSplitTheAnswer)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    Server s;
    s.server->defaultHttpListen(&owner, "GET", HTTPListenCallback([](const std::shared_ptr<HTTPServerSession>& session) {
                                    std::string echoed = session->request->header()->url.getPathName();
                                    session->response->header()->push("X-Name", "a\r\nSet-Cookie: stolen=1");
                                    session->response->header()->push("X-Path", echoed);
                                    ServerTestKit::answer(session, "body");
                                }),
                                HTTPCacheType_Mem);
    std::vector<std::string> answers = ServerTestKit::rawExchanges(
        s.port, {"GET /p%0d%0aSet-Cookie:%20x=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"});
    const std::string& answer = answers[0];
    EXPECT_EQ("HTTP/1.1 200 OK", ServerTestKit::statusLine(answer)) << answer;
    EXPECT_EQ(std::string::npos, answer.find("\r\nSet-Cookie")) << answer;
    EXPECT_NE(std::string::npos, answer.find("\r\n\r\nbody")) << answer;
}

namespace {

struct Framed {
    std::vector<int> statuses;  // of each answer on the connection, in order
    std::vector<std::string> seen;  // the requests that reached the application
};

Framed framedAnswers(const std::string& answers)
{
    Framed framed;
    for (size_t at = 0; at < answers.size(); ++at) {
        if ((at == 0 || answers[at - 1] == '\n') && answers.compare(at, 7, "HTTP/1.") == 0 && at + 12 <= answers.size())
            framed.statuses.push_back(std::atoi(answers.substr(at + 9, 3).c_str()));
        if ((at == 0 || answers[at - 1] == '\n') && answers.compare(at, 5, "seen ") == 0)
            framed.seen.push_back(answers.substr(at + 5, answers.find('\n', at) - at - 5));
    }
    return framed;
}

}  // namespace

// One byte stream, sent to this server and to nginx: each sees the same
// number of requests and answers them with the same class of status. Where
// the two differ on purpose the case says why, and neither serves a
// request hidden in another's body.
TEST(HTTPServerBadInput, RequestsAreFramedAsNginxFramesThem)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    Server s;
    // Requests for /big, which the server must refuse at their heads.
    std::shared_ptr<std::atomic<int>> bigReached = std::make_shared<std::atomic<int>>(0);
    HTTPListenCallback seen([bigReached](const std::shared_ptr<HTTPServerSession>& session) {
        const std::string path = session->request->header()->url.getPathName();
        if (path == "/big") ++*bigReached;
        ServerTestKit::answer(session, "seen " + session->request->header()->method + " " + path + "\n");
    });
    s.server->defaultHttpListen(&owner, "GET", seen, HTTPCacheType_Mem);
    s.server->defaultHttpListen(&owner, "POST", seen, HTTPCacheType_Mem);
    BenchSupport::NginxPeer::Options options;
    options.singleProcess = true;
    options.serverLines = "    location / { return 200 \"seen $request_method $uri\\n\"; }\n";
    // A peer whose body nginx refuses has half-closed: nginx, that end
    // already read, waits out its lingering time (5 s) before it closes.
    options.httpLines = "  lingering_timeout 1s;\n";
    BenchSupport::NginxPeer nginx(options);

    const std::string post = "POST /echo HTTP/1.1\r\nHost: x\r\n";
    const std::string get = "GET /files/a.txt HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string body38(38, 'b');
    const std::string big = "POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: 10737418240\r\n";
    std::string nineEmptyLines;
    for (int i = 0; i < 9; ++i) nineEmptyLines += "\r\n";
    // Chunk data that holds a last chunk and a request for a decoder that
    // ended the size line before it at CR LF instead of the bare LF.
    const std::string hidden = "x\r\n0\r\n\r\nGET /hidden HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(78, 'p') + "\r\n\r\n";
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<int> ours;
        // Why nginx answers with another class, or null.
        const char* nginxDiffers;
        // Refused at its head: no 100 Continue, the connection closed, the
        // listener never run.
        bool refusedAtHead = false;
    } cases[] = {
        {"no length fields: no body", post + "\r\n" + get, {200, 200}, nullptr},
        {"gzip under chunked", post + "Transfer-Encoding: gzip, chunked\r\nContent-Length: 38\r\n\r\n" + body38 + get, {501}, nullptr},
        {"chunked then identity", post + "Transfer-Encoding: chunked, identity\r\nContent-Length: 38\r\n\r\n" + body38 + get, {400},
         "nginx names any list but chunked alone 501; a list that does not end in chunked cannot frame a request (RFC 9112 6.3)"},
        {"identity", post + "Transfer-Encoding: identity\r\nContent-Length: 38\r\n\r\n" + body38 + get, {400},
         "as chunked then identity"},
        {"xchunked", post + "Transfer-Encoding: xchunked\r\nContent-Length: 38\r\n\r\n" + body38 + get, {400},
         "as chunked then identity"},
        {"two coding fields", post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\n0\r\n\r\n" + get, {400}, nullptr},
        {"coding on HTTP/1.0", "POST /echo HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + get, {400}, nullptr},
        {"blank before the colon of the coding", post + "Transfer-Encoding : chunked\r\n\r\n0\r\n\r\n" + get, {400}, nullptr},
        {"blank before the colon of the length", post + "Content-Length : 38\r\n\r\n" + body38 + get, {400}, nullptr},
        {"folded coding", post + "X-A: a\r\n Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + get, {400}, nullptr},
        {"empty field name", post + ":Content-Length: 38\r\n\r\n" + get, {400}, nullptr},
        {"bare LF ending a chunk extension",
         post + "Transfer-Encoding: chunked\r\n\r\n5;\nAAAAA\r\n80\r\n" + hidden + "\r\n0\r\n\r\n", {400},
         "nginx ends the size line at the bare LF; a peer that waits for CR LF reads a hidden request, so it is refused"},
        // Empty lines before a request line are skipped (the CR LF some
        // clients send after a body), up to a bound.
        {"CR LF after a body", post + "Content-Length: 5\r\n\r\nhello\r\n" + get, {200, 200}, nullptr},
        {"CR LF first", "\r\n" + get, {200}, nullptr},
        {"empty lines of both kinds first", "\n\r\n\n" + get, {200}, nullptr},
        {"nine empty lines first", nineEmptyLines + get, {400},
         "nginx skips any number of empty lines; ours are bounded, as every other part of a head is"},
        // nginx refuses it by its client_max_body_size (1 MiB by default),
        // ours as past the largest body it holds.
        {"length of 10 GiB", big + "\r\nabcde", {413}, nullptr, true},
        {"length of 10 GiB expecting 100 Continue", big + "Expect: 100-continue\r\n\r\n", {413}, nullptr, true},
    };
    std::vector<std::string> requests;
    for (const Case& c : cases) requests.push_back(c.bytes);
    std::vector<std::string> ourAnswers = ServerTestKit::rawExchanges(s.port, requests, 30.0, true);
    std::vector<std::string> nginxAnswers = ServerTestKit::rawExchanges(nginx.listenPort(), requests, 5.0, true);
    for (size_t i = 0; i < requests.size(); ++i) {
        const Case& c = cases[i];
        Framed ours = framedAnswers(ourAnswers[i]);
        Framed theirs = framedAnswers(nginxAnswers[i]);
        EXPECT_EQ(c.ours, ours.statuses) << c.what << ": " << ourAnswers[i].substr(0, 300);
        EXPECT_EQ(theirs.statuses.size(), ours.statuses.size()) << c.what << ": " << nginxAnswers[i].substr(0, 300);
        if (ours.statuses.size() != theirs.statuses.size() || ours.statuses.empty()) continue;
        for (size_t k = 0; k < ours.statuses.size() && c.nginxDiffers == nullptr; ++k)
            EXPECT_EQ(theirs.statuses[k] / 100, ours.statuses[k] / 100) << c.what << " answer " << k;
        for (const std::vector<std::string>* requestsSeen : {&ours.seen, &theirs.seen}) {
            for (const std::string& request : *requestsSeen) EXPECT_EQ(std::string::npos, request.find("/hidden")) << c.what;
        }
        EXPECT_EQ(std::string::npos, ourAnswers[i].find("<open>")) << c.what;
        if (ours.statuses.back() >= 400) {
            EXPECT_NE(std::string::npos, ourAnswers[i].find("\r\nConnection: close\r\n")) << c.what;
        }
        if (c.refusedAtHead) {
            EXPECT_EQ(std::string::npos, ourAnswers[i].find("100 Continue")) << c.what;
            EXPECT_NE(std::string::npos, ourAnswers[i].find("\r\nConnection: close\r\n")) << c.what;
        }
    }
    EXPECT_EQ(0, bigReached->load()) << "a refused request reached the listener";
}
