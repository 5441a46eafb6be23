// ctest-labels: threaded
// ctest-timeout: 120
// The ways a listener's body reaches the wire, one connection of python's
// http.client through all of them: a small body written whole, bodies
// around the size that still goes out with the head, bodies in pieces
// with and without a length set first, chunks, a file store, HEAD, and a
// response never written.
#include "ServerTestKit.h"

using namespace Public::Network;
using ServerTestKit::Server;

namespace {

// Only its address is used, as the owner handed to each httpListen call; its value is never read.
int owner;

// n bytes of a pattern python rebuilds to compare.
std::string pattern(size_t n)
{
    // Byte i is 'a' + i % 26, so pattern(28) ends in "zab". The python program's pattern() must
    // use the same rule. A lost or doubled byte shifts everything after it, so the comparison
    // finds damage in the middle of a body as well as a wrong size.
    std::string text;
    text.reserve(n);
    for (size_t i = 0; i < n; ++i) text.push_back((char)('a' + i % 26));
    return text;
}

// One call here is one write on the body stream, and the listeners below depend on that: two calls
// test two writes, not one joined body. An empty text still makes the call, with length 0.
void write(const std::shared_ptr<HTTPServerSession>& session, const std::string& text)
{
    session->response->content()->write(text.data(), (unsigned int)text.size());
}

}  // namespace

TEST(HTTPServerBodies, EveryWayOfWritingArrivesExactOnOneConnection)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    Server s;
    // One row per way of answering. The path may be a pattern, as "/size/.*" is, and the same
    // answer runs for GET and for HEAD.
    struct Listener {
        const char* path;
        HTTPCacheType cache;
        std::function<void(const std::shared_ptr<HTTPServerSession>&)> answer;
    };
    const Listener listeners[] = {
        {"/hello", HTTPCacheType_Mem, [](const std::shared_ptr<HTTPServerSession>& x) { write(x, "hello"); }},
        {"/size/.*", HTTPCacheType_Mem,
         [](const std::shared_ptr<HTTPServerSession>& x) {
             // substr(6) drops "/size/", so "/size/16383" writes 16383 bytes and "/size/0" makes a
             // write of no bytes.
             write(x, pattern((size_t)atol(x->request->header()->url.getPathName().substr(6).c_str())));
         }},
        {"/typed", HTTPCacheType_Mem,
         [](const std::shared_ptr<HTTPServerSession>& x) {
             // Status, reason and type are set before the write, because a body written whole
             // takes the head out with it.
             x->response->header()->statuscode = 201;
             x->response->header()->statusmsg = "Created";
             x->response->header()->push("Content-Type", "text/plain");
             write(x, "made");
         }},
        {"/pieces-after-length", HTTPCacheType_Mem,
         [](const std::shared_ptr<HTTPServerSession>& x) {
             // The length covers both writes, 5 + 5 = 10, so the second one still belongs to the
             // body. Without this field the first write alone would settle the length, as in
             // "/past-the-end".
             x->response->header()->push("Content-Length", "10");
             write(x, "abcde");
             write(x, "fghij");
         }},
        // A second write without a length set first is past the body's end.
        {"/past-the-end", HTTPCacheType_Mem,
         [](const std::shared_ptr<HTTPServerSession>& x) {
             // This write fixes the answer at Content-Length 5. Were "XX" sent as well, it would
             // stand in front of the next answer on the shared connection, and the client would
             // fail to read the status line of "/chunks".
             write(x, "hello");
             write(x, "XX");
         }},
        {"/chunks", HTTPCacheType_Mem,
         [](const std::shared_ptr<HTTPServerSession>& x) {
             // No length is given, so the client learns where the body ends only from
             // writeChunkEnd; without that call it would go on waiting for another chunk.
             x->response->content()->writeChunk("abcde", 5);
             x->response->content()->writeChunk("fghij", 5);
             x->response->content()->writeChunkEnd();
         }},
        {"/file-store", HTTPCacheType_File, [](const std::shared_ptr<HTTPServerSession>& x) { write(x, "stored"); }},
        {"/unwritten", HTTPCacheType_Mem, [](const std::shared_ptr<HTTPServerSession>&) {}},
        {"/empty-write", HTTPCacheType_Mem, [](const std::shared_ptr<HTTPServerSession>& x) { write(x, ""); }},
    };
    // Each path is registered once per method with the same answer, so a HEAD request runs a
    // listener that does write a body, and the server has to keep those bytes off the wire.
    for (const Listener& l : listeners) {
        for (const char* method : {"GET", "HEAD"}) {
            ASSERT_TRUE(s.server->httpListen(&owner, l.path, method, HTTPListenCallback(l.answer), l.cache)) << l.path;
        }
    }
    // Prints per request: status, Content-Length (or "-"), chunked or not,
    // and whether the body is the one expected.
    const char* program = R"PY(
import http.client, sys
def pattern(n): return bytes(ord('a') + i % 26 for i in range(n))
cases = [("GET", "/hello", b"hello"), ("HEAD", "/hello", b""), ("GET", "/size/0", b""),
         ("GET", "/size/16383", pattern(16383)), ("GET", "/size/16384", pattern(16384)),
         ("GET", "/size/16385", pattern(16385)), ("GET", "/size/300000", pattern(300000)),
         ("HEAD", "/size/16385", b""), ("GET", "/typed", b"made"),
         ("GET", "/pieces-after-length", b"abcdefghij"), ("GET", "/past-the-end", b"hello"),
         ("GET", "/chunks", b"abcdefghij"), ("GET", "/file-store", b"stored"), ("GET", "/unwritten", b""),
         ("GET", "/empty-write", b""), ("GET", "/hello", b"hello")]
conn = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=120)
for method, path, expected in cases:
    conn.request(method, path)
    r = conn.getresponse()
    body = r.read()
    print(method, path, r.status, r.getheader("Content-Length", "-"), r.getheader("Transfer-Encoding", "-"),
          r.getheader("Content-Type", "-"), "exact" if body == expected else "got %d bytes" % len(body))
print("one connection" if conn.sock is not None else "closed")
)PY";
    // Columns are method, path, status, Content-Length, Transfer-Encoding, Content-Type and the
    // verdict on the body. A HEAD line carries the length a GET would have, 16385 for
    // "/size/16385", while its body is empty. The sizes 16383, 16384 and 16385 stand on both sides
    // of a limit, and 300000 is far past it. The last line is printed if http.client still holds
    // its socket after the final answer.
    const std::string expected = "GET /hello 200 5 - - exact\n"
                                 "HEAD /hello 200 5 - - exact\n"
                                 "GET /size/0 200 0 - - exact\n"
                                 "GET /size/16383 200 16383 - - exact\n"
                                 "GET /size/16384 200 16384 - - exact\n"
                                 "GET /size/16385 200 16385 - - exact\n"
                                 "GET /size/300000 200 300000 - - exact\n"
                                 "HEAD /size/16385 200 16385 - - exact\n"
                                 "GET /typed 201 4 - text/plain exact\n"
                                 "GET /pieces-after-length 200 10 - - exact\n"
                                 "GET /past-the-end 200 5 - - exact\n"
                                 "GET /chunks 200 - chunked - exact\n"
                                 "GET /file-store 200 6 - - exact\n"
                                 "GET /unwritten 200 0 - - exact\n"
                                 "GET /empty-write 200 0 - - exact\n"
                                 "GET /hello 200 5 - - exact\n"
                                 "one connection\n";
    EXPECT_EQ(expected, TestSupport::runPython(program, {std::to_string(s.port)}));
}

// A body written whole is not kept in the body stream once it went out
// with the head; what was written after it, or in a stream that is not
// sent whole, stays readable there as before.
TEST(HTTPServerBodies, StreamHoldsWhatDidNotGoOutWithTheHead)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    Server s;
    // The listener fills seen and the test body reads it, both under this mutex.
    std::mutex mutex;
    std::vector<std::string> seen;
    s.server->httpListen(&owner, "/x", "GET", HTTPListenCallback([&](const std::shared_ptr<HTTPServerSession>& x) {
                             std::shared_ptr<WriteContent> body = x->response->content();
                             write(x, "hello");
                             // Taken between the two writes: 0 here means "hello" left with the
                             // head and no copy stayed behind.
                             const unsigned int afterWhole = body->size();
                             write(x, "XX");
                             std::lock_guard<std::mutex> guard(mutex);
                             seen.push_back(std::to_string(afterWhole) + " " + body->read().toStdString());
                         }),
                         HTTPCacheType_Mem);
    std::vector<std::string> answers = ServerTestKit::rawExchanges(
        s.port, {"GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"});
    EXPECT_EQ("HTTP/1.1 200 OK", ServerTestKit::statusLine(answers[0])) << answers[0];
    EXPECT_NE(std::string::npos, answers[0].find("\r\n\r\nhello")) << answers[0];
    // "XX" came after a body already complete at five bytes, so it may be found in the stream but
    // not in the answer.
    EXPECT_EQ(std::string::npos, answers[0].find("XX")) << answers[0];
    std::lock_guard<std::mutex> guard(mutex);
    ASSERT_EQ(1u, seen.size());
    // The size after the first write, then what the stream held at the end: 0 bytes, then only the
    // second write.
    EXPECT_EQ("0 XX", seen[0]);
}

// A listener may keep any one part of its exchange. Each part lives on its
// own: a response let go with its session goes out even while the request
// or the body stream is kept, and a kept response goes out when written.
TEST(HTTPServerBodies, PartsKeptPastTheExchangeLiveOnTheirOwn)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    Server s;
    std::mutex mutex;
    std::shared_ptr<HTTPServerRequest> keptRequest;
    std::shared_ptr<WriteContent> keptBody;
    std::shared_ptr<HTTPServerResponse> keptResponse;
    // Only the request outlives the listener. The session and its unwritten response are released
    // on return, and that release sends the empty 200 the client waits for below.
    s.server->httpListen(&owner, "/keep-request", "GET", HTTPListenCallback([&](const std::shared_ptr<HTTPServerSession>& x) {
                             std::lock_guard<std::mutex> guard(mutex);
                             keptRequest = x->request;
                         }),
                         HTTPCacheType_Mem);
    s.server->httpListen(&owner, "/keep-body", "GET", HTTPListenCallback([&](const std::shared_ptr<HTTPServerSession>& x) {
                             std::lock_guard<std::mutex> guard(mutex);
                             keptBody = x->response->content();
                         }),
                         HTTPCacheType_Mem);
    // Here the response itself is kept, so the end of the listener and of its session must not
    // send an answer.
    s.server->httpListen(&owner, "/keep-response", "GET", HTTPListenCallback([&](const std::shared_ptr<HTTPServerSession>& x) {
                             std::lock_guard<std::mutex> guard(mutex);
                             keptResponse = x->response;
                         }),
                         HTTPCacheType_Mem);
    ServerTestKit::RawClient client(s.port);
    ASSERT_TRUE(client.ok());
    // Both requests use one connection and ask for no close, so an answer held back by a kept part
    // would show as a wait that runs out. Content-Length 0 marks a response sent without having
    // been written.
    for (const char* path : {"/keep-request", "/keep-body"}) {
        ASSERT_TRUE(client.send(std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
        const std::string answer = client.receiveUntil("\r\n\r\n", TestSupport::kHangMs);
        EXPECT_EQ("HTTP/1.1 200 OK", ServerTestKit::statusLine(answer)) << path << "\n" << answer;
        EXPECT_NE(std::string::npos, answer.find("Content-Length: 0\r\n")) << path << "\n" << answer;
    }
    ASSERT_TRUE(client.send("GET /keep-response HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Nothing may come while the response is held. The wait also gives the listener time to store
    // it before the swap below.
    EXPECT_EQ("", client.receive(200));
    std::shared_ptr<HTTPServerResponse> response;
    {
        std::lock_guard<std::mutex> guard(mutex);
        // Moves the response out under the lock, so the write below runs without the mutex and
        // keptResponse no longer holds a reference.
        response.swap(keptResponse);
    }
    ASSERT_TRUE(response != nullptr);
    // The field has to be set before the write, which sends the head. Finding X-Late in the answer
    // shows that the head had not gone out earlier.
    response->header()->push("X-Late", "yes");
    response->content()->write("late", 4);
    const std::string answer = client.receiveUntil("\r\n\r\nlate", TestSupport::kHangMs);
    EXPECT_NE(std::string::npos, answer.find("X-Late: yes\r\n")) << answer;
    EXPECT_NE(std::string::npos, answer.find("\r\n\r\nlate")) << answer;
    response.reset();

    std::lock_guard<std::mutex> guard(mutex);
    ASSERT_TRUE(keptRequest && keptBody);
    // Two more requests have used the connection since, yet the kept request still gives its own
    // path.
    EXPECT_EQ("/keep-request", keptRequest->header()->url.getPathName());
    // Checked before the client closes, since the addresses are empty once the connection is gone.
    EXPECT_EQ(s.port, keptRequest->myAddr().getPort());
    // The answer of this stream went out long ago with length 0, so these bytes have no answer
    // left to join.
    keptBody->write("ignored", 7);
    client.close();
    // The server notices the close in its own time, so the port is polled until it turns from the
    // client's into 0.
    EXPECT_TRUE(TestSupport::eventually([&] { return keptRequest->remoteAddr().getPort() == 0; }))
        << "a connection that is gone gives empty addresses";
}

// Made by an application outside any exchange: the parts work alone and
// what is written stays in the body stream.
TEST(HTTPServerBodies, PartsMadeOutsideAnExchange)
{
    // With no connection behind it the response still starts as 200 OK, and the write has nowhere
    // to go but the stream, where read() finds it.
    HTTPServerResponse alone(nullptr, HTTPCacheType_Mem);
    EXPECT_EQ(200, alone.header()->statuscode);
    EXPECT_EQ("OK", alone.header()->statusmsg);
    alone.content()->write("abc", 3);
    EXPECT_EQ("abc", alone.content()->read().toStdString());

    std::shared_ptr<Communication> engine = std::make_shared<Communication>(true, nullptr, nullptr, "");
    std::shared_ptr<HTTPServerSession> session = std::make_shared<HTTPServerSession>(engine, HTTPCacheType_Mem);
    // No request was parsed, so there is no head to give; callers outside an exchange must expect
    // null here.
    EXPECT_TRUE(session->request->header() == nullptr);
    EXPECT_EQ(0, session->request->remoteAddr().getPort());
    EXPECT_FALSE(session->isHttps());
    // Taken before the session is reset: this reference keeps the stream alive, so "done" can be
    // read after the session has gone.
    std::shared_ptr<WriteContent> body = session->response->content();
    session->buildSusccessResponse(Public::Base::SharedBuffer("done", 4));
    session.reset();
    EXPECT_EQ("done", body->read().toStdString());
}

// A request whose head frames no body still hands its listener an empty
// body stream (a file store names its file); a chunked body still reaches
// its listener decoded.
TEST(HTTPServerBodies, RequestsWithoutAFramedBody)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    Server s;
    // Reports what the listener was given as "size same|other memory|file body". An empty body in
    // memory gives "0 same memory ", with the blank at the end; a cache file name is what marks a
    // file store.
    auto describe = [](const std::shared_ptr<HTTPServerSession>& session) {
        std::shared_ptr<ReadContent> body = session->request->content();
        if (!body) return ServerTestKit::answer(session, "<none>");
        // Asked twice: the same stream.
        const bool same = body == session->request->content();
        ServerTestKit::answer(session, std::to_string(body->size()) + (same ? " same" : " other") +
                                           (body->cacheFileName().empty() ? " memory " : " file ") +
                                           body->read().toStdString());
    };
    // One listener on three paths, so differences between the answers come from the store and the
    // request alone.
    s.server->httpListen(&owner, "/mem", "GET", HTTPListenCallback(describe), HTTPCacheType_Mem);
    s.server->httpListen(&owner, "/file", "GET", HTTPListenCallback(describe), HTTPCacheType_File);
    s.server->httpListen(&owner, "/post", "POST", HTTPListenCallback(describe), HTTPCacheType_Mem);
    struct Case {
        const char* name;
        std::string message;
        std::string body;
    } cases[] = {
        {"GET, memory", "GET /mem HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "0 same memory "},
        {"GET, file store", "GET /file HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "0 same file "},
        {"POST, length 0", "POST /post HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
         "0 same memory "},
        {"POST in chunks",
         "POST /post HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
         "6\r\nin two\r\n7\r\n chunks\r\n0\r\n\r\n",
         "13 same memory in two chunks"},
    };
    std::vector<std::string> messages;
    for (const Case& c : cases) messages.push_back(c.message);
    std::vector<std::string> answers = ServerTestKit::rawExchanges(s.port, messages);
    for (size_t i = 0; i < messages.size(); ++i) {
        const std::string& answer = answers[i];
        EXPECT_EQ("HTTP/1.1 200 OK", ServerTestKit::statusLine(answer)) << cases[i].name;
        const size_t end = answer.find("\r\n\r\n");
        // Must stop the test here: with npos, end + 4 would wrap round to 3 and the comparison
        // would run on part of the status line.
        ASSERT_NE(std::string::npos, end) << cases[i].name << "\n" << answer;
        // For the chunked case the sizes add up, 6 + 7 = 13, and the text holds neither size lines
        // nor CR LF.
        EXPECT_EQ(cases[i].body, answer.substr(end + 4)) << cases[i].name << "\n" << answer;
    }
}

// HTTP/1.0 has no chunked coding: an answer written in chunks reaches an
// HTTP/1.0 client as its plain bytes, ended by the close (also when the
// request asked to keep the connection), while HTTP/1.1 keeps the chunks.
// ab speaks HTTP/1.0 and counts what it takes for the body.
TEST(HTTPServerBodies, ChunksToAnHttp10RequestGoPlainUntilTheClose)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    // 64630 is 10 times 6463, the chunk size in the listener. The loop always passes 6463 bytes,
    // so the total must stay a multiple of it, or the last chunk would read past the end of the
    // body.
    const std::string body = TestSupport::randomBytes(64630, 10);
    Server s;
    s.server->httpListen(&owner, "/chunks", "GET", HTTPListenCallback([&](const std::shared_ptr<HTTPServerSession>& x) {
                             for (size_t at = 0; at < body.size(); at += 6463) {
                                 x->response->content()->writeChunk(body.data() + at, 6463);
                             }
                             x->response->content()->writeChunkEnd();
                         }),
                         HTTPCacheType_Mem);
    s.server->httpListen(&owner, "/chunks", "HEAD", HTTPListenCallback([](const std::shared_ptr<HTTPServerSession>& x) {
                             // Written although the method is HEAD; the case below expects none of
                             // it after the head.
                             x->response->content()->writeChunk("abc", 3);
                             x->response->content()->writeChunkEnd();
                         }),
                         HTTPCacheType_Mem);

    const std::string ab = TestSupport::runCommand("ab -n 3 -c 1 " + s.url("/chunks") + " 2>&1");
    EXPECT_NE(std::string::npos, ab.find("Document Length:        64630 bytes")) << ab;
    EXPECT_NE(std::string::npos, ab.find("Complete requests:      3\n")) << ab;
    EXPECT_NE(std::string::npos, ab.find("Failed requests:        0\n")) << ab;
    // 3 answers of 64630 bytes make 193890. Chunk size lines left in the body would raise this
    // figure and the document length above.
    EXPECT_NE(std::string::npos, ab.find("HTML transferred:       193890 bytes")) << ab;

    struct Case {
        const char* name;
        std::string request;
        std::string body;
    } cases[] = {
        {"HTTP/1.0", "GET /chunks HTTP/1.0\r\n\r\n", body},
        {"HTTP/1.0 keep-alive", "GET /chunks HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", body},
        {"HTTP/1.0 HEAD", "HEAD /chunks HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", ""},
    };
    std::vector<std::string> messages;
    for (const Case& c : cases) messages.push_back(c.request);
    std::vector<std::string> answers = ServerTestKit::rawExchanges(s.port, messages);
    for (size_t i = 0; i < messages.size(); ++i) {
        const std::string& answer = answers[i];
        const size_t end = answer.find("\r\n\r\n");
        ASSERT_NE(std::string::npos, end) << cases[i].name << "\n" << answer.substr(0, 300);
        // end + 2 keeps the CR LF of the last field line, so the search for "\r\nConnection:
        // close\r\n" also matches when that field comes last.
        const std::string head = answer.substr(0, end + 2);
        EXPECT_EQ("HTTP/1.1 200 OK", ServerTestKit::statusLine(answer)) << cases[i].name;
        // With neither a coding nor a length in the head, only the close can end the body. That is
        // why Connection: close is required even where the request asked for keep-alive.
        EXPECT_EQ(std::string::npos, head.find("Transfer-Encoding")) << cases[i].name << "\n" << head;
        EXPECT_EQ(std::string::npos, head.find("Content-Length")) << cases[i].name << "\n" << head;
        EXPECT_NE(std::string::npos, head.find("\r\nConnection: close\r\n")) << cases[i].name << "\n" << head;
        // Read until the server closed: "<open>" would follow the body.
        EXPECT_TRUE(answer.substr(end + 4) == cases[i].body)
            << cases[i].name << ": " << answer.size() - end - 4 << " bytes after the head\n" << head;
    }

    TestSupport::TempDir dir;
    // curl asks with HTTP/1.1 here. -v writes the received fields, marked "< ", to stderr, which
    // 2>&1 brings into the trace, while -o puts the decoded body in a file.
    const std::string trace = TestSupport::runCommand("curl -sv -m 10 -o " + TestSupport::shellQuote(dir.file("got")) +
                                                      " " + s.url("/chunks") + " 2>&1");
    EXPECT_NE(std::string::npos, trace.find("< Transfer-Encoding: chunked")) << trace;
    // Compared inside EXPECT_TRUE, so a failure does not print 64630 random bytes.
    EXPECT_TRUE(TestSupport::readFile(dir.file("got")) == body);
}
