// ctest-timeout: 540
// The engine on the connecting side, over our TCP client, against one python
// server (http.server and raw answers) shared by the cases; pauses and idle
// time on a moved clock.
#include "HTTP/HTTPClock.h"
#include "HTTPTestServer.h"

#include "Eventually.h"
#include "LogCapture.h"
#include "SocketPeers.h"
#include "TestSupport.h"

#include "Socket/Communication.h"
#include "Socket/ReadContent.h"
#include "Socket/TCPClient.h"
#include "Socket/WriteContent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>

using namespace Public::Network;
using Public::Base::SharedBuffer;
using TestSupport::eventually;

namespace {

std::atomic<uint64_t> gNow{1000000};
uint64_t fakeNow() { return gNow.load(); }

class Recorder : public HTTPCommunicationHandler {
public:
    bool onRecvHeaderOk(Communication* engine) override
    {
        sink = std::make_shared<ReadContent>(engine->recvHeader(), nullptr, HTTPCacheType_Mem);
        engine->setRecvContent(sink);
        ++heads;
        return true;
    }
    void onRecvContentOk(Communication*) override
    {
        contentBeforeDisconnect = disconnects == 0;
        ++contents;
    }
    void onDisconnect(Communication*) override { ++disconnects; }
    void onSessionFinish(Communication*) override { ++finishes; }
    void onRecvData(Communication*, const char*, unsigned int len) override { dataBytes += len; }

    std::shared_ptr<ReadContent> sink;
    std::atomic<int> heads{0}, contents{0}, disconnects{0}, finishes{0};
    std::atomic<bool> contentBeforeDisconnect{false};
    std::atomic<uint64_t> dataBytes{0};
};

// One python server for every case: python's http.server for the files of
// its folder; GET or HEAD /raw/HEX answers the bytes HEX and holds the
// connection until the client goes (/raw/HEX/close: closes after); GET
// /pause sends 32 MiB, and once the client has stopped reading for 3 s,
// writes what it sent so far to the file "sent" of its folder.
class PythonPeer {
public:
    PythonPeer() : port(TestSupport::freeLoopbackPort())
    {
        static const char* program = R"PY(
import http.server, os, socket, sys, urllib.parse
port, folder = int(sys.argv[1]), sys.argv[2]

class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=folder, **kwargs)

    def log_message(self, *args):
        pass

    def do_GET(self):
        if not self.special():
            super().do_GET()

    def do_HEAD(self):
        if not self.special():
            super().do_HEAD()

    def special(self):
        self.close_connection = True
        parts = urllib.parse.urlsplit(self.path).path.split("/")
        if parts[1:2] == ["raw"]:
            self.connection.sendall(bytes.fromhex(parts[2]))
            if parts[3:] != ["close"]:
                self.connection.recv(1)
            return True
        if parts[1:] == ["pause"]:
            self.pause()
            return True
        return False

    def pause(self):
        c, total = self.connection, 32 * 1024 * 1024
        c.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 65536)
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % total)
        c.settimeout(3); sent = 0; block = b"z" * 65536
        try:
            while sent < total:
                sent += c.send(block[:min(len(block), total - sent)])
        except socket.timeout:
            pass
        with open(os.path.join(folder, "sent.part"), "w") as f:
            f.write(str(sent))
        os.rename(os.path.join(folder, "sent.part"), os.path.join(folder, "sent"))
        c.settimeout(60)
        while sent < total:
            sent += c.send(block[:min(len(block), total - sent)])
        c.settimeout(None)
        c.recv(1)

http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler).serve_forever()
)PY";
        TestSupport::writeFile(folder.file("server.py"), program);
        process.reset(new TestSupport::PeerProcess(
            {"python3", folder.file("server.py"), std::to_string(port), folder.path()}));
        listening = TestSupport::waitForTcpListen(port);
    }

    TestSupport::TempDir folder;
    const uint16_t port;
    std::unique_ptr<TestSupport::PeerProcess> process;
    bool listening = false;
};

class CommunicationClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { python = new PythonPeer; }
    static void TearDownTestSuite()
    {
        delete python;
        python = nullptr;
    }

    void SetUp() override
    {
        ASSERT_TRUE(python->listening);
        worker = std::make_shared<IOWorker>("httpclient", IOWorker::ThreadNum(2));
    }
    void TearDown() override
    {
        if (engine) engine->close();
        engine.reset();
        Public::Network::httpClock().set(nullptr);
        std::weak_ptr<IOWorker::IOWorkerContent> content = worker->getIOContext();
        worker.reset();
        eventually([&] { return content.expired(); });
    }

    // Connects to the python server, starts an engine and posts the request.
    void request(const std::string& method, const std::string& path)
    {
        std::shared_ptr<Socket> socket = TCPClient::create(worker, INET_IPV4);
        ASSERT_TRUE(socket->connect(NetAddr("127.0.0.1", python->port), 5000));
        engine = std::make_shared<Communication>(false, socket, recorder, "qk-test");
        std::shared_ptr<HTTPHeader> head = std::make_shared<HTTPHeader>();
        head->method = method;
        head->url = Public::Base::URL("http://127.0.0.1:" + std::to_string(python->port) + path);
        head->push("Host", "127.0.0.1");
        engine->start(SharedBuffer());
        engine->setSendHeaderContentAndPostSend(head, std::make_shared<WriteContent>(head, nullptr, HTTPCacheType_Mem));
    }

    // The path the python server answers with answer; close: it closes
    // the connection after.
    static std::string rawPath(const std::string& answer, bool close)
    {
        return "/raw/" + TestSupport::hexOf(answer) + (close ? "/close" : "");
    }

    static PythonPeer* python;
    std::shared_ptr<IOWorker> worker;
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::shared_ptr<Communication> engine;
};

PythonPeer* CommunicationClientTest::python = nullptr;

}  // namespace

TEST_F(CommunicationClientTest, TenMiBFromPythonHttpServerArriveExact)
{
    const std::string body = TestSupport::randomBytes(10 * 1024 * 1024, 3);
    TestSupport::writeFile(python->folder.file("file.bin"), body);

    request("GET", "/file.bin");
    ASSERT_TRUE(eventually([&] { return recorder->contents == 1; }));
    EXPECT_EQ(200, engine->recvHeader()->statuscode);
    EXPECT_TRUE(recorder->sink->read().toStdString() == body);
    EXPECT_EQ(body.size(), recorder->dataBytes.load());
    EXPECT_TRUE(eventually([&] { return recorder->finishes == 1; }));
}

TEST_F(CommunicationClientTest, HeadAnswerEndsAtItsHead)
{
    request("HEAD", rawPath("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", false));
    ASSERT_TRUE(eventually([&] { return recorder->contents == 1; }));
    EXPECT_TRUE(recorder->contentBeforeDisconnect);
    EXPECT_EQ("100", engine->recvHeader()->header("Content-Length").toString());
    EXPECT_TRUE(eventually([&] { return recorder->finishes == 1; }));
}

TEST_F(CommunicationClientTest, NoBodyStatusesEndAtTheirHead)
{
    for (const char* status : {"204 No Content", "304 Not Modified"}) {
        recorder = std::make_shared<Recorder>();
        request("GET", rawPath(std::string("HTTP/1.1 ") + status + "\r\nContent-Length: 7\r\n\r\n", false));
        EXPECT_TRUE(eventually([&] { return recorder->contents == 1; })) << status;
        EXPECT_TRUE(recorder->contentBeforeDisconnect) << status;
        engine->close();
    }
}

// Interim answers, in one write with the final one, are read past; a 101
// is the answer itself.
TEST_F(CommunicationClientTest, InterimAnswersAreReadPastButA101IsTheAnswer)
{
    struct Case {
        const char* answer;
        int status;
        const char* body;
    } cases[] = {
        {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n"
         "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n"
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
         200, "hello"},
        {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone", 404, "gone"},
        {"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n", 101, ""},
    };
    for (const Case& c : cases) {
        recorder = std::make_shared<Recorder>();
        request("GET", rawPath(c.answer, false));
        EXPECT_TRUE(eventually([&] { return recorder->heads == 1; })) << c.answer;
        ASSERT_TRUE(engine->recvHeader()) << c.answer;
        EXPECT_EQ(c.status, engine->recvHeader()->statuscode) << c.answer;
        if (c.status != 101) {
            EXPECT_TRUE(eventually([&] { return recorder->finishes == 1; })) << c.answer;
            EXPECT_EQ(c.body, recorder->sink->read().toStdString()) << c.answer;
        }
        EXPECT_EQ(1, recorder->heads.load()) << c.answer;
        engine->close();
    }
}

TEST_F(CommunicationClientTest, CloseDelimitedBodyEndsAtClose)
{
    // A transfer coding other than chunked last runs to the close, whatever
    // length stands beside it.
    for (const char* head : {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n",
                             "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\n",
                             "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked, identity\r\n\r\n",
                             "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\n\r\n"}) {
        recorder = std::make_shared<Recorder>();
        request("GET", rawPath(std::string(head) + "all of this until close", true));
        ASSERT_TRUE(eventually([&] { return recorder->contents == 1; })) << head;
        EXPECT_EQ("all of this until close", recorder->sink->read().toStdString()) << head;
        EXPECT_TRUE(eventually([&] { return recorder->disconnects == 1; })) << head;
    }
}

// A folded line of an answer joins the field before it, as curl reads it,
// and frames nothing by itself. One right after the status line continues
// no field and is dropped (curl refuses that answer).
TEST_F(CommunicationClientTest, FoldedLinesJoinTheFieldBeforeThem)
{
    const struct {
        const char* answer;
        std::string body;
        bool asCurl;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nX: a\r\n Content-Length: 3\r\n\r\nhello", "hello", true},
        {"HTTP/1.1 200 OK\r\nX: a\r\n\tTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         "5\r\nhello\r\n0\r\n\r\n", true},
        {"HTTP/1.1 200 OK\r\n Content-Length: 3\r\n\r\nhello", "hello", false},
    };
    for (const auto& c : cases) {
        recorder = std::make_shared<Recorder>();
        request("GET", rawPath(c.answer, true));
        ASSERT_TRUE(eventually([&] { return recorder->contents == 1; })) << c.answer;
        EXPECT_EQ(c.body, recorder->sink->read().toStdString()) << c.answer;
        if (!c.asCurl) continue;
        EXPECT_EQ(c.body, TestSupport::runCommand("curl -s -m 20 --noproxy '*' --http1.1 http://127.0.0.1:" +
                                                  std::to_string(python->port) + rawPath(c.answer, true)))
            << c.answer;
    }
}

TEST_F(CommunicationClientTest, CutShortAnswersNeverComplete)
{
    for (const char* answer : {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort",
                               "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"}) {
        recorder = std::make_shared<Recorder>();
        request("GET", rawPath(answer, true));
        EXPECT_TRUE(eventually([&] { return recorder->disconnects == 1; })) << answer;
        EXPECT_EQ(0, recorder->contents) << answer;
        EXPECT_EQ(0, recorder->finishes) << answer;
    }
}

TEST_F(CommunicationClientTest, BrokenAnswersDropTheConnection)
{
    for (const char* answer : {"HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nhello",
                               "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n",
                               // The chunks would hand over gzip bytes as the body.
                               "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
                               // Folded on, the length reads "3 b": not a length.
                               "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\tb\r\n\r\nhello"}) {
        recorder = std::make_shared<Recorder>();
        request("GET", rawPath(answer, false));
        EXPECT_TRUE(eventually([&] { return recorder->disconnects == 1; })) << answer;
        EXPECT_EQ(0, recorder->contents) << answer;
        EXPECT_TRUE(engine->socket() == nullptr) << answer;
    }
}

// The second answer only offers an upgrade: it is read as any other.
TEST_F(CommunicationClientTest, EmptyBodyRuleAndIdleTestOnTheMovedClock)
{
    Public::Network::httpClock().set(fakeNow);
    for (const char* answer : {"HTTP/1.1 200 OK\r\nServer: raw\r\n\r\n",
                               "HTTP/1.1 200 OK\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n\r\n"}) {
        SCOPED_TRACE(answer);
        recorder = std::make_shared<Recorder>();
        const uint64_t start = gNow.load();
        request("GET", rawPath(answer, false));
        ASSERT_TRUE(eventually([&] { return recorder->heads == 1; }));

        gNow = start + 4999;
        engine->onPoolTimerProc();
        EXPECT_EQ(0, recorder->contents);
        gNow = start + 5000;
        engine->onPoolTimerProc();
        EXPECT_EQ(1, recorder->contents);
        ASSERT_TRUE(recorder->sink);
        EXPECT_EQ("", recorder->sink->read().toStdString());
        // The body ends the exchange as any other would; later steps add nothing.
        EXPECT_TRUE(eventually([&] { return recorder->finishes == 1; }));
        gNow = start + 10000;
        engine->onPoolTimerProc();
        EXPECT_EQ(1, recorder->contents);
        EXPECT_EQ(1, recorder->finishes);

        // The last traffic was the request written and the head read, at start.
        gNow = start + 179999;
        EXPECT_FALSE(engine->isTimeout());
        gNow = start + 180000;
        EXPECT_TRUE(engine->isTimeout());
        engine->close();
    }
}

// Without a sink the engine stops reading once 1 MiB waits; a sink set
// later gets the whole body through the timer step.
TEST_F(CommunicationClientTest, ReadingPausesWithoutASinkAndResumes)
{
    class LateSink : public Recorder {
    public:
        bool onRecvHeaderOk(Communication*) override
        {
            ++heads;
            return true;
        }
    };
    std::shared_ptr<LateSink> late = std::make_shared<LateSink>();
    recorder = late;
    const std::string sent = python->folder.file("sent");
    std::remove(sent.c_str());
    request("GET", "/pause");
    ASSERT_TRUE(eventually([&] { return TestSupport::readFile(sent).size() > 0; }));
    // 1 MiB queued, one receive unit, and what the two kernels buffer.
    const uint64_t sentWhilePaused = std::stoull(TestSupport::readFile(sent));
    EXPECT_LT(sentWhilePaused, 16u * 1024 * 1024);

    std::shared_ptr<ReadContent> sink = std::make_shared<ReadContent>(nullptr, nullptr, HTTPCacheType_Mem);
    engine->setRecvContent(sink);
    ASSERT_TRUE(eventually([&] {
        engine->onPoolTimerProc();
        return late->contents == 1;
    }, 60000));
    EXPECT_EQ(32u * 1024 * 1024, sink->size());
}

// A body held whole that comes after the head is set is not sent, and a WARN
// line says so: the peer gets the first request's bytes only.
TEST_F(CommunicationClientTest, BodyGivenAfterTheHeadIsSetIsRefusedAloud)
{
    TestSupport::HTTPTestServer server([](const HTTPHeader&, const TestSupport::HTTPTestServer::Exchange& exchange) {
        TestSupport::HTTPTestServer::Answer answer;
        answer.body = exchange.body;
        return answer;
    });
    TestSupport::LogCapture log;
    std::shared_ptr<Socket> socket = TCPClient::create(worker, INET_IPV4);
    ASSERT_TRUE(socket->connect(NetAddr("127.0.0.1", server.port()), 5000));
    engine = std::make_shared<Communication>(false, socket, recorder, "qk-test");
    engine->start(SharedBuffer());
    auto post = [](const std::string& path) {
        std::shared_ptr<HTTPHeader> head = std::make_shared<HTTPHeader>();
        head->method = "POST";
        head->url = Public::Base::URL(path);
        head->push("Host", "127.0.0.1");
        return head;
    };
    engine->setSendHeaderBodyAndPostSend(post("/first"), "first", 5);
    engine->setSendHeaderBodyAndPostSend(post("/second"), "second", 6);
    engine->setSendHeaderBodyAndPostSend(nullptr, "third", 5);
    ASSERT_TRUE(eventually([&] { return recorder->contents == 1; }));
    EXPECT_EQ("first", recorder->sink->read().toStdString());
    ASSERT_EQ(1u, server.exchanges().size());
    EXPECT_EQ("/first", server.exchanges()[0].request->url.getPath(true));
    EXPECT_EQ("first", server.exchanges()[0].body);
    EXPECT_TRUE(log.contains("HTTP body of 6 bytes not sent: a head to send is set already"));
    EXPECT_TRUE(log.contains("HTTP body of 5 bytes not sent: no head given"));
}
