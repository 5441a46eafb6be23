// ctest-labels: threaded
// ctest-timeout: 120
// A client sends its upgrade request (with or without frames behind it) in
// one write, over TLS in one record, and at once ends its sending side: a
// FIN alone, over TLS also after a close_notify. The request is whole, so
// it is answered whatever the client does next: the 101, then the frames'
// echo, then the server's orderly end (over TLS close_notify, then FIN).
// On the server's own port, and behind a dispatcher in plain and over TLS
// (one handing every HTTP/1.x request over, one that asks the server's own
// check);
// the session started by its listener, or only once the connection has
// weighed the client's end, so that the end is always taken first. The
// sweep is stopped: only the engine's own passes answer and end.
#include "WebSocketSessionKit.h"

#include "DispatcherTlsPort.h"
#include "TlsTestCA.h"

#include <thread>

using namespace Public::Network;
using namespace WebSocketSessionKit;
using Public::Base::SharedBuffer;
using ServerTestKit::Server;
using TestSupport::hexOf;

namespace {

int owner;

// The bytes hex spells; false when it is not hex.
bool fromHex(const std::string& hex, std::string& bytes)
{
    if (hex.size() % 2 != 0 || hex.find_first_not_of("0123456789abcdef") != std::string::npos) return false;
    bytes.clear();
    for (size_t i = 0; i < hex.size(); i += 2) bytes += (char)std::stoi(hex.substr(i, 2), nullptr, 16);
    return true;
}

// The client: python's ssl over tls_bio_client's memory BIOs, so that the
// request goes in one record and the end is the test's (mode "fin": the
// FIN alone, "notify": a close_notify then the FIN, "plain": no TLS). It
// reads to the end of the TCP stream and prints "<tcp end> <tls end> <hex
// of the plaintext>"; a read waits a minute at most, which only a server
// that never answers reaches ("open").
const char* const kClient = R"PY(
import socket, sys
sys.dont_write_bytecode = True
sys.path.insert(0, sys.argv[1])
from tls_bio_client import BioClient, RawReads, client_context
port, cafile, mode, sent = int(sys.argv[2]), sys.argv[3], sys.argv[4], bytes.fromhex(sys.argv[5])
raw = socket.create_connection(("127.0.0.1", port), timeout=60)
tls = None
if mode == "plain":
    raw.sendall(sent)
else:
    tls = BioClient(raw, client_context(cafile))
    tls.handshake()
    tls.write(sent)
    if mode == "notify":
        tls.unwrap()
    tls.flush()
raw.shutdown(socket.SHUT_WR)
got = bytearray()
reads = RawReads(raw, open_on_timeout=True)
for data in reads:
    got += tls.feed(data) if tls else data
print(reads.end, tls.end if tls else "-", got.hex() or "-")
)PY";

// Where the client connects, and how it ends its side over TLS.
enum class Way { OwnPort, Dispatcher, DispatcherTlsFin, DispatcherTlsNotify, ServerCheckTlsFin };

struct Case {
    const char* what;
    Way way;
    bool later;   // started once the end is weighed, not by the listener
    bool frames;  // frames behind the request
};

}  // namespace

TEST(WebSocketSessionHalfClose, UpgradeFollowedByTheClientsEndIsAnsweredAndEchoed)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    Server s;
    Kept kept, given;
    s.server->httpListen(&owner, "/now", echo(kept));
    s.server->httpListen(&owner, "/later", WebSocketListenCallback([&given](const std::shared_ptr<WebSocketSession>& session) {
                             given.keep(session);
                         }));
    TestSupport::TlsTestCA& ca = TestSupport::TlsTestCA::instance();
    TestSupport::DispatcherTlsPort dispatcher(s.worker, s.server);
    ASSERT_EQ(0, dispatcher.start());
    TestSupport::DispatcherTlsPort serverCheck(s.worker, s.server, &HTTPServer::isHTTPProtocol);
    ASSERT_EQ(0, serverCheck.start());
    HTTPServerSeam::stopSweep(*s.server);

    const std::string binary = TestSupport::randomBytes(300, 75);
    const std::string frames = clientFrame(WebSocketDataType_Text, "first") +
                               clientFrame(WebSocketDataType_Binary, binary) + clientFrame(WebSocketDataType_Ping, "p");
    WebSocketProtocol server(false);
    const std::string echoed = server.buildProtocol(WebSocketDataType_Text, SharedBuffer("first")).toStdString() +
                               server.buildProtocol(WebSocketDataType_Binary, SharedBuffer(binary)).toStdString() +
                               server.buildProtocol(WebSocketDataType_Pong, SharedBuffer("p")).toStdString();
    const Case cases[] = {
        {"own port, started by its listener", Way::OwnPort, false, false},
        {"own port, frames, started by its listener", Way::OwnPort, false, true},
        {"own port, started after the end", Way::OwnPort, true, false},
        {"own port, frames, started after the end", Way::OwnPort, true, true},
        {"dispatcher, frames, started by its listener", Way::Dispatcher, false, true},
        {"dispatcher, frames, started after the end", Way::Dispatcher, true, true},
        {"TLS FIN, started by its listener", Way::DispatcherTlsFin, false, false},
        {"TLS FIN, frames, started by its listener", Way::DispatcherTlsFin, false, true},
        {"TLS FIN, started after the end", Way::DispatcherTlsFin, true, false},
        {"TLS FIN, frames, started after the end", Way::DispatcherTlsFin, true, true},
        {"TLS close_notify, frames, started by its listener", Way::DispatcherTlsNotify, false, true},
        {"TLS close_notify, frames, started after the end", Way::DispatcherTlsNotify, true, true},
        {"server's check, TLS FIN, frames, started by its listener", Way::ServerCheckTlsFin, false, true},
        {"server's check, TLS FIN, started after the end", Way::ServerCheckTlsFin, true, false},
        {"server's check, TLS FIN, frames, started after the end", Way::ServerCheckTlsFin, true, true},
    };

    // Every connection's end is weighed once: a later case waits for the
    // count of every connection so far, its own included.
    const uint64_t weighedBefore = HTTPServerSeam::peerEndsWeighed();
    size_t startedLater = 0;
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        const bool tls = c.way != Way::OwnPort && c.way != Way::Dispatcher;
        const char* mode = !tls ? "plain" : c.way == Way::DispatcherTlsNotify ? "notify" : "fin";
        const uint16_t port = c.way == Way::OwnPort             ? s.port
                              : c.way == Way::ServerCheckTlsFin ? serverCheck.port()
                                                                : dispatcher.port();
        const std::string sent = upgradeRequest(c.later ? "/later" : "/now") + (c.frames ? frames : std::string());
        std::string out;
        std::thread client([&] {
            out = python(kClient, {QK_SOURCE_DIR "/tests/support", std::to_string(port), ca.file("ca.pem"), mode,
                                   hexOf(sent)},
                         120);
        });
        if (c.later) {
            std::shared_ptr<WebSocketSession> session;
            const bool weighed = TestSupport::eventually(
                [&] {
                    session = given.at(startedLater);
                    return session && HTTPServerSeam::peerEndsWeighed() >= weighedBefore + i + 1;
                },
                60000);
            EXPECT_TRUE(weighed) << "the listener or the client's end never came";
            if (session) {
                ++startedLater;
                EXPECT_TRUE(startEchoing(session, kept));
            }
        }
        client.join();

        std::istringstream fields(out);
        std::string tcpEnd, tlsEnd, hex;
        fields >> tcpEnd >> tlsEnd >> hex;
        std::string got;
        EXPECT_TRUE(hex == "-" || fromHex(hex, got)) << out;
        const size_t headEnd = got.find("\r\n\r\n");
        EXPECT_EQ(0u, got.find("HTTP/1.1 101 ")) << out;
        EXPECT_NE(std::string::npos, headEnd) << out;
        if (headEnd != std::string::npos) {
            EXPECT_EQ(hexOf(c.frames ? echoed : std::string()), hexOf(got.substr(headEnd + 4))) << out;
        }
        EXPECT_EQ("fin", tcpEnd) << out;
        EXPECT_EQ(tls ? "close_notify" : "-", tlsEnd) << out;
    }
}
