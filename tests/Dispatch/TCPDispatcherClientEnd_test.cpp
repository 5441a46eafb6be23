// ctest-labels: threaded
// Clients that end the connection before any check has taken it (nothing
// sent, "GET", a cut request line, a lone CR LF; plain, over TLS with and
// without close_notify, or in the middle of the TLS handshake), on a
// dispatcher port with the embedded HTTP server registered. Each gets an
// orderly end at once (a FIN, never a reset), and its bytes go to no check
// after its end. The dispatcher's clock stands still, so the idle sweep can
// never be what ends a connection here; a client that stays silent is kept
// until the clock passes the idle limit.
#include "AcceptedDescriptors.h"
#include "DispatchTestKit.h"

#include "Socket/HTTPServerSession.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

using namespace DispatchTestKit;
using TestSupport::acceptedDescriptors;

namespace {

// After the folder of tls_bio_client, one client per argument
// "<kind>:<end>:<hex bytes>", all at once:
//   plain  sends the bytes in clear;
//   tls    makes the handshake (python's ssl over memory buffers, so the
//          test decides what goes on the wire), then sends the bytes;
//   hello  sends the TLS ClientHello only, the handshake left unfinished.
// Then it ends: "fin" with the FIN alone, "notify" with the close_notify
// alone (the TCP stream stays open both ways). Then it reads to the end of
// the TCP stream. Per client, in argument order, a line "<tcp> <tls>": tcp
// "fin", "reset" or "open" (nothing for BOUND seconds, a bound only a hang
// reaches), tls "close_notify", "eof" (the stream ended without one),
// "none" (the TCP stream ended first) or "-" outside TLS; then " +bytes"
// when the server sent plaintext (the handshake's own bytes not counted).
const char* const kClients = R"PY(
import socket, sys
sys.dont_write_bytecode = True
sys.path.insert(0, sys.argv[1])
from tls_bio_client import BioClient, RawReads, client_context, run_at_once
port, cafile, cases = int(sys.argv[2]), sys.argv[3], sys.argv[4:]
BOUND = 120

def client(case):
    kind, end, payload = case.split(":")
    payload = bytes.fromhex(payload)
    raw = socket.create_connection(("127.0.0.1", port), timeout=BOUND)
    tls = None
    if kind != "plain":
        tls = BioClient(raw, client_context(cafile))
        if kind == "hello":
            tls.hello()
        else:
            tls.handshake()
    if kind == "tls":
        if payload:
            tls.write(payload)
        if end == "notify":
            tls.unwrap()
        tls.flush()
    else:
        raw.sendall(payload)
    if end == "fin":
        raw.shutdown(socket.SHUT_WR)
    got = bytearray()
    reads = RawReads(raw, open_on_timeout=True)
    for data in reads:
        if kind == "plain":
            got += data
        elif kind == "tls":
            got += tls.feed(data)
    raw.close()
    tls_end = (tls.end or "none") if kind == "tls" else "-"
    return "%s %s%s" % (reads.end, tls_end, " +bytes" if got else "")

run_at_once(client, cases)
)PY";

struct ClientCase {
    std::string kind;   // plain, tls, hello
    std::string end;    // fin, notify
    std::string bytes;  // sent before the end
    std::string ends;   // the end the client must see
};

// A TLS end is a FIN after our close_notify; a close right after a TLS 1.3
// handshake may find the session tickets' write still under way and then
// comes without it (never a reset).
std::string tlsEndSeen(const std::string& seen)
{
    return seen == "fin eof" ? "fin close_notify" : seen;
}

// Every offer a check gets; it never takes one.
struct OfferRecorder {
    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<std::string>> offers = std::make_shared<std::vector<std::string>>();
    TCPDispatcher::CheckCallback check()
    {
        std::shared_ptr<std::mutex> m = mutex;
        std::shared_ptr<std::vector<std::string>> all = offers;
        return [m, all](const char* data, int len) {
            std::lock_guard<std::mutex> guard(*m);
            all->push_back(std::string(data, static_cast<size_t>(len)));
            return false;
        };
    }
    // How often each offer came; TLS records (the ClientHello) left out.
    std::map<std::string, int> counts()
    {
        std::lock_guard<std::mutex> guard(*mutex);
        std::map<std::string, int> result;
        for (const std::string& offer : *offers) {
            if (!offer.empty() && offer[0] == '\x16') continue;
            result[offer]++;
        }
        return result;
    }
};

// The HTTP server with one listener behind the dispatcher, and a check
// asked before all others that records what it is offered. The
// dispatcher's clock stands still unless a test moves it.
class ClientEndsFirst : public HTTPServerBehindDispatcher {
protected:
    MovedClock dispatchTime;
    OfferRecorder recorder;
    const std::shared_ptr<std::atomic<int>> served = std::make_shared<std::atomic<int>>(0);

    void addListeners() override
    {
        std::shared_ptr<std::atomic<int>> count = served;
        server->defaultHttpListen(&owner, "GET", HTTPListenCallback([count](const std::shared_ptr<HTTPServerSession>& session) {
                                      ++*count;
                                      session->response->content()->write("page", 4);
                                  }),
                                  HTTPCacheType_Mem);
        dispatcher->registeSocketCallback(&recorder, recorder.check(), TCPDispatcher::HandlerCallback());
    }
    std::vector<std::string> clients(const std::vector<ClientCase>& cases)
    {
        std::vector<std::string> args = {QK_SOURCE_DIR "/tests/support", std::to_string(port), ca.file("ca.pem")};
        for (const ClientCase& c : cases) args.push_back(c.kind + ":" + c.end + ":" + TestSupport::hexOf(c.bytes));
        std::istringstream lines(TestSupport::runPython(kClients, args));
        std::vector<std::string> seen;
        std::string line;
        while (std::getline(lines, line)) seen.push_back(line);
        return seen;
    }
    std::string nc(const std::string& input)
    {
        return TestSupport::runCommand("printf %s " + TestSupport::shellQuote(input) + " | timeout 120 nc -N 127.0.0.1 " +
                                       std::to_string(port) + "; echo \"exit $?\"");
    }
};

}  // namespace

// Every way of ending before a check has taken the bytes, all at once; two
// silent clients beside them (one with bytes held) are kept until the
// clock passes the idle limit.
TEST_F(ClientEndsFirst, ClosedAtOnceInOrderAndTheirBytesGoNowhere)
{
    Fd silent(rawConnect(port));
    Fd holding(rawConnect(port));
    ASSERT_GE(silent, 0);
    ASSERT_TRUE(sendAll(holding, "GET /held"));
    ASSERT_TRUE(eventually([&]() { return recorder.counts()["GET /held"] == 1; }));

    const std::string cutLine = "GET /files/sma";
    const std::vector<ClientCase> cases = {
        {"plain", "fin", "", "fin -"},
        {"plain", "fin", "GET", "fin -"},
        {"plain", "fin", cutLine, "fin -"},
        {"plain", "fin", "\r\n", "fin -"},
        {"tls", "fin", "", "fin close_notify"},
        {"tls", "fin", "GET", "fin close_notify"},
        {"tls", "fin", cutLine, "fin close_notify"},
        {"tls", "fin", "\r\n", "fin close_notify"},
        {"tls", "notify", "", "fin close_notify"},
        {"tls", "notify", "GET", "fin close_notify"},
        {"tls", "notify", cutLine, "fin close_notify"},
        {"tls", "notify", "\r\n", "fin close_notify"},
        {"hello", "fin", "", "fin -"},
    };
    const std::vector<std::string> seen = clients(cases);
    ASSERT_EQ(seen.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const ClientCase& c = cases[i];
        EXPECT_EQ(c.kind == "tls" ? tlsEndSeen(seen[i]) : seen[i], c.ends)
            << c.kind << " " << c.end << " \"" << c.bytes << "\"";
    }
    // Each client's bytes were offered once, when they came; never again
    // at the end, and never handed to a handler.
    const std::map<std::string, int> offered = {{"GET /held", 1}, {"GET", 3}, {cutLine, 3}, {"\r\n", 3}};
    EXPECT_EQ(recorder.counts(), offered);
    EXPECT_EQ(served->load(), 0);

    // Nothing has ended the silent ones, and the clock has not moved.
    EXPECT_FALSE(closedByPeer(silent, 0));
    EXPECT_FALSE(closedByPeer(holding, 0));
    dispatchTime.advance(TCPDispatcher::IdleLimitMs);
    dispatcher->onPoolTimerProc(0);
    EXPECT_FALSE(closedByPeer(silent, 0));
    dispatchTime.advance(1);
    dispatcher->onPoolTimerProc(0);
    EXPECT_TRUE(closedByPeer(silent, TestSupport::kHangMs));
    EXPECT_TRUE(closedByPeer(holding, TestSupport::kHangMs));
}

// nc -N ends its side at the end of its input and returns once the server
// has closed: with nothing sent, and after a cut request line.
TEST_F(ClientEndsFirst, NcReturnsOnceItsInputIsOut)
{
    EXPECT_EQ(nc(""), "exit 0\n");
    EXPECT_EQ(nc("GET /files/sma"), "exit 0\n");
    EXPECT_EQ(recorder.counts(), (std::map<std::string, int>{{"GET /files/sma", 1}}));
    EXPECT_EQ(served->load(), 0);
}

// Clients that connect and close leave no descriptor behind, with no time
// passing for the sweep.
TEST_F(ClientEndsFirst, ManyClientsThatConnectAndCloseLeaveNoDescriptors)
{
    const int clients = 200;
    std::vector<int> fds;
    for (int i = 0; i < clients; ++i) {
        const int fd = rawConnect(port);
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
    }
    EXPECT_TRUE(eventually([&]() { return acceptedDescriptors(port) == clients; }, 60000))
        << acceptedDescriptors(port) << " accepted";
    for (int fd : fds) ::close(fd);
    EXPECT_TRUE(eventually([&]() { return acceptedDescriptors(port) == 0; }, 60000))
        << acceptedDescriptors(port) << " left open";
}
