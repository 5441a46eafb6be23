// ctest-labels: threaded
// ctest-timeout: 900
// Frames that arrive with the upgrade request, or before the session is
// started, reach the session as soon as it starts: python clients send the
// handshake and their first frames in one write (or right behind it), to a
// session its listener starts at once or another thread starts later,
// straight and over TLS through a dispatcher. The server's sweep is stopped
// first, so only the engine's own passes can hand the frames over.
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

// Starts, on a thread of its own, each session its listener keeps, once
// the listener has handed it over: the frames that came with the upgrade
// wait in the engine by then.
class LaterStarter {
public:
    LaterStarter() : thread([this] { run(); }) {}
    ~LaterStarter()
    {
        done = true;
        thread.join();
    }
    LaterStarter(const LaterStarter&) = delete;
    LaterStarter& operator=(const LaterStarter&) = delete;

    WebSocketListenCallback listener()
    {
        return WebSocketListenCallback([this](const std::shared_ptr<WebSocketSession>& session) { given.keep(session); });
    }
    Kept started;

private:
    void run()
    {
        size_t next = 0;
        while (!done) {
            std::shared_ptr<WebSocketSession> session = given.at(next);
            if (!session) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            ++next;
            started.keep(session);
            startEchoing(session, started);
        }
    }
    Kept given;
    std::atomic<bool> done{false};
    std::thread thread;
};

// Sends each case's handshake and frames, and reads the 101 and the
// frames' echo; a line a case, "ok" or what came instead. A read waits at
// most 30 s: only a server that never answers reaches that.
const char* kClient = R"PY(
import socket, ssl, sys
plain_port, tls_port, ca = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
for line in open(sys.argv[4]):
    tls, split, head, frames, expected = line.split()
    head, frames, expected = bytes.fromhex(head), bytes.fromhex(frames), bytes.fromhex(expected)
    sock = socket.create_connection(("127.0.0.1", tls_port if tls == "1" else plain_port), timeout=120)
    if tls == "1":
        sock = ssl.create_default_context(cafile=ca).wrap_socket(sock, server_hostname="localhost")
    if split == "1":
        sock.sendall(head)
        sock.sendall(frames)
    else:
        sock.sendall(head + frames)
    got = b""
    try:
        while True:
            end = got.find(b"\r\n\r\n")
            if end >= 0 and len(got) - end - 4 >= len(expected):
                break
            data = sock.recv(65536)
            if not data:
                break
            got += data
    except socket.timeout:
        pass
    sock.close()
    end = got.find(b"\r\n\r\n")
    status = got[:got.find(b"\r\n")].decode(errors="replace")
    rest = got[end + 4:] if end >= 0 else b""
    print("ok" if status.startswith("HTTP/1.1 101 ") and rest == expected else "failed [%s] %s" % (status, rest.hex()))
)PY";

}  // namespace

TEST(WebSocketSessionEarlyFrames, FramesSentWithTheUpgradeAreEchoedWithoutTheSweep)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    Server s;
    Kept kept;
    LaterStarter later;
    s.server->httpListen(&owner, "/now", echo(kept));
    s.server->httpListen(&owner, "/later", later.listener());
    TestSupport::TlsTestCA& ca = TestSupport::TlsTestCA::instance();
    TestSupport::DispatcherTlsPort tlsPort(s.worker, s.server);
    ASSERT_EQ(0, tlsPort.start());
    HTTPServerSeam::stopSweep(*s.server);
    const uint64_t sweepsBegun = HTTPServerSeam::sweepPassesBegun(*s.server);

    // Small enough for the server's first read to take the head and the
    // frames together.
    const std::string binary = TestSupport::randomBytes(300, 71);
    const std::string frames = clientFrame(WebSocketDataType_Text, "first") +
                               clientFrame(WebSocketDataType_Binary, binary) + clientFrame(WebSocketDataType_Ping, "p");
    WebSocketProtocol server(false);
    const std::string echoed = server.buildProtocol(WebSocketDataType_Text, SharedBuffer("first")).toStdString() +
                               server.buildProtocol(WebSocketDataType_Binary, SharedBuffer(binary)).toStdString() +
                               server.buildProtocol(WebSocketDataType_Pong, SharedBuffer("p")).toStdString();
    struct Case {
        const char* what;
        bool tls;
        const char* path;
        bool split;  // the frames in a write of their own, right behind the handshake
    } cases[] = {
        {"with the upgrade, started by its listener", false, "/now", false},
        {"with the upgrade, started later on another thread", false, "/later", false},
        {"right behind the upgrade, started by its listener", false, "/now", true},
        {"right behind the upgrade, started later on another thread", false, "/later", true},
        {"TLS, with the upgrade, started by its listener", true, "/now", false},
        {"TLS, with the upgrade, started later on another thread", true, "/later", false},
        {"TLS, right behind the upgrade, started later on another thread", true, "/later", true},
    };
    TestSupport::TempDir dir;
    std::string lines;
    for (const Case& c : cases) {
        lines += std::string(c.tls ? "1 " : "0 ") + (c.split ? "1 " : "0 ") +
                 hexOf(upgradeRequest(c.path)) + " " + hexOf(frames) + " " +
                 hexOf(echoed) + "\n";
    }
    TestSupport::writeFile(dir.file("cases"), lines);
    const std::string out = python(kClient,
                                   {std::to_string(s.port), std::to_string(tlsPort.port()), ca.file("ca.pem"),
                                    dir.file("cases")},
                                   600);
    std::vector<std::string> results;
    size_t at = 0;
    for (size_t end = out.find('\n'); end != std::string::npos; at = end + 1, end = out.find('\n', at))
        results.push_back(out.substr(at, end - at));
    ASSERT_EQ(sizeof(cases) / sizeof(cases[0]), results.size()) << out;
    for (size_t i = 0; i < results.size(); ++i) EXPECT_EQ("ok", results[i]) << cases[i].what;
    EXPECT_EQ(sweepsBegun, HTTPServerSeam::sweepPassesBegun(*s.server)) << "a sweep pass ran";
}
