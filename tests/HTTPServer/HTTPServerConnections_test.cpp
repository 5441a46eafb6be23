// ctest-timeout: 300
// The server against curl, python's http.client and wrk: answers byte for
// byte, uploads into file stores, keep-alive as HTTP/1.1 and 1.0 have it,
// the ready-made answers, and the refusals.
#include "ServerTestKit.h"
#include "../../bench/ApachePeer.h"

#include "Base/File.h"

#include <dirent.h>
#include <netinet/tcp.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

using namespace Public::Network;
using ServerTestKit::Server;
using TestSupport::runCommand;
using TestSupport::shellQuote;

namespace {

// Serves purely as an identity: each registration below passes its address as the first argument,
// and its value is never read or set.
int owner;

// The match is case-sensitive, and the tests lean on that: "Connection: close" and "Connection:
// Close" are told apart. An empty part is found in any text, so it would prove nothing.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Remote ports of the requests a listener saw: one port, one connection.
struct Peers {
    // Guards ports: the listener adds to it while the server is answering, and the test thread
    // counts.
    std::mutex mutex;
    // One entry for each request, repeats kept, so the two counts below can both be taken from it.
    std::vector<uint16_t> ports;
    void add(const std::shared_ptr<HTTPServerSession>& session)
    {
        std::lock_guard<std::mutex> guard(mutex);
        ports.push_back(session->request->remoteAddr().getPort());
    }
    // The set drops repeated ports: requests from 5000, 5000 and 5001 are three requests over two
    // connections. A new connection that came from a port already listed would not raise the
    // count.
    size_t connections()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return std::set<uint16_t>(ports.begin(), ports.end()).size();
    }
    size_t requests()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return ports.size();
    }
};

// PUT and POST to path answer the SHA-256 of the body their file store
// holds.
void listenForDigests(ServerTestKit::Server& s, const char* path)
{
    // Both methods get the same handler on the same path. The handler captures nothing, so it may
    // run long after this function has returned.
    for (const char* method : {"PUT", "POST"}) {
        s.server->httpListen(&owner, path, method, HTTPListenCallback([](const std::shared_ptr<HTTPServerSession>& session) {
                                 // The digest is taken from the file on disk, not from the body as
                                 // read through the session. A body with no file behind it gives
                                 // an empty answer, which cannot match the digest a test looks
                                 // for.
                                 const std::string stored = session->request->content()->cacheFileName();
                                 ServerTestKit::answer(session, stored.empty() ? "" : TestSupport::sha256sumOf(stored));
                             }),
                             HTTPCacheType_File);
    }
}

// "address port" of one end of a socket; an IPv4 address mapped into IPv6
// reads as IPv4. Empty when fd is not a connected IP socket.
std::string endText(int fd, bool peer)
{
    // Large enough for an address of either family; which one the kernel wrote is known from
    // ss_family afterwards.
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    // The call fails for a descriptor that is no socket, and getpeername also fails for a
    // listening one. otherEndOf counts on the empty text this gives, since it tries each
    // descriptor the process has open.
    if ((peer ? ::getpeername(fd, (sockaddr*)&address, &length) : ::getsockname(fd, (sockaddr*)&address, &length)) != 0)
        return std::string();
    // INET6_ADDRSTRLEN covers the longest IPv6 text with its terminating zero, so an IPv4 address
    // fits as well.
    char text[INET6_ADDRSTRLEN] = {0};
    uint16_t port = 0;
    if (address.ss_family == AF_INET) {
        const sockaddr_in* in = (const sockaddr_in*)&address;
        ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
        port = ntohs(in->sin_port);
    } else if (address.ss_family == AF_INET6) {
        const sockaddr_in6* in = (const sockaddr_in6*)&address;
        if (IN6_IS_ADDR_V4MAPPED(&in->sin6_addr))
            ::inet_ntop(AF_INET, &in->sin6_addr.s6_addr[12], text, sizeof(text));
        else
            ::inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof(text));
        port = ntohs(in->sin6_port);
    } else {
        // A Unix domain socket, for one, gets this far: it has an address, but no IP or port to
        // print.
        return std::string();
    }
    return std::string(text) + " " + std::to_string(port);
}

// The descriptor of this process whose socket is the other end of client's
// connection (the server runs in-process); -1 when there is none.
int otherEndOf(int client)
{
    // What the client calls local is the server's remote end and the other way round, so these two
    // texts, swapped, identify the descriptor looked for.
    const std::string local = endText(client, false), remote = endText(client, true);
    int found = -1;
    // On Linux this folder has one entry for each open descriptor of the process, named by its
    // number.
    DIR* folder = ::opendir("/proc/self/fd");
    if (folder == nullptr) return -1;
    while (const dirent* entry = ::readdir(folder)) {
        // Skips "." and "..", which atoi would turn into 0, a real descriptor number.
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        const int fd = atoi(entry->d_name);
        // Reading the folder opens a descriptor of its own, which is listed too and is passed over
        // along with the client's.
        if (fd == client || fd == ::dirfd(folder)) continue;
        if (endText(fd, false) == remote && endText(fd, true) == local) found = fd;
    }
    ::closedir(folder);
    return found;
}

}  // namespace

// An interim 100 Continue and the final answer leave as two small writes.
// With Nagle's algorithm on the server's socket the second waits for the
// client's delayed acknowledgement of the first (about 40 ms on Linux) when
// the client sent its body without waiting for the 100. The server's end of
// every connection has TCP_NODELAY set.
TEST(HTTPServerConnections, AnswersLeaveWithoutWaitingForAnAcknowledgement)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    Server s;
    s.server->httpListen(&owner, "/echo", "POST", HTTPListenCallback([](const std::shared_ptr<HTTPServerSession>& session) {
                             ServerTestKit::answer(session, session->request->content()->read().toStdString());
                         }),
                         HTTPCacheType_Mem);
    ServerTestKit::RawClient client(s.port);
    ASSERT_TRUE(client.ok());
    // One whole exchange, so the connection is surely accepted and served.
    ASSERT_TRUE(client.send("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nhello"));
    // The interim answer has no body, so a blank line followed by "hello" can come only from the
    // final answer. Waiting for it collects both answers in one text.
    const std::string answer = client.receiveUntil("\r\n\r\nhello", TestSupport::kHangMs);
    // Position 0 shows that the interim answer comes first and the final status line follows it
    // directly, with nothing between them.
    EXPECT_EQ(0u, answer.find("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n")) << answer;
    EXPECT_TRUE(has(answer, "\r\n\r\nhello")) << answer;

    // The client must still be open here: its two addresses are what the lookup goes by.
    const int serverEnd = otherEndOf(client.descriptor());
    ASSERT_GE(serverEnd, 0) << "no descriptor of this process is the server's end of "
                            << endText(client.descriptor(), false);
    // Starts at 0, the value that fails the check below, so a pass needs the kernel to have
    // written something else.
    int noDelay = 0;
    socklen_t length = sizeof(noDelay);
    ASSERT_EQ(0, ::getsockopt(serverEnd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length)) << strerror(errno);
    EXPECT_NE(0, noDelay) << "the server's socket holds small writes back (Nagle's algorithm)";
}

// Two addresses in one curl run let it reuse its connection. The reuse is checked from both sides:
// by what curl logs and by the remote ports the listeners recorded.
TEST(HTTPServerConnections, CurlGetsByteExactAnswersOnOneConnection)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    Server s("vms-test/1.0");
    // The length is the one the Content-Length check below expects, 300000.
    const std::string body = TestSupport::randomBytes(300000, 3);
    Peers peers;
    s.server->httpListen(&owner, "/blob", "GET", HTTPListenCallback([&](const std::shared_ptr<HTTPServerSession>& session) {
                             peers.add(session);
                             ServerTestKit::answer(session, body);
                         }),
                         HTTPCacheType_Mem);
    // A listener that returns without writing still gets its client a finished answer: the checks
    // expect an empty body and "Content-Length: 0". Without that length the client could not tell
    // where the answer ends and reuse the connection.
    s.server->httpListen(&owner, "/empty", "GET", HTTPListenCallback([&](const std::shared_ptr<HTTPServerSession>& session) {
                             peers.add(session);  // answers nothing
                         }),
                         HTTPCacheType_Mem);
    TestSupport::TempDir dir;
    int status = -1;
    // The bodies go into files, and -v prints the heads to standard error, which 2>&1 brings into
    // the captured text. The header checks therefore cannot match bytes of the random body.
    std::string heads = runCommand("curl -sv -o " + dir.file("a") + " " + s.url("/blob") + " -o " + dir.file("b") + " " +
                                       s.url("/empty") + " 2>&1",
                                   &status);
    EXPECT_EQ(0, status) << heads;
    EXPECT_TRUE(TestSupport::readFile(dir.file("a")) == body);
    EXPECT_EQ("", TestSupport::readFile(dir.file("b")));
    EXPECT_TRUE(has(heads, "< HTTP/1.1 200 OK")) << heads;
    EXPECT_TRUE(has(heads, "< Content-Length: 300000")) << heads;
    EXPECT_TRUE(has(heads, "< Content-Length: 0")) << heads;
    EXPECT_TRUE(has(heads, "< Connection: keep-alive")) << heads;
    EXPECT_TRUE(has(heads, "< User-Agent: vms-test/1.0")) << heads;
    // This is curl's own wording in its verbose log, so the check depends on the curl in use; the
    // port count in the next check does not.
    EXPECT_TRUE(has(heads, "Re-using existing connection")) << heads;
    EXPECT_EQ(1u, peers.connections());
}

TEST(HTTPServerConnections, UploadsIntoFileStoresArriveExact)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    Server s;
    TestSupport::TempDir dir;
    const std::string file = dir.file("upload.bin");
    // The shell writes the 100000000 bytes straight to disk, so the test program never holds them;
    // only digests are compared.
    runCommand("head -c 100000000 /dev/urandom > " + shellQuote(file));
    const std::string expected = TestSupport::sha256sumOf(file);
    // Counts the uploads that had a file behind them. It is atomic because the listeners raise it
    // and the test thread reads it.
    std::atomic<int> inFiles{0};
    // Answers the SHA-256 of the body as its file store holds it.
    s.server->httpListen(&owner, "/up", "POST", HTTPListenCallback([&](const std::shared_ptr<HTTPServerSession>& session) {
                             // An empty name means the body is not in a file. The answer is then
                             // empty too and fails the digest comparison below.
                             std::string stored = session->request->content()->cacheFileName();
                             if (!stored.empty()) ++inFiles;
                             ServerTestKit::answer(session, stored.empty() ? "" : TestSupport::sha256sumOf(stored));
                         }),
                         HTTPCacheType_File);
    s.server->httpListen(&owner, "/up", "PUT", HTTPListenCallback([&](const std::shared_ptr<HTTPServerSession>& session) {
                             std::string stored = session->request->content()->cacheFileName();
                             if (!stored.empty()) ++inFiles;
                             ServerTestKit::answer(session, stored.empty() ? "" : TestSupport::sha256sumOf(stored));
                         }),
                         HTTPCacheType_File);
    // The two forms reach different listeners and framings. --data-binary makes a POST with a
    // Content-Length, and the empty "Expect:" stops curl from asking for a 100 first; -T makes a
    // PUT, here sent in chunks. Each text ends where the file name has to follow.
    for (const std::string& how : {std::string("-H 'Expect:' --data-binary @"),
                                   std::string("-H 'Transfer-Encoding: chunked' -T ")}) {
        EXPECT_EQ(expected, runCommand("curl -s " + how + shellQuote(file) + " " + s.url("/up"))) << how;
    }
    EXPECT_EQ(2, inFiles.load());
}

TEST(HTTPServerConnections, HundredRequestsOverOneConnectionFromHttpClient)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    Server s;
    Peers peers;
    // Answering with the path gives each request an answer of its own, so one that was lost,
    // repeated or out of turn is noticed by the client.
    s.server->defaultHttpListen(&owner, "GET", HTTPListenCallback([&](const std::shared_ptr<HTTPServerSession>& session) {
                                    peers.add(session);
                                    ServerTestKit::answer(session, session->request->header()->url.getPathName());
                                }),
                                HTTPCacheType_Mem);
    // http.client sends no "Connection" field: HTTP/1.1 keeps the connection.
    const char* program = R"PY(
import http.client, sys
conn = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=120)
good = 0
for i in range(100):
    conn.request("GET", "/r%d" % i)
    r = conn.getresponse()
    if r.read() == ("/r%d" % i).encode():
        good += 1
print(good)
)PY";
    // The program prints the number of answers that matched their request; the line break comes
    // from print.
    EXPECT_EQ("100\n", TestSupport::runPython(program, {std::to_string(s.port)}));
    EXPECT_EQ(100u, peers.requests());
    // http.client opens a new connection by itself when the old one has been closed, so 100 good
    // answers alone would not show that the connection was kept. The single remote port does.
    EXPECT_EQ(1u, peers.connections());
}

TEST(HTTPServerConnections, Http10KeepsTheConnectionOnlyWhenAsked)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    Server s;
    Peers peers;
    s.server->defaultHttpListen(&owner, "GET", HTTPListenCallback([&](const std::shared_ptr<HTTPServerSession>& session) {
                                    peers.add(session);
                                    ServerTestKit::answer(session, "hi");
                                }),
                                HTTPCacheType_Mem);
    // The options apply to both requests of a run, and reused says whether the second goes over
    // the connection of the first.
    struct Case {
        const char* options;
        bool reused;
        const char* connectionField;
    } cases[] = {
        {"--http1.0", false, "< Connection: close"},
        {"--http1.0 -H 'Connection: keep-alive'", true, "< Connection: keep-alive"},
        {"-H 'Connection: close'", false, "< Connection: close"},
        {"-H 'Connection: Keep-Alive'", true, "< Connection: keep-alive"},
    };
    for (const Case& c : cases) {
        // The listener's record grows over the cases, so each case looks at the difference: one
        // new port when the connection was reused, two when each request had its own.
        size_t before = peers.connections();
        std::string out = runCommand("curl -sv -m 10 " + std::string(c.options) + " " + s.url("/1") + " " + s.url("/2") +
                                     " 2>&1");
        EXPECT_EQ(c.reused, has(out, "Re-using existing connection")) << c.options << "\n" << out;
        // One matching field is enough here; which of the two answers carried it is not looked at.
        EXPECT_TRUE(has(out, c.connectionField)) << c.options << "\n" << out;
        EXPECT_EQ(c.reused ? 1u : 2u, peers.connections() - before) << c.options;
    }
}

// Whether a connection serves the request after this one: the version,
// the "Connection" tokens of the request (any case, in lists, over several
// fields) and a "close" the listener puts on its answer. Each head is
// followed on the same connection by a request that closes.
TEST(HTTPServerConnections, KeepAliveFollowsVersionAndConnectionTokens)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    Server s;
    s.server->defaultHttpListen(&owner, "GET", HTTPListenCallback([](const std::shared_ptr<HTTPServerSession>& session) {
                                    std::string path = session->request->header()->url.getPathName();
                                    if (path == "/closing") session->response->header()->push("Connection", "close");
                                    ServerTestKit::answer(session, path);
                                }),
                                HTTPCacheType_Mem);
    // Asks to close, so a connection that was kept past the first request ends after this one and
    // the exchange does not stay open.
    const std::string next = "GET /next HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    // Takes whole field lines, each with its own line end, or nothing. The last "\r\n" is then the
    // blank line that ends the head: v11("") gives the request line, the Host field and the blank
    // line.
    auto v11 = [](const std::string& fields) { return "GET /first HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n"; };
    auto v10 = [](const std::string& fields) { return "GET /first HTTP/1.0\r\n" + fields + "\r\n"; };
    struct Case {
        const char* name;
        std::string head;
        // True when the request after the first must be answered on the same connection.
        bool kept;
    } cases[] = {
        {"1.1 without the field", v11(""), true},
        {"1.1 Keep-Alive", v11("Connection: Keep-Alive\r\n"), true},
        {"1.1 CLOSE", v11("Connection: CLOSE\r\n"), false},
        {"1.1 close in a list", v11("Connection: keep-alive, Close\r\n"), false},
        {"1.1 close among blanks", v11("Connection: te ,\tclose\r\n"), false},
        {"1.1 close in a second field", v11("Connection: keep-alive\r\nConnection: close\r\n"), false},
        {"1.1 a token holding close", v11("Connection: closed, unclose\r\n"), true},
        {"1.1 the listener's close", "GET /closing HTTP/1.1\r\nHost: x\r\n\r\n", false},
        {"1.0 without the field", v10(""), false},
        {"1.0 KEEP-ALIVE", v10("Connection: KEEP-ALIVE\r\n"), true},
        {"1.0 keep-alive in a list", v10("Connection: foo, keep-alive\r\n"), true},
        {"1.0 keep-alive in a second field", v10("Connection: foo\r\nConnection: Keep-Alive\r\n"), true},
        {"1.0 keep-alive and close", v10("Connection: keep-alive, close\r\n"), false},
        {"1.0 a token holding keep-alive", v10("Connection: keep-alive2\r\n"), false},
        {"1.0 the listener's close", "GET /closing HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false},
    };
    std::vector<std::string> messages;
    // Both requests travel in one message, so the second may be there before the first is
    // answered. When the connection is not to be kept, it must stay unanswered all the same.
    for (const Case& c : cases) messages.push_back(c.head + next);
    std::vector<std::string> answers = ServerTestKit::rawExchanges(s.port, messages);
    for (size_t i = 0; i < messages.size(); ++i) {
        const Case& c = cases[i];
        const std::string& answer = answers[i];
        // The first head with its blank line, so that fields of the second answer are not taken
        // for it. With no blank line, find gives npos, and npos + 4 wraps round to 3: the text is
        // then three characters long and neither Connection field can be found in it.
        const std::string first = answer.substr(0, answer.find("\r\n\r\n") + 4);
        EXPECT_EQ("HTTP/1.1 200 OK", ServerTestKit::statusLine(answer)) << c.name;
        // A path straight after a blank line is a body, so this finds the second answer and not a
        // mere mention of the path.
        EXPECT_EQ(c.kept, has(answer, "\r\n\r\n/next")) << c.name << "\n" << answer;
        // This check and the next take opposite values, so the head must carry exactly one of the
        // two spellings, and it must agree with what the server then did.
        EXPECT_EQ(c.kept, has(first, "\r\nConnection: keep-alive\r\n")) << c.name << "\n" << first;
        EXPECT_EQ(!c.kept, has(first, "\r\nConnection: close\r\n")) << c.name << "\n" << first;
        EXPECT_FALSE(has(answer, "<open>")) << c.name;
    }
}

TEST(HTTPServerConnections, ReadyMadeAnswersAndDigestChallenge)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    Server s;
    s.server->httpListen(&owner, "/missing", "GET", HTTPListenCallback([](const std::shared_ptr<HTTPServerSession>& session) {
                             session->buildErrorResponse(404, "Not Found");
                         }),
                         HTTPCacheType_Mem);
    s.server->httpListen(&owner, "/done", "GET", HTTPListenCallback([](const std::shared_ptr<HTTPServerSession>& session) {
                             // The text has eleven characters, the space included, which is the
                             // Content-Length checked below.
                             session->buildSusccessResponse(Public::Base::SharedBuffer("eleven byte"));
                         }),
                         HTTPCacheType_Mem);
    s.server->httpListen(&owner, "/secret", "GET", HTTPListenCallback([](const std::shared_ptr<HTTPServerSession>& session) {
                             // The reason is left empty, yet the status line is expected to say
                             // "Unauthorized".
                             session->buildErrorResponse(401, "");
                         }),
                         HTTPCacheType_Mem);
    s.server->httpListen(&owner, "/twice", "GET", HTTPListenCallback([](const std::shared_ptr<HTTPServerSession>& session) {
                             // Two challenges are asked for and no status is set; the answer must
                             // still be a 401 with a single challenge.
                             session->response->buildWWWAuthenticate();
                             session->response->buildWWWAuthenticate();
                         }),
                         HTTPCacheType_Mem);

    std::string out = runCommand("curl -si -m 10 " + s.url("/missing"));
    EXPECT_EQ(0u, out.find("HTTP/1.1 404 Not Found\r\n")) << out;
    EXPECT_TRUE(has(out, "\r\nContent-Length: 0\r\n")) << out;
    // This answer spells the value with a capital C, unlike the "close" of the ordinary answers in
    // the other tests, and the comparison is exact.
    EXPECT_TRUE(has(out, "\r\nConnection: Close\r\n")) << out;

    out = runCommand("curl -sv -m 10 " + s.url("/done") + " 2>&1");
    EXPECT_TRUE(has(out, "< HTTP/1.1 200 OK")) << out;
    EXPECT_TRUE(has(out, "< Content-Length: 11")) << out;
    EXPECT_TRUE(has(out, "< Connection: Close")) << out;
    EXPECT_TRUE(has(out, "eleven byte")) << out;
    EXPECT_TRUE(has(out, "Closing connection")) << out;

    out = runCommand("curl -sv -m 10 --digest -u user:pass " + s.url("/secret") + " 2>&1");
    EXPECT_TRUE(has(out, "< HTTP/1.1 401 Unauthorized")) << out;
    EXPECT_TRUE(has(out, "< WWW-Authenticate: Digest realm=\"Taliverde Public RTSP\", nonce=\"")) << out;
    // One challenge per answer, also after a second one was added.
    for (const char* path : {"/secret", "/twice"}) {
        out = runCommand("curl -si -m 10 " + s.url(path));
        EXPECT_EQ(0u, out.find("HTTP/1.1 401 Unauthorized\r\n")) << out;
        // The leading line break ties the match to the start of a field.
        size_t first = out.find("\r\nWWW-Authenticate: Digest realm=\"Taliverde Public RTSP\", nonce=\"");
        ASSERT_NE(std::string::npos, first) << out;
        // The match starts at the line break, two characters before the field name, so first + 10
        // lies inside that name. The search from there cannot find the same field again; anything
        // it finds is a second challenge.
        EXPECT_EQ(std::string::npos, out.find("WWW-Authenticate", first + 10)) << out;
        // The 7 is the length of nonce=" with its quote, so this is the position of the nonce's
        // first character.
        size_t nonce = out.find("nonce=\"", first) + 7;
        // A closing quote exactly 32 characters on fixes the nonce's length, and the line break
        // after it shows that the nonce is the last parameter of the field.
        EXPECT_EQ("\"\r\n", out.substr(nonce + 32, 3)) << out;
        EXPECT_EQ(std::string::npos, out.substr(nonce, 32).find_first_not_of("0123456789abcdef")) << out;
    }
}

TEST(HTTPServerConnections, FileAnswerFieldsGoOnTheResponseHead)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    TestSupport::TempDir dir;
    const std::string file = dir.file("page.html");
    TestSupport::writeFile(file, "<p>page</p>");
    // Holds the request's header past the end of the session, so the test can look at it once curl
    // has finished.
    std::shared_ptr<HTTPHeader> seenRequest;
    std::mutex mutex;
    // Made after what the listener uses, so it stops (and waits for the listener) first.
    Server s;
    s.server->httpListen(&owner, "/page", "GET", HTTPListenCallback([&](const std::shared_ptr<HTTPServerSession>& session) {
                             {
                                 // Before the answer goes out: curl may be done before the write returns.
                                 std::lock_guard<std::mutex> guard(mutex);
                                 seenRequest = session->request->header();
                             }
                             session->response->content()->writeFromFile(file, false);
                         }),
                         HTTPCacheType_Mem);
    std::string out = runCommand("curl -si -m 10 " + s.url("/page"));
    EXPECT_TRUE(has(out, "Content-Type: text/html")) << out;
    EXPECT_TRUE(has(out, "\r\nETag: ")) << out;
    EXPECT_TRUE(has(out, "\r\nLast-Modified: ")) << out;
    EXPECT_TRUE(has(out, "\r\n\r\n<p>page</p>")) << out;
    std::lock_guard<std::mutex> guard(mutex);
    // Stops here if the listener never ran; the next lines would otherwise go through a null
    // pointer.
    ASSERT_TRUE(seenRequest);
    // The file's fields belong to the answer alone: the request's header must not have gained
    // them.
    EXPECT_EQ(0u, seenRequest->headerSize("ETag"));
    EXPECT_EQ(0u, seenRequest->headerSize("Content-Type"));
}

TEST(HTTPServerConnections, RefusalsOnTheWire)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    Server s;
    // Counts the requests that got as far as the listener, so a refusal is shown to have come
    // before it and not from it.
    std::atomic<int> reached{0};
    s.server->defaultHttpListen(&owner, "GET", HTTPListenCallback([&](const std::shared_ptr<HTTPServerSession>& session) {
                                    ++reached;
                                    ServerTestKit::answer(session, "ok");
                                }),
                                HTTPCacheType_Mem);
    const std::string upgrade =
        "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: "
        "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    // The answers are read by position below. The first request uses a method nobody listens for
    // and the second a path that climbs above the root; three more try upgrades, of which the last
    // is served as a plain GET.
    std::vector<std::string> answers = ServerTestKit::rawExchanges(
        s.port, {"POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", "GET /../x HTTP/1.1\r\nHost: x\r\n\r\n", upgrade,
                 // "Connection" options in any case: an upgrade no listener takes.
                 "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: upgrade, close\r\nUpgrade: websocket\r\n\r\n",
                 // Naming no protocol: an ordinary request.
                 "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: upgrade, close\r\n\r\n"});
    EXPECT_EQ("HTTP/1.1 405 Method Not Allowed", ServerTestKit::statusLine(answers[0]));
    EXPECT_EQ("HTTP/1.1 400 Bad Request", ServerTestKit::statusLine(answers[1]));
    EXPECT_EQ("HTTP/1.1 405 Method Not Allowed", ServerTestKit::statusLine(answers[2]));
    EXPECT_EQ("HTTP/1.1 405 Method Not Allowed", ServerTestKit::statusLine(answers[3]));
    EXPECT_EQ("HTTP/1.1 200 OK", ServerTestKit::statusLine(answers[4]));
    // The connection must end after each of the five: the last request asks for it, and after the
    // four refusals the server does it unasked.
    for (const std::string& answer : answers) {
        EXPECT_FALSE(has(answer, "<open>")) << answer;
    }
    // The first four are the refusals. The fifth has a body, so the length of 0 does not hold for
    // it.
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_TRUE(has(answers[i], "\r\nContent-Length: 0\r\n")) << answers[i];
        EXPECT_TRUE(has(answers[i], "\r\nConnection: close\r\n")) << answers[i];
    }
    EXPECT_EQ(1, reached.load());

    // Switched while the server is running and holds for connections made from here on: over plain
    // TCP, both the ordinary request and the upgrade now get the 506.
    s.server->setAcceptOnlyHttps(true);
    answers = ServerTestKit::rawExchanges(s.port, {"GET /x HTTP/1.1\r\nHost: x\r\n\r\n", upgrade});
    for (const std::string& answer : answers) {
        EXPECT_EQ("HTTP/1.1 506 Variant Also Negotiates", ServerTestKit::statusLine(answer));
    }
    // Still the one request from before the switch, so neither of the two new ones reached the
    // listener.
    EXPECT_EQ(1, reached.load());
}

TEST(HTTPServerConnections, BusyPortAndStoppedServerDoNotStart)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    Server s;
    std::shared_ptr<HTTPServer> second = std::make_shared<HTTPServer>(s.worker, "");
    // The first server holds this port, so the start has to report failure.
    EXPECT_FALSE(second->start(s.port));
    second.reset();
    std::shared_ptr<HTTPServer> sweepOnly = std::make_shared<HTTPServer>(s.worker, "");
    // Port 0 starts the server without a listening port of its own, which is why listenPort stays
    // 0.
    EXPECT_TRUE(sweepOnly->start(0));
    EXPECT_EQ(0u, sweepOnly->listenPort());

    std::shared_ptr<HTTPServer> stopped = std::make_shared<HTTPServer>(s.worker, "");
    // Stopping a server that was never started succeeds, but it leaves a mark: a later start on a
    // port is refused, while one with port 0 is still accepted. The port tried is a free one, so
    // the refusal does not come from its being busy.
    EXPECT_TRUE(stopped->stop());
    EXPECT_FALSE(stopped->start(TestSupport::freeLoopbackPort()));
    EXPECT_TRUE(stopped->start(0));
}

TEST(HTTPServerConnections, WrkWithoutConnectionFieldSeesNoErrors)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    Server s("", 2);
    s.server->defaultHttpListen(&owner, "GET", HTTPListenCallback([](const std::shared_ptr<HTTPServerSession>& session) {
                                    ServerTestKit::answer(session, "hello");
                                }),
                                HTTPCacheType_Mem);
    // 64 connections over two threads, for ten seconds. wrk sends no Connection field, so the
    // requests rely on HTTP/1.1 keeping the connection by default.
    std::string out = runCommand("wrk -t2 -c64 -d10s --timeout 10s " + s.url("/hello") + " 2>&1");
    // Shows that wrk ran to its summary. The two checks after it look for missing text, and would
    // also pass if wrk could not be started; wrk prints those lines only when it has errors to
    // report.
    EXPECT_TRUE(has(out, "Requests/sec:")) << out;
    EXPECT_FALSE(has(out, "Socket errors")) << out;
    EXPECT_FALSE(has(out, "Non-2xx")) << out;
}

TEST(HTTPServerConnections, PipelinedRequestsAreAnsweredInOrder)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    Server s;
    s.server->defaultHttpListen(&owner, "GET", HTTPListenCallback([](const std::shared_ptr<HTTPServerSession>& session) {
                                    ServerTestKit::answer(session, session->request->header()->url.getPathName());
                                }),
                                HTTPCacheType_Mem);
    // The literals join into one message, so the three requests reach the server back to back
    // without waiting for answers.
    std::vector<std::string> answers = ServerTestKit::rawExchanges(
        s.port, {"GET /one HTTP/1.1\r\nHost: x\r\n\r\nGET /two HTTP/1.1\r\nHost: x\r\n\r\n"
                 "GET /three HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"});
    size_t one = answers[0].find("\r\n\r\n/one"), two = answers[0].find("\r\n\r\n/two"),
           three = answers[0].find("\r\n\r\n/three");
    // A missing text gives npos, the largest value there is. If the first or second is missing,
    // its own "less than" fails; a missing third would pass as the largest, so it has a check of
    // its own.
    EXPECT_TRUE(one < two && two < three && three != std::string::npos) << answers[0];
    EXPECT_FALSE(has(answers[0], "<open>")) << answers[0];
}

// A listener may keep its session after answering. Released, or written
// to, once its exchange is over and the connection has moved on, it must
// put nothing on the wire: the next request gets its own answer alone.
TEST(HTTPServerConnections, SessionKeptPastItsExchangeLeavesTheNextAlone)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    Server s;
    std::mutex mutex;
    // Set by the listener and taken by the test thread, both under the mutex.
    std::shared_ptr<HTTPServerSession> kept;
    s.server->defaultHttpListen(&owner, "GET", HTTPListenCallback([&](const std::shared_ptr<HTTPServerSession>& session) {
                                    const std::string path = session->request->header()->url.getPathName();
                                    ServerTestKit::answer(session, path);
                                    std::lock_guard<std::mutex> guard(mutex);
                                    // Stored after the answer was written, so the client can have
                                    // the answer before the session is here. The session of
                                    // "/next" is not kept, which leaves the second exchange to end
                                    // in the ordinary way.
                                    if (path != "/next") kept = session;
                                }),
                                HTTPCacheType_Mem);
    // Swapping moves the session out and leaves kept empty in one step, so this test thread
    // becomes its holder and the next case cannot pick up a session from this one.
    auto takeKept = [&] {
        std::lock_guard<std::mutex> guard(mutex);
        std::shared_ptr<HTTPServerSession> session;
        session.swap(kept);
        return session;
    };
    struct Case {
        const char* name;
        bool writeLate;
    } cases[] = {{"released", false}, {"written to, then released", true}};
    for (const Case& c : cases) {
        ServerTestKit::RawClient client(s.port);
        ASSERT_TRUE(client.ok());
        ASSERT_TRUE(client.send("GET /first HTTP/1.1\r\nHost: x\r\n\r\n"));
        EXPECT_TRUE(has(client.receiveUntil("\r\n\r\n/first", TestSupport::kHangMs), "\r\n\r\n/first")) << c.name;
        std::shared_ptr<HTTPServerSession> session;
        // Polls because the listener stores the session only after answering. The assignment
        // inside the condition keeps the session once it has come.
        ASSERT_TRUE(TestSupport::eventually([&] { return (session = takeKept()) != nullptr; }, TestSupport::kHangMs, 10))
            << c.name;
        // The answer reaches the peer before the engine hears that its send
        // completed; give it time to end the exchange.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (c.writeLate) ServerTestKit::answer(session, "late");
        session.reset();
        // Nothing may arrive in 300 ms, whether the session was just released or written to as
        // well. A late answer would otherwise be read as the start of the answer to "/next".
        EXPECT_EQ("", client.receive(300)) << c.name;
        ASSERT_TRUE(client.send("GET /next HTTP/1.1\r\nHost: x\r\n\r\n"));
        const std::string answer = client.receiveUntil("\r\n\r\n/next", TestSupport::kHangMs);
        EXPECT_EQ("HTTP/1.1 200 OK", ServerTestKit::statusLine(answer)) << c.name << "\n" << answer;
        // Five is the length of "/next"; the first answer's body was "/first", with six.
        EXPECT_TRUE(has(answer, "Content-Length: 5\r\n")) << c.name << "\n" << answer;
        EXPECT_TRUE(has(answer, "\r\n\r\n/next")) << c.name << "\n" << answer;
        // The first and the last status line are at the same place, so there is exactly one; that
        // there is one at all was checked above.
        EXPECT_EQ(answer.find("HTTP/1.1 "), answer.rfind("HTTP/1.1 ")) << c.name << "\n" << answer;
    }
}

// curl asks "Expect: 100-continue" for an upload of a file and for a body
// over 1 MiB, and waits for the interim answer before it sends the body
// (here longer than the whole transfer may take: no 100, no upload).
TEST(HTTPServerConnections, CurlUploadsGetContinueAndArriveWhole)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    Server s;
    listenForDigests(s, "/up");
    TestSupport::TempDir dir;
    TestSupport::writeFile(dir.file("small.txt"), "a small upload\n");
    // 1536 * 1024 is 1572864 bytes, above the 1048576 at which curl starts to ask for a body given
    // as data. The small file is asked for because it goes with -T.
    TestSupport::writeFile(dir.file("big.bin"), TestSupport::randomBytes(1536 * 1024, 49));
    struct Case {
        const char* how;
        const char* file;
    } cases[] = {{"-T ", "small.txt"}, {"--data-binary @", "big.bin"}};
    for (const Case& c : cases) {
        const std::string file = dir.file(c.file);
        int status = -1;
        const std::string out = runCommand("curl -sv --expect100-timeout 300 -m 120 " + std::string(c.how) +
                                               shellQuote(file) + " " + s.url("/up") + " 2>&1",
                                           &status);
        EXPECT_EQ(0, status) << c.how << "\n" << out;
        // Makes sure that curl did ask; without this the upload could succeed and say nothing
        // about the interim answer.
        EXPECT_TRUE(has(out, "> Expect: 100-continue")) << c.how << "\n" << out;
        EXPECT_TRUE(has(out, "< HTTP/1.1 100 Continue")) << c.how << "\n" << out;
        EXPECT_TRUE(has(out, "< HTTP/1.1 200 OK")) << c.how << "\n" << out;
        // The digest of the local file has to appear in the output, where the listener's answer
        // brings the digest of what was stored.
        EXPECT_TRUE(has(out, TestSupport::sha256sumOf(file))) << c.how << "\n" << out;
    }
}

// The interim answer goes out, ahead of the final one, only when the head
// is accepted and a body is to follow, and only to HTTP/1.1.
TEST(HTTPServerConnections, ContinueOnlyForABodyThatWillBeRead)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    Server s;
    s.server->httpListen(&owner, "/echo", "POST", HTTPListenCallback([](const std::shared_ptr<HTTPServerSession>& session) {
                             ServerTestKit::answer(session, session->request->content()->read().toStdString());
                         }),
                         HTTPCacheType_Mem);
    // Ends without the blank line, so each case adds its own fields and then closes the head.
    const std::string post = "POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    // A complete head without the five bytes it announces, like a client that is still waiting.
    // "POST /echo" is ten characters, so substr(10) below keeps everything after the path and puts
    // it behind another one.
    const std::string waiting = "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n";
    struct Case {
        const char* name;
        std::string message;
        bool continued;
        const char* status;
        const char* body;
        bool httpsOnly;
    } cases[] = {
        {"length", post + "Expect: 100-continue\r\nContent-Length: 5\r\n\r\nhello", true, "200 OK", "hello", false},
        {"chunked, in a list, any case",
         post + "Expect: foo, 100-Continue\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", true, "200 OK",
         "hello", false},
        {"length 0", post + "Expect: 100-continue\r\nContent-Length: 0\r\n\r\n", false, "200 OK", "", false},
        {"HTTP/1.0", "POST /echo HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nhello", false, "200 OK",
         "hello", false},
        // Refused heads: a client waiting for the 100 gets the final answer.
        {"no listener", "POST /elsewhere" + waiting.substr(10), false, "405 Method Not Allowed", "", false},
        {"HTTPS only", waiting, false, "506 Variant Also Negotiates", "", true},
    };
    // The HTTPS-only setting holds for the whole server, so its case has to be sent after the
    // others. The answers are matched to the cases by position, so cases marked httpsOnly must
    // stay at the end of the table.
    std::vector<std::string> plain, httpsOnly;
    for (const Case& c : cases) (c.httpsOnly ? httpsOnly : plain).push_back(c.message);
    std::vector<std::string> answers = ServerTestKit::rawExchanges(s.port, plain);
    s.server->setAcceptOnlyHttps(true);
    for (const std::string& answer : ServerTestKit::rawExchanges(s.port, httpsOnly)) answers.push_back(answer);
    const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
    for (size_t i = 0; i < answers.size(); ++i) {
        const Case& c = cases[i];
        std::string answer = answers[i];
        // Compares the start of the answer alone: an interim answer that came later does not count
        // here and is caught by the check after the erase.
        const bool continued = answer.compare(0, interim.size(), interim) == 0;
        EXPECT_EQ(c.continued, continued) << c.name << "\n" << answer;
        // With the interim answer removed, what is left must begin with the final status line and
        // must not hold a second 100.
        if (continued) answer.erase(0, interim.size());
        EXPECT_FALSE(has(answer, "100 Continue")) << c.name << "\n" << answer;
        EXPECT_EQ("HTTP/1.1 " + std::string(c.status), ServerTestKit::statusLine(answer)) << c.name << "\n" << answer;
        const size_t end = answer.find("\r\n\r\n");
        // The substitute text keeps an answer without a head from passing as one with an empty
        // body, which several cases expect.
        EXPECT_EQ(c.body, end == std::string::npos ? "<no head>" : answer.substr(end + 4)) << c.name;
    }
}

// Apache's mod_proxy_http passes the expectation on and waits for the 100
// before it forwards the body (old servers got a 503 "Timeout on
// 100-Continue"; its time-out is one a stopped test program cannot reach).
TEST(HTTPServerConnections, UploadThroughApacheAsReverseProxy)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    // Made before the proxy and so destroyed after it: the proxy has its server for as long as it
    // runs.
    Server s;
    listenForDigests(s, "/up");
    BenchSupport::ApachePeer::Options options;
    options.modules = {"proxy", "proxy_http"};
    // Both sides end in a slash, so "/up" at the proxy becomes "/up" at the server. The 30 seconds
    // are more than the 20 that curl is given below, so a stalled upload shows up as curl giving
    // up.
    options.serverLines = "ProxyPass \"/\" \"http://127.0.0.1:" + std::to_string(s.port) + "/\" timeout=30\n";
    BenchSupport::ApachePeer apache(options);
    TestSupport::TempDir dir;
    const std::string file = dir.file("small.txt");
    TestSupport::writeFile(file, "through the proxy\n");
    const std::string out = runCommand("curl -sv -m 20 -T " + shellQuote(file) + " " + apache.url("/up") + " 2>&1");
    // Confirms that the request reached the proxy with the expectation in it; otherwise there
    // would be nothing for the proxy to pass on.
    EXPECT_TRUE(has(out, "> Expect: 100-continue")) << out;
    EXPECT_TRUE(has(out, "< HTTP/1.1 200 OK")) << out << "\n" << apache.errorLogText();
    // The digest shows that the body came through the proxy unchanged, not just that a 200 came
    // back.
    EXPECT_TRUE(has(out, TestSupport::sha256sumOf(file))) << out << "\n" << apache.errorLogText();
}
