// ctest-labels: threaded
// ctest-timeout: 1800
// Fetching with both forms into memory, a save file and the receive
// callback, from python's http.server, nginx over https and openssl
// s_server -WWW; IPv6, chunked bodies, redirects and default fields.
#include "HTTPClientTestKit.h"
#include "HTTPTestServer.h"
#include "LibraryStopwatch.h"
#include "TlsTestCA.h"

#include "../../bench/ApachePeer.h"

#include "HTTP/HTTPClock.h"
#include "Socket/HTTPClient.h"
#include "Socket/NetAddr.h"
#include "Socket/TCPClient.h"

#include <gtest/gtest.h>

#include <atomic>

using namespace HTTPClientTestKit;
using Public::Base::URL;

namespace {

enum class Form { Blocking, Callback };
enum class Sink { Memory, SaveFile, ReceiveCallback, CallbackAndSaveFile };

// A clock that stands still, for exchanges whose end must not be a time-out.
uint64_t stoppedClock() { return 7000000; }

struct Fetched {
    int status = 0;
    std::string body;
    int receiveCalls = 0;
    std::string saved;  // the save file, for CallbackAndSaveFile
};

class FetchTest : public WorkerTest {
protected:
    void TearDown() override
    {
        httpClock().set(nullptr);
        WorkerTest::TearDown();
    }

    // One exchange of req in the form into the sink.
    Fetched fetch(const std::shared_ptr<HTTPClientRequest>& req, Form form, Sink sink)
    {
        Fetched out;
        std::shared_ptr<std::string> received = std::make_shared<std::string>();
        std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
        const bool withCallback = sink == Sink::ReceiveCallback || sink == Sink::CallbackAndSaveFile;
        if (withCallback) {
            req->recvCallback() = HTTPClientRequest::RecvCallback(
                [received, calls](const std::weak_ptr<Socket>&, const std::shared_ptr<HTTPHeader>&, const char* data,
                                  unsigned int len) {
                    received->append(data, len);
                    ++*calls;
                });
        }
        std::string saveFile =
            sink == Sink::SaveFile || sink == Sink::CallbackAndSaveFile ? files.file("saved.bin") : std::string();
        ::unlink(saveFile.c_str());
        std::shared_ptr<HTTPClientResponse> response;
        std::shared_ptr<HTTPClient> httpClient = client();
        if (form == Form::Blocking) {
            response = httpClient->request(req, saveFile);
        } else {
            Recorder recorder;
            EXPECT_TRUE(httpClient->request(req, recorder.callback(), saveFile));
            response = recorder.wait(60000);
        }
        if (!response) return out;
        out.status = response->header()->statuscode;
        out.receiveCalls = *calls;
        if (sink == Sink::Memory) out.body = bodyOf(response);
        if (sink == Sink::SaveFile) out.body = TestSupport::readFile(saveFile);
        if (sink == Sink::ReceiveCallback) {
            out.body = *received;
            EXPECT_EQ(response->content()->size(), 0u) << "a receive callback leaves no body in the response";
        }
        if (sink == Sink::CallbackAndSaveFile) {
            out.body = *received;
            out.saved = TestSupport::readFile(saveFile);
            EXPECT_EQ(response->content()->cacheFileName(), saveFile);
        }
        return out;
    }

    void fetchEverywayFrom(const std::string& url, const std::string& expected)
    {
        for (Form form : {Form::Blocking, Form::Callback}) {
            for (Sink sink : {Sink::Memory, Sink::SaveFile, Sink::ReceiveCallback}) {
                SCOPED_TRACE("form " + std::to_string((int)form) + " sink " + std::to_string((int)sink));
                Fetched got = fetch(get(url, 20000), form, sink);
                EXPECT_EQ(got.status, 200);
                EXPECT_EQ(got.body.size(), expected.size());
                EXPECT_TRUE(got.body == expected) << "body differs";
            }
        }
    }

    TestSupport::TempDir files;
    TestSupport::TempDir docroot;
};

const size_t TenMiB = 10 * 1024 * 1024;

TEST_F(FetchTest, TenMiBFromPythonHttpServerEveryFormEverySink)
{
    std::string data = TestSupport::randomBytes(TenMiB, 7);
    TestSupport::writeFile(docroot.file("big.bin"), data);
    std::unique_ptr<Server> server = pythonHTTPServer(docroot.path());
    fetchEverywayFrom(server->url("/big.bin"), data);

    Fetched missing = fetch(get(server->url("/missing")), Form::Blocking, Sink::Memory);
    EXPECT_EQ(missing.status, 404);
}

TEST_F(FetchTest, TenMiBOverHttpsFromNginxAndCloseDelimitedFromSServer)
{
    TestSupport::TlsTestCA& ca = TestSupport::TlsTestCA::instance();
    ca.trust();
    std::string data = TestSupport::randomBytes(TenMiB, 8);
    TestSupport::writeFile(docroot.file("big.bin"), data);
    {
        Nginx nginx(docroot.path(), ca.file("localhost.pem"), ca.file("leaf.key"));
        fetchEverywayFrom(nginx.sslURL("/big.bin"), data);
        // The certificate names 127.0.0.1 too: an address is checked as one.
        EXPECT_EQ(fetch(get(nginx.sslURL("/big.bin", "127.0.0.1")), Form::Blocking, Sink::Memory).status, 200);
        // Scheme case does not matter.
        EXPECT_EQ(fetch(get("HTTPS://localhost:" + std::to_string(nginx.sslPort) + "/big.bin"), Form::Blocking,
                        Sink::Memory).body.size(),
                  data.size());
    }
    // s_server -WWW answers HTTP/1.0 without a length: the body runs to the
    // end of the connection.
    uint16_t port = TestSupport::freeLoopbackPort();
    std::string accept = "127.0.0.1:" + std::to_string(port);
    std::string script = "cd " + TestSupport::shellQuote(docroot.path()) + " && exec openssl s_server -accept " +
                         accept + " -cert " + ca.file("localhost.pem") + " -key " + ca.file("leaf.key") + " -WWW";
    Server sServer({"sh", "-c", script}, port);
    fetchEverywayFrom("https://localhost:" + std::to_string(port) + "/big.bin", data);
}

TEST_F(FetchTest, ReceiveCallbackGetsOnlyTheBodyOfA200)
{
    TestSupport::writeFile(docroot.file("a.txt"), "a 200 body");
    std::unique_ptr<Server> server = pythonHTTPServer(docroot.path());
    for (Form form : {Form::Blocking, Form::Callback}) {
        // python's 404 carries an HTML body: neither kept nor passed on.
        Fetched missing = fetch(get(server->url("/missing"), 10000), form, Sink::ReceiveCallback);
        EXPECT_EQ(missing.status, 404);
        EXPECT_EQ(missing.receiveCalls, 0);
        EXPECT_EQ(missing.body, "");
        Fetched found = fetch(get(server->url("/a.txt"), 10000), form, Sink::ReceiveCallback);
        EXPECT_EQ(found.status, 200);
        EXPECT_EQ(found.body, "a 200 body");
    }
}

// With a receive callback and a save file both, the callback gets the
// body's bytes and the save file keeps them: a plain body from python's
// http.server, a chunked one (decoded in both) from a raw peer.
TEST_F(FetchTest, ReceiveCallbackAndSaveFileBothGetTheBody)
{
    const std::string plain = TestSupport::randomBytes(300000, 11);
    TestSupport::writeFile(docroot.file("plain.bin"), plain);
    std::unique_ptr<Server> server = pythonHTTPServer(docroot.path());
    const int chunkedTotal = 100000;
    Peer chunked("chunked", std::to_string(chunkedTotal));
    std::string decoded;
    for (int i = 0; i < chunkedTotal; ++i) decoded += (char)(i % 251);

    const std::pair<std::string, std::string> sources[] = {{server->url("/plain.bin"), plain},
                                                           {chunked.url("/c"), decoded}};
    for (const auto& source : sources) {
        for (Form form : {Form::Blocking, Form::Callback}) {
            SCOPED_TRACE(source.first + " form " + std::to_string((int)form));
            Fetched got = fetch(get(source.first, 20000), form, Sink::CallbackAndSaveFile);
            EXPECT_EQ(got.status, 200);
            EXPECT_TRUE(got.body == source.second) << "callback got " << got.body.size() << " bytes";
            EXPECT_TRUE(got.saved == source.second) << "save file holds " << got.saved.size() << " bytes";
        }
    }
}

// Interim answers (100, then 103 with a field) are read past: the 200 that
// follows is the response.
TEST_F(FetchTest, InterimAnswersAreReadPast)
{
    Peer peer("interim");
    for (Form form : {Form::Blocking, Form::Callback}) {
        for (Sink sink : {Sink::Memory, Sink::ReceiveCallback}) {
            Fetched got = fetch(get(peer.url("/i"), 10000), form, sink);
            EXPECT_EQ(got.status, 200);
            EXPECT_EQ(got.body, "hello");
        }
    }
}

// Only a 101 switches protocols: an answer that merely offers an upgrade
// (Apache with h2c adds "Upgrade" and "Connection: Upgrade" to every one)
// is framed by its length, its chunks or the close, as curl reads it.
TEST_F(FetchTest, AnswersOfferingAnUpgradeAreFramedAsCurlFramesThem)
{
    const std::string offer = "Upgrade: h2,h2c\r\nConnection: Upgrade\r\n";
    struct Case {
        const char* what;
        std::string answer;
        bool close;
        int status;
        const char* body;
    } cases[] = {
        {"200 with a length, held", "HTTP/1.1 200 OK\r\n" + offer + "Content-Length: 5\r\n\r\nhello", false, 200, "hello"},
        {"200 with a length, closed", "HTTP/1.1 200 OK\r\n" + offer + "Content-Length: 5\r\n\r\nhello", true, 200, "hello"},
        {"200 chunked, held", "HTTP/1.1 200 OK\r\n" + offer + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         false, 200, "hello"},
        {"200 without a length, closed", "HTTP/1.1 200 OK\r\n" + offer + "\r\nhello", true, 200, "hello"},
        {"204, held", "HTTP/1.1 204 No Content\r\n" + offer + "\r\n", false, 204, ""},
        {"304 with a length, held", "HTTP/1.1 304 Not Modified\r\n" + offer + "Content-Length: 7\r\n\r\n", false, 304, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string arg = TestSupport::hexOf(c.answer) + (c.close ? ",close" : "");
        Peer ours("raw", arg);
        Fetched got = fetch(get(ours.url("/x"), 30000), Form::Callback, Sink::Memory);
        EXPECT_EQ(c.status, got.status);
        EXPECT_EQ(c.body, got.body);
        Peer theirs("raw", arg);
        EXPECT_EQ(std::string(c.body) + "|" + std::to_string(c.status),
                  TestSupport::runCommand("curl -s -m 10 --noproxy '*' -w '|%{http_code}' " +
                                          TestSupport::shellQuote(theirs.url("/x"))));
    }
}

// Apache httpd with mod_http2 offering h2c over plain TCP: a file arrives
// as curl gets it, though every answer carries the offer.
TEST_F(FetchTest, FileFromApacheOfferingH2cArrivesAsToCurl)
{
    BenchSupport::ApachePeer::Options options;
    options.modules = {"http2"};
    options.serverLines = "Protocols h2 h2c http/1.1\n";
    BenchSupport::ApachePeer apache(options);
    TestSupport::writeFile(apache.documentRoot() + "/x", "hello");
    const std::string curled =
        TestSupport::runCommand("curl -s -i -m 10 --noproxy '*' " + TestSupport::shellQuote(apache.url("/x")));
    EXPECT_NE(std::string::npos, curled.find("\r\nUpgrade: h2,h2c\r\n")) << curled;
    EXPECT_EQ("hello", curled.substr(curled.find("\r\n\r\n") + 4)) << curled;
    for (Form form : {Form::Blocking, Form::Callback}) {
        Fetched got = fetch(get(apache.url("/x"), 10000), form, Sink::Memory);
        EXPECT_EQ(200, got.status) << apache.errorLogText();
        EXPECT_EQ("hello", got.body);
    }
}

TEST_F(FetchTest, GivenSocketSendsAtOnceWhenConnectedAndConnectsWhenNot)
{
    TestSupport::writeFile(docroot.file("a.txt"), "over a given socket");
    std::unique_ptr<Server> server = pythonHTTPServer(docroot.path());
    for (bool connectFirst : {true, false}) {
        SCOPED_TRACE(connectFirst ? "connected" : "not connected");
        std::shared_ptr<Socket> sock = TCPClient::create(worker, INET_IPV4);
        ASSERT_TRUE(sock);
        if (connectFirst) {
            ASSERT_TRUE(sock->connect(NetAddr("127.0.0.1", server->port), 5000));
        }
        std::shared_ptr<HTTPClient> overSocket = std::make_shared<HTTPClient>(sock, "qk-test");
        std::shared_ptr<HTTPClientRequest> req = get(server->url("/a.txt"), 10000);
        std::atomic<int> connects{0};
        req->connectCallback() =
            HTTPClientRequest::ConnectCallback([&](const std::shared_ptr<HTTPClientRequest>&) { ++connects; });
        std::shared_ptr<HTTPClientResponse> response = overSocket->request(req);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->header()->statuscode, 200);
        EXPECT_EQ(bodyOf(response), "over a given socket");
        EXPECT_EQ(connects.load(), connectFirst ? 0 : 1);
        EXPECT_EQ(overSocket->getSocket().get(), sock.get());
    }
    // A null socket: a client whose requests do not start.
    EXPECT_FALSE(std::make_shared<HTTPClient>(std::shared_ptr<Socket>(), "qk-test")->request(get(server->url("/a.txt"))));
}

TEST_F(FetchTest, WrongHostCertificateAnswers500AfterTheHandshakeLimit)
{
    TestSupport::TlsTestCA& ca = TestSupport::TlsTestCA::instance();
    ca.trust();
    TestSupport::writeFile(docroot.file("a.txt"), "a");
    Nginx nginx(docroot.path(), ca.file("other.pem"), ca.file("leaf.key"));
    // The request's own time-out never comes: the 500 is the handshake's.
    httpClock().set(stoppedClock);
    const TestSupport::LibraryStopwatch stopwatch;
    std::shared_ptr<HTTPClientResponse> response = client()->request(get(nginx.sslURL("/a.txt")));
    const uint64_t took = stopwatch.elapsedMs();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->header()->statuscode, 500);
    EXPECT_EQ(response->header()->statusmsg, "Socket Disconnect");
    EXPECT_GE(took, 10000u);
}

TEST_F(FetchTest, IPv6LiteralURLKeepsBracketsInHost)
{
    TestSupport::writeFile(docroot.file("six.txt"), "over six");
    uint16_t port = TestSupport::freeLoopbackPort();
    TestSupport::PeerProcess server(
        {"python3", "-m", "http.server", std::to_string(port), "--bind", "::1", "--directory", docroot.path()});
    std::string url = "http://[::1]:" + std::to_string(port) + "/six.txt";
    std::shared_ptr<HTTPClientResponse> response;
    ASSERT_TRUE(TestSupport::eventually(
        [&] {
            response = client()->request(get(url, 2000));
            return response && response->header()->statuscode == 200;
        },
        120000, 100));
    EXPECT_EQ(bodyOf(response), "over six");

    // The head that went out, as a peer sees it.
    Peer peer("digest", "v6");
    std::shared_ptr<HTTPClientRequest> req = get("http://u:p@[::1]:" + std::to_string(peer.port) + "/x", 10000);
    std::shared_ptr<HTTPClientResponse> answer = client()->request(req);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->header()->statuscode, 200);
    EXPECT_EQ(req->header()->header("Host").toString(), "[::1]:" + std::to_string(peer.port));
}

TEST_F(FetchTest, ChunkedBodyReachesReceiveCallbackDecodedAndEndsAtItsLastChunk)
{
    // At once, and with every size line split over two receives. The clock
    // stands still, so no time-out ends an exchange.
    httpClock().set(stoppedClock);
    for (int total : {100000, 5000}) {
        Peer peer("chunked", std::to_string(total) + (total == 5000 ? ",split" : ""));
        std::string expected;
        for (int i = 0; i < total; ++i) expected += (char)(i % 251);
        for (Form form : {Form::Blocking, Form::Callback}) {
            for (Sink sink : {Sink::Memory, Sink::ReceiveCallback}) {
                // The peer keeps the connection open: only the last chunk ends it.
                Fetched got = fetch(get(peer.url("/c"), 20000), form, sink);
                EXPECT_EQ(got.status, 200) << total;
                EXPECT_TRUE(got.body == expected) << total << " bytes " << got.body.size();
            }
        }
    }
}

TEST_F(FetchTest, RedirectAndDefaultFieldsAsTheServerSeesThem)
{
    std::vector<std::string> seen;
    std::mutex seenMutex;
    TestSupport::HTTPTestServer server([&](const HTTPHeader& request, const TestSupport::HTTPTestServer::Exchange&) {
        TestSupport::HTTPTestServer::Answer answer;
        {
            std::lock_guard<std::mutex> guard(seenMutex);
            seen.push_back(request.header("Host").toString() + "|" + request.header("Accept").toString() + "|" +
                           request.header("User-Agent").toString());
        }
        if (request.url.getPath(false) == "/moved") {
            answer.status = 302;
            answer.fields.push_back({"Location", "/elsewhere"});
        }
        answer.body = "x";
        return answer;
    });
    std::shared_ptr<HTTPClientResponse> moved = client()->request(get(server.url("/moved")));
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->header()->statuscode, 302);
    EXPECT_EQ(moved->header()->header("Location").toString(), "/elsewhere");

    std::shared_ptr<HTTPClientRequest> own = get(server.url("/own"));
    own->header()->push("Host", "example.test");
    own->header()->push("Accept", "text/plain");
    ASSERT_TRUE(client()->request(own));
    std::lock_guard<std::mutex> guard(seenMutex);
    ASSERT_EQ(seen.size(), 2u) << "the redirect is not followed";
    EXPECT_EQ(seen[0], "127.0.0.1:" + std::to_string(server.port()) + "|*/*|qk-test");
    EXPECT_EQ(seen[1], "example.test|text/plain|qk-test");
}

}  // namespace
