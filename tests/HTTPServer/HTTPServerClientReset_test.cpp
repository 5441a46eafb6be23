// ctest-labels: threaded
// ctest-timeout: 600
// Clients that drop the connection with a reset (SO_LINGER {1,0}, then
// close), many in a row: inside the head, inside a body, while the server
// is answering, and before any byte; on the server's own port and behind a
// dispatcher once the HTTP check has the connection, plain and over TLS.
// Each resets right after its last bytes, so the server often finds both in
// one readiness event. It lets go of every connection at once: both clocks
// stand still, so no sweep can be what ends one.
#include "AcceptedDescriptors.h"
#include "../Dispatch/DispatchTestKit.h"
#include "ServerTestKit.h"

using namespace Public::Network;
using DispatchTestKit::MovedClock;
using ServerTestKit::SteppedClock;
using TestSupport::acceptedDescriptors;
using TestSupport::eventually;

namespace {

int owner;

const size_t kBodyBytes = 100000;
// More than the server's socket and the client's small window hold.
const size_t kBigAnswerBytes = 4u << 20;

// count clients one after another (python sockets; over TLS python's ssl
// over memory buffers, so ragged ends are not suppressed), each with a
// small receive window: each connects (over TLS makes its handshake),
// sends its bytes, waits for the answer's first bytes when asked, and
// resets at once. Arguments: tests/support, port, CA file ("" for plain),
// count, bytes (hex), "answer" or "-".
const char* const kClients = R"PY(
import socket, struct, sys
sys.dont_write_bytecode = True
sys.path.insert(0, sys.argv[1])
from tls_bio_client import BioClient, RawReads, client_context
port, cafile, count = int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
data, await_answer = bytes.fromhex(sys.argv[5]), sys.argv[6] == "answer"
context = client_context(cafile) if cafile else None
answered = 0
for _ in range(count):
    raw = socket.socket()
    raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    raw.settimeout(60)
    raw.connect(("127.0.0.1", port))
    tls = BioClient(raw, context) if context else None
    if tls:
        tls.handshake()
    if data and tls:
        tls.write(data)
        tls.flush()
    elif data:
        raw.sendall(data)
    if await_answer:
        for got in RawReads(raw):
            if (tls.feed(got) if tls else got):
                answered += 1
                break
    raw.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    raw.close()
print("reset", count, "answered", answered)
)PY";

enum class Way { OwnPort, Dispatcher, DispatcherTls };

const char* nameOf(Way way)
{
    switch (way) {
    case Way::OwnPort:
        return "OwnPort";
    case Way::Dispatcher:
        return "Dispatcher";
    case Way::DispatcherTls:
        return "DispatcherTls";
    }
    return "";
}

// When the reset comes: what each client sends before it, and whether it
// waits for the answer to start. The bytes hold a whole request line, which
// the HTTP check behind the dispatcher takes as it comes (over TLS unless
// the reset, read with it, ends the connection first); BeforeAnyByte over
// TLS resets right after the handshake.
struct Moment {
    const char* name;
    std::string bytes;
    int clients;
    bool awaitAnswer;
};

const Moment kMoments[] = {
    {"InsideTheHead", "GET /files/small.txt HTTP/1.1\r\nHost: x\r\n", 250, false},
    {"InsideTheBody",
     "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kBodyBytes) + "\r\n\r\n" + std::string(kBodyBytes / 2, 'b'),
     250, false},
    {"WhileAnswering", "GET /big HTTP/1.1\r\nHost: x\r\n\r\n", 100, true},
    {"BeforeAnyByte", "", 250, false},
};

struct ResetCase {
    Way way;
    Moment moment;
};

void PrintTo(const ResetCase& c, std::ostream* out)
{
    *out << nameOf(c.way) << " " << c.moment.name;
}

std::string caseName(const ::testing::TestParamInfo<ResetCase>& info)
{
    return std::string(nameOf(info.param.way)) + "_" + info.param.moment.name;
}

std::vector<ResetCase> allCases()
{
    std::vector<ResetCase> cases;
    for (Way way : {Way::OwnPort, Way::Dispatcher, Way::DispatcherTls})
        for (const Moment& moment : kMoments) cases.push_back(ResetCase{way, moment});
    return cases;
}

// One server with its own port and behind a dispatcher, on held clocks.
class ClientReset : public ::testing::TestWithParam<ResetCase> {
protected:
    SteppedClock httpTime;
    MovedClock dispatchTime;
    TestSupport::TempDir dir;
    const std::string bigFile = dir.file("big answer.bin");
    TestSupport::TlsTestCA& ca = TestSupport::TlsTestCA::instance();
    std::unique_ptr<ServerTestKit::Server> own;
    std::shared_ptr<TCPDispatcher> dispatcher;
    const uint16_t dispatchPort = TestSupport::freeLoopbackPort();
    // Connections the HTTP check has been offered a whole request line of.
    const std::shared_ptr<std::atomic<int>> claimed = std::make_shared<std::atomic<int>>(0);

    void SetUp() override
    {
        SKIP_WITHOUT_PRIVATE_NETWORK();
        TestSupport::writeFile(bigFile, std::string(kBigAnswerBytes, 'a'));
        own.reset(new ServerTestKit::Server());
        const std::string file = bigFile;
        own->server->httpListen(&owner, "/files/small.txt", "GET", HTTPListenCallback([](const std::shared_ptr<HTTPServerSession>& session) {
                                    ServerTestKit::answer(session, "small");
                                }),
                                HTTPCacheType_Mem);
        own->server->httpListen(&owner, "/upload", "POST", HTTPListenCallback([](const std::shared_ptr<HTTPServerSession>& session) {
                                    ServerTestKit::answer(session, "stored");
                                }),
                                HTTPCacheType_Mem);
        own->server->httpListen(&owner, "/big", "GET", HTTPListenCallback([file](const std::shared_ptr<HTTPServerSession>& session) {
                                    session->response->content()->writeFromFile(file, false);
                                }),
                                HTTPCacheType_Mem);
        dispatcher = std::make_shared<TCPDispatcher>(own->worker);
        ASSERT_EQ(dispatcher->start(dispatchPort, ca.text("localhost.pem"), ca.text("leaf.key")).errorCode(), 0);
        // Asked right before the HTTP check, which takes what this counts.
        std::shared_ptr<std::atomic<int>> count = claimed;
        dispatcher->registeSocketCallback(this, TCPDispatcher::CheckCallback([count](const char* data, int len) {
                                              if (HTTPServer::isHTTPProtocol(data, len)) ++*count;
                                              return false;
                                          }),
                                          TCPDispatcher::HandlerCallback());
        std::weak_ptr<HTTPServer> weak = own->server;
        dispatcher->registeSocketCallback(own->server.get(), &HTTPServer::isHTTPProtocol,
                                          TCPDispatcher::HandlerCallback(&HTTPServer::inputSocket, weak));
    }
    void TearDown() override
    {
        if (dispatcher) dispatcher->stop();
        own.reset();
    }

    uint16_t port() const { return GetParam().way == Way::OwnPort ? own->port : dispatchPort; }
};

}  // namespace

TEST_P(ClientReset, ServerLetsGoOfEveryConnectionAtOnce)
{
    const ResetCase c = GetParam();
    const int clients = c.moment.clients;
    const std::string said = TestSupport::runPython(
        kClients, {QK_SOURCE_DIR "/tests/support", std::to_string(port()), c.way == Way::DispatcherTls ? ca.file("ca.pem") : std::string(),
                   std::to_string(clients), TestSupport::hexOf(c.moment.bytes), c.moment.awaitAnswer ? "answer" : "-"});
    EXPECT_EQ(said, "reset " + std::to_string(clients) + " answered " + std::to_string(c.moment.awaitAnswer ? clients : 0) + "\n");
    // Every connection taken from the listener's queue, then none held
    // (bounds only a hang reaches): the clocks stand still, so only closing
    // on the resets themselves lets them go.
    EXPECT_TRUE(eventually([&]() { return TestSupport::notYetAccepted(port()) == 0; }, 60000));
    EXPECT_TRUE(eventually([&]() { return acceptedDescriptors(port()) == 0; }))
        << acceptedDescriptors(port()) << " of " << clients << " still held";
    // The check had every plain one, and over TLS many.
    if (c.way == Way::Dispatcher && !c.moment.bytes.empty()) {
        EXPECT_EQ(claimed->load(), clients);
    }
    if (c.way == Way::DispatcherTls && !c.moment.bytes.empty()) {
        EXPECT_GT(claimed->load(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Resets, ClientReset, ::testing::ValuesIn(allCases()), caseName);
