// ctest-timeout: 900
// The engine carrying our body streams on the serving side: files served
// and uploads stored, checked with curl, md5sum and wrk.
#include "HTTPTestServer.h"
#include "LogCapture.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>

using namespace Public::Network;
using TestSupport::HTTPTestServer;
using TestSupport::runCommand;
using TestSupport::shellQuote;

namespace {

HTTPTestServer::Responder serveFile(const std::string& path)
{
    return [path](const HTTPHeader&, const HTTPTestServer::Exchange&) {
        HTTPTestServer::Answer answer;
        answer.file = path;
        return answer;
    };
}

// The value of a field in curl's dump of the answer's head.
std::string field(const std::string& head, const std::string& name)
{
    std::istringstream lines(head);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.size() > name.size() + 2 && strncasecmp(line.c_str(), (name + ": ").c_str(), name.size() + 2) == 0) {
            std::string value = line.substr(name.size() + 2);
            while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
            return value;
        }
    }
    return std::string();
}

}  // namespace

// ETag is the file's MD5 as md5sum prints it; the bytes arrive exact.
TEST(EngineBodies, ServedFileMatchesMd5sumAndItsBytes)
{
    TestSupport::TempDir dir;
    const std::string path = dir.file("clip.mp4");
    TestSupport::writeFile(path, TestSupport::randomBytes(5 << 20, 17));
    HTTPTestServer server(serveFile(path));
    const std::string head = runCommand("curl -s -D - -o " + shellQuote(dir.file("got")) + " " + server.url("/clip"));
    EXPECT_EQ(runCommand("md5sum " + shellQuote(path) + " | cut -c1-32"), field(head, "ETag") + "\n");
    EXPECT_EQ("video/mp4", field(head, "Content-Type"));
    EXPECT_EQ(std::to_string(5 << 20), field(head, "Content-Length"));
    EXPECT_EQ(TestSupport::sha256sumOf(path), TestSupport::sha256sumOf(dir.file("got")));
}

// Positions are unsigned: a sparse 3 GiB file is announced with its
// length. (HEAD: sending 3 GiB through an instrumented build takes minutes;
// the store tests read such a file to its last byte.) The answer waits for
// the file's MD5, which on a loaded machine under a sanitizer takes minutes:
// curl waits as long as the test may run.
TEST(EngineBodies, SparseThreeGiBFileKeepsItsLength)
{
    TestSupport::TempDir dir;
    const std::string path = dir.file("big.bin");
    runCommand("truncate -s 3G " + shellQuote(path));
    HTTPTestServer server(serveFile(path));
    const std::string head = runCommand("curl -s -I -m 780 " + server.url("/big"));
    EXPECT_NE(std::string::npos, head.find("HTTP/1.1 200")) << head;
    EXPECT_EQ("3221225472", field(head, "Content-Length")) << head;
}

// Uploads land in the file store byte-exact; a save file that cannot be
// made never gives a 200 with an empty body.
TEST(EngineBodies, UploadsIntoFileStores)
{
    TestSupport::TempDir dir;
    const std::string file = dir.file("upload.bin");
    TestSupport::writeFile(file, TestSupport::randomBytes(20 << 20, 23));
    const std::string expected = TestSupport::sha256sumOf(file);
    const std::string stored = dir.file("stored");
    ASSERT_EQ(0, ::mkdir(stored.c_str(), 0700));
    const std::string hows[] = {"--data-binary @", "-H 'Transfer-Encoding: chunked' -T "};
    {
        HTTPTestServer server(
            [](const HTTPHeader&, const HTTPTestServer::Exchange&) { return HTTPTestServer::Answer(); }, stored);
        for (const std::string& how : hows) {
            EXPECT_EQ("200", runCommand("curl -s -o /dev/null -w '%{http_code}' " + how + shellQuote(file) + " " +
                                        server.url("/up")))
                << how;
        }
        for (const HTTPTestServer::Exchange& exchange : server.exchanges()) {
            EXPECT_EQ(expected, TestSupport::sha256sumOf(exchange.bodyFile)) << exchange.bodyFile;
        }
    }
    TestSupport::LogCapture log;
    HTTPTestServer missing(
        [](const HTTPHeader&, const HTTPTestServer::Exchange&) { return HTTPTestServer::Answer(); },
        dir.file("no/such/folder"));
    for (const std::string& how : hows) {
        const std::string code = runCommand("curl -s -o /dev/null -m 20 -w '%{http_code}' " + how +
                                            shellQuote(file) + " " + missing.url("/up"));
        EXPECT_NE("200", code) << how;
    }
    EXPECT_TRUE(missing.exchanges().empty());
    EXPECT_TRUE(log.contains("refused"));
}

// Keep-alive load: every request answered, none timed out. Under a sanitizer
// on a loaded machine single answers can take about 2 s (wrk's default
// time-out), so only a stalled request, not a slow one, counts.
TEST(EngineBodies, WrkGetsNoErrors)
{
    HTTPTestServer server(
        [](const HTTPHeader&, const HTTPTestServer::Exchange&) {
            HTTPTestServer::Answer answer;
            answer.body = "hello";
            return answer;
        },
        std::string(), 2);
    const std::string out = runCommand("wrk -t2 -c64 -d5s --timeout 10s " + server.url("/hello") + " 2>&1");
    EXPECT_NE(std::string::npos, out.find("Requests/sec:")) << out;
    EXPECT_EQ(std::string::npos, out.find("Socket errors")) << out;
    EXPECT_EQ(std::string::npos, out.find("Non-2xx")) << out;
}
