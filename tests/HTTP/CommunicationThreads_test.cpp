// ctest-labels: threaded
// ctest-timeout: 300
// Engines under several threads at once: I/O threads completing receives
// and sends while a timer thread runs the once-a-second step, owners post,
// restart, close and let engines go inside their own callbacks.
#include "HTTPTestServer.h"

#include "Eventually.h"
#include "TestSupport.h"

#include "Socket/Communication.h"
#include "Socket/ReadContent.h"
#include "Socket/TCPClient.h"
#include "Socket/WriteContent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

using namespace Public::Network;
using Public::Base::SharedBuffer;
using TestSupport::HTTPTestServer;
using TestSupport::eventually;

namespace {

// Runs server.tick() on its own thread until it goes.
class Ticker {
public:
    // The step is copied into the thread, runs once at once and then again about 2 ms after each
    // return, so steps of one Ticker never overlap.
    explicit Ticker(std::function<void()> step) : thread([this, step] {
        while (!stop) {
            step();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }) {}
    // Waits for a step under way. After this no step runs, so whatever the step uses may be
    // destroyed.
    ~Ticker()
    {
        stop = true;
        thread.join();
    }

private:
    // Must stay declared above thread: members are initialised in this order, and the new thread
    // reads the flag straight away.
    std::atomic<bool> stop{false};
    std::thread thread;
};

HTTPTestServer::Answer echoPath(const HTTPHeader& request, const HTTPTestServer::Exchange& exchange)
{
    HTTPTestServer::Answer answer;
    answer.body = request.url.getPath(true) + ":" + std::to_string(exchange.body.size());
    // Three-byte chunks cut even these short bodies: "/chunked?c=2:1" is 14 bytes, four chunks of
    // three and one of two.
    answer.chunkSize = request.url.getPath(false) == "/chunked" ? 3 : 0;
    return answer;
}

// The receiving owner of an engine. A disconnect and a finished session both drop its reference,
// so code that reads engine must expect null. The counters are atomic because callbacks raise them
// on I/O threads while a test reads them on its own.
class Client : public HTTPCommunicationHandler {
public:
    bool onRecvHeaderOk(Communication* engine) override
    {
        // Builds the stream for the answer's body from the head just received and keeps the body
        // in memory.
        engine->setRecvContent(std::make_shared<ReadContent>(engine->recvHeader(), nullptr, HTTPCacheType_Mem));
        return true;
    }
    void onRecvContentOk(Communication*) override { ++contents; }
    void onDisconnect(Communication*) override
    {
        ++disconnects;
        engine.reset();  // the engine goes inside its own callback
    }
    void onSessionFinish(Communication*) override
    {
        ++finishes;
        engine.reset();
    }

    std::shared_ptr<Communication> engine;
    std::atomic<int> contents{0}, disconnects{0}, finishes{0};
};

}  // namespace

TEST(CommunicationThreads, ManyClientsWhileTheTimerRuns)
{
    HTTPTestServer server(echoPath, "", 4);
    // Declared after the server, so it is destroyed first and tick() is never called on a server
    // that is gone.
    Ticker ticker([&server] { server.tick(); });

    std::vector<std::thread> clients;
    std::atomic<int> good{0};
    for (int c = 0; c < 6; ++c) {
        // c is copied because the loop changes it while the thread runs; the rest is shared by
        // reference and outlives the join.
        clients.emplace_back([&, c] {
            std::string urls;
            // Rounds 0, 3, 6 and 9 ask for the chunked answer and the other six for the plain one,
            // so a single connection can switch between both framings.
            for (int i = 0; i < 10; ++i) urls += " " + server.url((i % 3 == 0 ? "/chunked?c=" : "/p?c=") + std::to_string(c));
            std::string out = TestSupport::runCommand("curl -s -d x" + urls);
            // Ten complete answers come to 104 bytes, four of 14 and six of 8, well above the 50
            // asked for here.
            if (out.size() > 10 * 5) ++good;
        });
    }
    // Pipelined bursts: the next request waits while the engine restarts.
    const char* program = R"PY(
import socket, sys
port = int(sys.argv[1]); ok = 0
for n in range(4):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"".join(b"GET /b%d HTTP/1.1\r\nHost: x\r\n\r\n" % i for i in range(5)) +
              b"GET /last HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    got = b""
    while True:
        chunk = s.recv(65536)
        if not chunk: break
        got += chunk
    ok += got.count(b"HTTP/1.1 200 OK")
print(ok)
)PY";
    EXPECT_EQ("24\n", TestSupport::runPython(program, {std::to_string(server.port())}));
    // The joins come before both checks, since the curl threads are still adding to good and to
    // the server's exchanges until then.
    for (std::thread& t : clients) t.join();
    EXPECT_EQ(6, good.load());
    EXPECT_EQ(6 * 10 + 24, (int)server.exchanges().size());
}

TEST(CommunicationThreads, ClientEnginesClosedAndReleasedWhileReceiving)
{
    const std::string big(2 * 1024 * 1024, 'b');
    HTTPTestServer server(
        [&big](const HTTPHeader&, const HTTPTestServer::Exchange&) {
            HTTPTestServer::Answer answer;
            answer.body = big;
            answer.chunkSize = 4096;
            return answer;
        },
        "", 4);
    std::shared_ptr<IOWorker> worker = std::make_shared<IOWorker>("httpthreads", IOWorker::ThreadNum(4));

    std::vector<std::shared_ptr<Client>> owners;
    std::vector<std::thread> threads;
    std::mutex mutex;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            // Seeding with the thread's number gives every thread its own series of waits, the
            // same on each run.
            std::mt19937 random(t);
            for (int round = 0; round < 4; ++round) {
                std::shared_ptr<Client> owner = std::make_shared<Client>();
                std::shared_ptr<Socket> socket = TCPClient::create(worker, INET_IPV4);
                if (!socket->connect(NetAddr("127.0.0.1", server.port()), 5000)) continue;
                std::shared_ptr<Communication> engine = std::make_shared<Communication>(false, socket, owner, "qk");
                // Set before start(), because a callback may clear it from then on; assigning it
                // later could put back a reference the callback had already dropped.
                owner->engine = engine;
                std::shared_ptr<HTTPHeader> head = std::make_shared<HTTPHeader>();
                head->method = "GET";
                head->url = Public::Base::URL(server.url("/big"));
                engine->start(SharedBuffer());
                engine->setSendHeaderContentAndPostSend(head, std::make_shared<WriteContent>(head, nullptr, HTTPCacheType_Mem));
                // Five timer steps with random waits below 3 ms let the close and restart that
                // follow fall at varying points of the 2 MiB answer.
                for (int i = 0; i < 5; ++i) {
                    engine->onPoolTimerProc();
                    std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
                }
                if (round % 2 == 0) engine->close();  // mid-body or after it
                // In even rounds this reaches an engine that was just closed, in odd rounds one
                // that may still be receiving. No result is checked here; what counts is that
                // everything is released in the end.
                engine->restart();
                engine->onPoolTimerProc();
                engine.reset();
                // owners is shared by six threads. The lock is taken only for the push, after the
                // slow part of the round.
                std::lock_guard<std::mutex> guard(mutex);
                owners.push_back(owner);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    for (std::shared_ptr<Client>& owner : owners) {
        // The local copy keeps the engine alive through close(), even if a callback clears the
        // owner's reference meanwhile.
        std::shared_ptr<Communication> engine = owner->engine;
        if (engine) engine->close();
        owner->engine.reset();
    }
    owners.clear();
    EXPECT_TRUE(eventually([&] { return server.live() == 0; }));
    // Taken while the worker still exists. It expires only when the last strong reference is gone,
    // so anything still holding the context fails the test.
    std::weak_ptr<IOWorker::IOWorkerContent> content = worker->getIOContext();
    worker.reset();
    EXPECT_TRUE(eventually([&] { return content.expired(); }));
}

// A chunked request body written on one thread while the engine's pump
// pops it on the I/O threads and a timer thread steps the engine.
TEST(CommunicationThreads, BodyWrittenWhileThePumpPops)
{
    HTTPTestServer server(
        [](const HTTPHeader&, const HTTPTestServer::Exchange& exchange) {
            HTTPTestServer::Answer answer;
            answer.body = std::to_string(exchange.body.size());
            return answer;
        },
        "", 4);
    std::shared_ptr<IOWorker> worker = std::make_shared<IOWorker>("httpwriter", IOWorker::ThreadNum(4));

    // Joins the two ends of an upload: a notice from the body leads to pump(), which hands head
    // and body to the engine, and the finish notice tells the engine that no more will come.
    class Writer : public Client, public WriteContenNotify {
    public:
        void WriteNotify() override { pump(); }
        void WriteFinishNotify() override
        {
            std::shared_ptr<Communication> current = engine;
            if (current) current->setSendContentFinish();
        }
        void ReadReady() override {}
        void pump()
        {
            // The copy keeps the engine alive during the call; with no engine set, the notice does
            // nothing.
            std::shared_ptr<Communication> current = engine;
            if (current) current->setSendHeaderContentAndPostSend(head, body);
        }
        std::shared_ptr<HTTPHeader> head = std::make_shared<HTTPHeader>();
        std::shared_ptr<WriteContent> body;
    };
    std::shared_ptr<Writer> writer = std::make_shared<Writer>();
    writer->head->method = "POST";
    writer->head->url = Public::Base::URL(server.url("/upload"));
    // The body gets a plain pointer to the writer, which itself owns the body, so the writer must
    // outlive every notice.
    writer->body = std::make_shared<WriteContent>(writer->head, writer.get(), HTTPCacheType_Mem);

    std::shared_ptr<Socket> socket = TCPClient::create(worker, INET_IPV4);
    ASSERT_TRUE(socket->connect(NetAddr("127.0.0.1", server.port()), 5000));
    std::shared_ptr<Communication> engine = std::make_shared<Communication>(false, socket, writer, "qk");
    writer->engine = engine;
    engine->start(SharedBuffer());
    // The step holds its own reference to the engine, so the engine cannot go before this ticker
    // does.
    std::unique_ptr<Ticker> ticker(new Ticker([engine] { engine->onPoolTimerProc(); }));

    const std::string piece = TestSupport::randomBytes(1000, 9);
    // The first chunk marks the head chunked before its notice posts it.
    std::thread producer([&] {
        // Sizes run from 1 to 1000 twice; the largest is exactly the length of piece. The sum is
        // 2000 * 1001 / 2 = 1001000 bytes, the figure checked below.
        for (int i = 0; i < 2000; ++i) writer->body->writeChunk(piece.data(), (unsigned int)(i % 1000 + 1));
        writer->body->writeChunkEnd();
    });
    producer.join();
    // The answer's body arriving shows that the server took the whole upload, so its exchange can
    // be read now.
    ASSERT_TRUE(eventually([&] { return writer->contents == 1; }, 60000));
    std::vector<HTTPTestServer::Exchange> exchanges = server.exchanges();
    ASSERT_EQ(1u, exchanges.size());
    EXPECT_EQ(2000u * 1001 / 2, exchanges[0].body.size());
    EXPECT_EQ("chunked", exchanges[0].request->header("Transfer-Encoding").toString());

    // The timer thread stops first, so no step runs during the close. Then each remaining
    // reference is dropped before the worker's context is expected to expire.
    ticker.reset();
    engine->close();
    writer->engine.reset();
    engine.reset();
    socket.reset();
    std::weak_ptr<IOWorker::IOWorkerContent> content = worker->getIOContext();
    worker.reset();
    EXPECT_TRUE(eventually([&] { return content.expired(); }));
}
