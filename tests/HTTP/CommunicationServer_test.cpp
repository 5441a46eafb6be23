// ctest-timeout: 300
// The engine on the accepting side, against curl, nc, python's http.client
// and raw python sockets.
#include "HTTPTestServer.h"

#include "Eventually.h"
#include "RawExchanges.h"
#include "TestSupport.h"

#include <gtest/gtest.h>


using namespace Public::Network;
using TestSupport::HTTPTestServer;
using TestSupport::eventually;
using TestSupport::rawExchanges;
using TestSupport::runCommand;
using TestSupport::shellQuote;

namespace {

// The five-byte body gives the tests a known Content-Length of 5 to look for, and a word whose
// absence shows that no body was sent.
HTTPTestServer::Answer hello(const HTTPHeader&, const HTTPTestServer::Exchange&)
{
    HTTPTestServer::Answer answer;
    answer.fields = {{"Content-Type", "text/plain"}};
    answer.body = "hello";
    return answer;
}

// Answers with the size of the request body held in memory.
HTTPTestServer::Answer bodySize(const HTTPHeader&, const HTTPTestServer::Exchange& exchange)
{
    HTTPTestServer::Answer answer;
    // A body that went to a file counts as 0, so a test that expects "11" here also shows that the
    // body stayed in memory.
    answer.body = std::to_string(exchange.bodyFile.empty() ? exchange.body.size() : 0);
    return answer;
}

}  // namespace

TEST(CommunicationServer, CurlGetsByteExactAnswersOnOneConnection)
{
    HTTPTestServer server(hello);
    TestSupport::TempDir dir;
    int status = -1;
    // The verbose trace goes to stderr and from there to a file, so stdout holds just the two
    // bodies, joined as "hellohello". Both URLs are in one command because separate curl processes
    // could not share a connection.
    std::string body = runCommand("curl -sv " + server.url("/a") + " " + server.url("/b?x=1") + " 2>" + dir.file("err"), &status);
    std::string out = TestSupport::readFile(dir.file("err"));
    EXPECT_EQ(0, status) << out;
    EXPECT_EQ("hellohello", body);
    EXPECT_NE(std::string::npos, out.find("Re-using existing connection")) << out;
    EXPECT_NE(std::string::npos, out.find("< Content-Length: 5")) << out;
    EXPECT_NE(std::string::npos, out.find("< Connection: keep-alive")) << out;
    // This count has to be read before the last curl below, which is a new process and opens a
    // second connection.
    EXPECT_EQ(1, server.accepted());
    std::vector<HTTPTestServer::Exchange> exchanges = server.exchanges();
    ASSERT_EQ(2u, exchanges.size());
    EXPECT_EQ("/a", exchanges[0].request->url.getPath(true));
    EXPECT_EQ("/b?x=1", exchanges[1].request->url.getPath(true));
    EXPECT_EQ("GET", exchanges[1].request->method);

    EXPECT_EQ("hello", runCommand("curl -s " + shellQuote(server.url("/c"))));
}

TEST(CommunicationServer, HeadRequestGetsTheLengthAndNoBody)
{
    HTTPTestServer server(hello);
    int status = -1;
    // -I makes curl send HEAD. Two of them run in one command, so the first answer has to leave
    // the connection usable for the second, which the count of one accepted connection confirms.
    std::string out = runCommand("curl -sI -m 5 " + server.url("/h") + " " + server.url("/h") + " 2>&1", &status);
    EXPECT_EQ(0, status) << out;
    EXPECT_NE(std::string::npos, out.find("Content-Length: 5")) << out;
    EXPECT_EQ(std::string::npos, out.find("hello")) << out;
    EXPECT_EQ(1, server.accepted());
    EXPECT_EQ(2u, server.exchanges().size());
}

TEST(CommunicationServer, LargeUploadsPlainAndChunkedArriveExactInFiles)
{
    TestSupport::TempDir dir;
    const std::string file = dir.path() + "/upload.bin";
    runCommand("head -c 100000000 /dev/urandom > " + shellQuote(file));
    const std::string expected = TestSupport::sha256sumOf(file);
    // The folder given as second argument makes the server store request bodies there; each
    // exchange then names its file in bodyFile, and the bodies are compared by digest with the
    // upload.
    HTTPTestServer server(
        [](const HTTPHeader&, const HTTPTestServer::Exchange&) { return HTTPTestServer::Answer(); }, dir.path());

    // The first form sends a POST framed by Content-Length, the second a chunked PUT. The order
    // matters, since exchanges[1] is later expected to be the chunked one. Both strings end where
    // the file name must follow directly, so nothing may come between them and the quoted path.
    for (const std::string& how : {std::string("--data-binary @"), std::string("-H 'Transfer-Encoding: chunked' -T ")}) {
        int status = -1;
        std::string out = runCommand("curl -s -o /dev/null -w '%{http_code}' " + how + shellQuote(file) + " " +
                                         server.url("/up"),
                                     &status);
        EXPECT_EQ("200", out) << how;
    }
    std::vector<HTTPTestServer::Exchange> exchanges = server.exchanges();
    ASSERT_EQ(2u, exchanges.size());
    for (const HTTPTestServer::Exchange& exchange : exchanges) {
        EXPECT_EQ(expected, TestSupport::sha256sumOf(exchange.bodyFile)) << exchange.request->method;
    }
    EXPECT_EQ("chunked", exchanges[1].request->header("Transfer-Encoding").toString());
}

TEST(CommunicationServer, ChunkedAnswerDecodedExactlyByCurl)
{
    // The size is no multiple of the chunk size: 3145745 bytes at 100000 a chunk make 31 full
    // chunks and a last one of 45745, so a short final chunk is covered too.
    const std::string body = TestSupport::randomBytes(3 * 1024 * 1024 + 17, 7);
    // The responder refers to body without copying it, so body has to stay declared before the
    // server in order to outlive it.
    HTTPTestServer server([&body](const HTTPHeader&, const HTTPTestServer::Exchange&) {
        HTTPTestServer::Answer answer;
        answer.body = body;
        answer.chunkSize = 100000;
        return answer;
    });
    TestSupport::TempDir dir;
    const std::string out = dir.path() + "/got";
    int status = -1;
    std::string headers = runCommand("curl -s -D - -o " + shellQuote(out) + " " + server.url("/c"), &status);
    EXPECT_EQ(0, status);
    EXPECT_NE(std::string::npos, headers.find("Transfer-Encoding: chunked")) << headers;
    EXPECT_EQ(std::string::npos, headers.find("Content-Length")) << headers;
    // Comparing inside EXPECT_TRUE keeps a failure from printing three megabytes of binary data.
    EXPECT_TRUE(TestSupport::readFile(out) == body);

    // --raw makes curl leave the chunk framing in place. A chunk of 100000 bytes is 186a0 in
    // hexadecimal, so the size line with its line break takes seven bytes; the eighth byte read is
    // already data and is cut off.
    std::string raw = runCommand("curl -s --raw " + server.url("/c") + " | head -c 8");
    EXPECT_EQ("186a0\r\n", raw.substr(0, 7));
}

TEST(CommunicationServer, ErrorAnswerHasZeroLengthAndCloses)
{
    HTTPTestServer server([](const HTTPHeader&, const HTTPTestServer::Exchange&) {
        HTTPTestServer::Answer answer;
        answer.status = 403;
        answer.errorResponse = true;
        return answer;
    });
    int status = -1;
    std::string out = runCommand("curl -sv -m 5 " + server.url("/x") + " 2>&1", &status);
    EXPECT_EQ(0, status) << out;
    EXPECT_NE(std::string::npos, out.find("< HTTP/1.1 403 Forbidden")) << out;
    EXPECT_NE(std::string::npos, out.find("< Content-Length: 0")) << out;
    EXPECT_NE(std::string::npos, out.find("< Connection: close")) << out;
    // Curl can exit before the server has noticed the end of the connection, so the live count is
    // polled, not read once.
    EXPECT_TRUE(eventually([&] { return server.live() == 0; }));
    EXPECT_EQ(1, server.disconnected());
}

TEST(CommunicationServer, PipelinedRequestsFromNcAreBothAnswered)
{
    HTTPTestServer server(hello);
    // Both requests leave in one string, so the second can be in the server's buffer while the
    // first is being answered. The second asks for the close, which ends nc; the timeout bounds
    // the run if that close never comes.
    std::string requests = "GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    // nc half-closes once its input ends, and the socket layer takes that
    // for the end of the connection: the input stays open a while.
    std::string out = runCommand("(printf " + shellQuote(requests) + "; sleep 1) | timeout 10 nc 127.0.0.1 " +
                                 std::to_string(server.port()));
    size_t first = out.find("HTTP/1.1 200 OK");
    ASSERT_NE(std::string::npos, first) << out;
    // The search starts one past the first hit, otherwise it would find the same status line
    // again.
    EXPECT_NE(std::string::npos, out.find("HTTP/1.1 200 OK", first + 1)) << out;
    std::vector<HTTPTestServer::Exchange> exchanges = server.exchanges();
    ASSERT_EQ(2u, exchanges.size());
    EXPECT_EQ("/b", exchanges[1].request->url.getPath(true));
}

TEST(CommunicationServer, HundredHttpClientRequestsOnOneConnection)
{
    HTTPTestServer server(bodySize);
    // Odd rounds POST as many bytes as the round's number and expect that number back; even rounds
    // send a GET and expect "0". Round 7, for example, posts seven bytes and must read "7".
    const char* program = R"PY(
import http.client, sys
c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=120)
ok = 0
for i in range(100):
    body = b"x" * i
    c.request("POST" if i % 2 else "GET", "/n/%d" % i, body=body if i % 2 else None)
    r = c.getresponse()
    got = r.read()
    if r.status == 200 and got == (str(len(body)) if i % 2 else "0").encode():
        ok += 1
print(ok)
)PY";
    EXPECT_EQ("100\n", TestSupport::runPython(program, {std::to_string(server.port())}));
    // http.client silently reconnects when the server has closed, so the 100 good answers alone
    // would not prove that one connection carried them all.
    EXPECT_EQ(1, server.accepted());
    EXPECT_EQ(100u, server.exchanges().size());
}

TEST(CommunicationServer, BrokenRequestsGetTheirAnswerAndTheConnectionCloses)
{
    HTTPTestServer server(hello);
    std::string fields;
    // These 101 fields take only 900 bytes together, so it is their number and not their size that
    // draws the 431.
    for (int i = 0; i < 101; ++i) fields += "X-" + std::to_string(i) + ": v\r\n";
    std::string bigHead;
    // The reverse of the fields above: 90 fields, fewer than the 101 refused for their number, but
    // 67310 bytes in all, so the size draws the 431.
    for (int i = 0; i < 90; ++i) bigHead += "X-" + std::to_string(i) + ": " + std::string(740, 'v') + "\r\n";
    std::string nineEmptyLines;
    for (int i = 0; i < 9; ++i) nineEmptyLines += "\r\n";
    // Each case pairs the raw bytes with the status digits they must draw. In the bad size line,
    // 80000000 is hexadecimal for 2147483648, one more than a signed 32-bit integer holds. In the
    // case after it, XY stands where the line break closing the five-byte chunk belongs.
    struct Case {
        const char* what;
        std::string bytes;
        const char* status;
    } cases[] = {
        {"1 MiB request line", "GET /" + std::string(1 << 20, 'a') + " HTTP/1.1\r\n\r\n", "414"},
        {"65 KiB head", "GET / HTTP/1.1\r\n" + bigHead + "\r\n", "431"},
        {"101 fields", "GET / HTTP/1.1\r\n" + fields + "\r\n", "431"},
        {"length with letters", "POST / HTTP/1.1\r\nContent-Length: 12abc\r\n\r\nhello world!", "400"},
        {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", "400"},
        {"length beside chunked", "POST / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "400"},
        {"bad size line", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n80000000\r\nabc", "400"},
        {"data without its line break", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloXY", "400"},
        // Eight empty lines before a request line are skipped; the ninth
        // ends a head that has none.
        {"no start line", nineEmptyLines, "400"},
    };
    std::vector<std::string> messages;
    for (const Case& c : cases) messages.push_back(c.bytes);
    // The answers are matched to the cases by index, so messages must keep the order of the table.
    std::vector<std::string> answers = rawExchanges(server.port(), messages);
    for (size_t i = 0; i < answers.size(); ++i) {
        const Case& c = cases[i];
        const std::string& answer = answers[i];
        // "HTTP/1.1 " is nine characters and the status three, hence the first twelve. A long
        // answer is cut to 200 characters in the failure text.
        EXPECT_EQ(std::string("HTTP/1.1 ") + c.status, answer.substr(0, 12)) << c.what << ": " << answer.substr(0, 200);
        EXPECT_NE(std::string::npos, answer.find("Connection: close\r\n")) << c.what;
        EXPECT_NE(std::string::npos, answer.find("Content-Length: 0\r\n")) << c.what;
        EXPECT_EQ(std::string::npos, answer.find("<open>")) << c.what << ": the server kept the connection";
    }
    // A refused request must not be recorded as an exchange, even where its head was complete and
    // only the body was wrong.
    EXPECT_TRUE(server.exchanges().empty());
    EXPECT_TRUE(eventually([&] { return server.live() == 0; }));
}

TEST(CommunicationServer, CutShortBodyNeverCompletes)
{
    HTTPTestServer server(hello);
    // The first request promises ten bytes and sends four. The second sends a whole chunk but
    // never the zero-size chunk that ends a body.
    std::vector<std::string> answers =
        rawExchanges(server.port(),
                     {"POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nhalf",
                      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"},
                     30.0, true);
    // Nothing at all may come back: neither an answer to the partial body nor an error status.
    EXPECT_EQ(std::vector<std::string>(2, ""), answers);
    EXPECT_TRUE(eventually([&] { return server.disconnected() == 2; }));
    // Looked at only after both connections have ended, when no further bytes can complete a body.
    EXPECT_TRUE(server.exchanges().empty());
}

TEST(CommunicationServer, SplitAndSlowRequestsAreAnsweredAlike)
{
    HTTPTestServer server(bodySize);
    // The 63-byte request goes out on four connections in steps of 1, 3, 7 and all 63 bytes, so
    // the cuts fall inside the request line, the fields, the blank line and the body. Reading
    // stops once the head is complete and the data ends in "11", the size echoed by bodySize.
    const char* program = R"PY(
import socket, sys, time
port = int(sys.argv[1])
req = b"POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\nhello world"
answers = []
for step in (1, 3, 7, len(req)):
    s = socket.create_connection(("127.0.0.1", port))
    for i in range(0, len(req), step):
        s.sendall(req[i:i + step]); time.sleep(0.001)
    got = b""
    while b"\r\n\r\n" not in got or not got.endswith(b"11"):
        chunk = s.recv(1000)
        if not chunk: break
        got += chunk
    answers.append(got.split(b"\r\n")[0] + b" " + got[-2:])
    s.close()
print(b"|".join(answers).decode())
)PY";
    EXPECT_EQ("HTTP/1.1 200 OK 11|HTTP/1.1 200 OK 11|HTTP/1.1 200 OK 11|HTTP/1.1 200 OK 11\n",
              TestSupport::runPython(program, {std::to_string(server.port())}));
}

// Bodies handed over whole (no body stream): each as its head frames it,
// around the size that still rides in the head's buffer and past what one
// send gathers, all on one connection.
TEST(CommunicationServer, BodiesHeldWholeGoOutAsTheirHeadsFrame)
{
    // The bytes run 3, 10, 17 and so on and repeat only every 251, a prime, so data shifted by a
    // power of two such as 16384 does not match. The Python program below computes the same
    // formula, and the two must change together.
    auto pattern = [](size_t size) {
        std::string bytes(size, '\0');
        for (size_t i = 0; i < size; ++i) bytes[i] = (char)((i * 7 + 3) % 251);
        return bytes;
    };
    HTTPTestServer server([&](const HTTPHeader& request, const HTTPTestServer::Exchange&) {
        HTTPTestServer::Answer answer;
        // For "/short/5" the second slash is at 6, which gives the kind "short" and the size 5.
        const std::string path = request.url.getPath(true);  // "/<kind>/<size>"
        const size_t slash = path.find('/', 1);
        const std::string kind = path.substr(1, slash - 1);
        const size_t size = std::stoul(path.substr(slash + 1));
        answer.body = pattern(size);
        // A 204 carries no body, so the bytes set above must be held back, and the client expects
        // no Content-Length either.
        if (kind == "nobody") answer.status = 204;
        // The head announces three bytes of a five-byte body. Only three may go out, or the other
        // two would be read as the start of the next answer.
        if (kind == "short") answer.fields = {{"Content-Length", "3"}};
        return answer;
    });
    // Each case depends on the one before leaving the connection in step. That is why a plain GET
    // of five bytes comes last: it would stumble over anything left behind by the HEAD, the 204 or
    // the shortened body.
    const char* program = R"PY(
import http.client, sys
def pattern(n):
    return bytes((i * 7 + 3) % 251 for i in range(n))
c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=120)
cases = [("GET", "/size/0", 200, 0), ("GET", "/size/5", 200, 5), ("GET", "/size/16384", 200, 16384),
         ("GET", "/size/16385", 200, 16385), ("GET", "/size/3145728", 200, 3145728),
         ("HEAD", "/size/70000", 200, 0), ("GET", "/nobody/9", 204, 0), ("GET", "/short/5", 200, 3),
         ("GET", "/size/5", 200, 5)]
for method, path, status, size in cases:
    c.request(method, path)
    r = c.getresponse()
    got = r.read()
    length = r.getheader("Content-Length")
    print(path, method, r.status == status, got == pattern(size), length)
)PY";
    const std::string out = TestSupport::runPython(program, {std::to_string(server.port())});
    EXPECT_EQ("/size/0 GET True True 0\n"
              "/size/5 GET True True 5\n"
              "/size/16384 GET True True 16384\n"
              "/size/16385 GET True True 16385\n"
              "/size/3145728 GET True True 3145728\n"
              "/size/70000 HEAD True True 70000\n"
              "/nobody/9 GET True True None\n"
              "/short/5 GET True True 3\n"
              "/size/5 GET True True 5\n",
              out);
    EXPECT_EQ(1, server.accepted());
}
