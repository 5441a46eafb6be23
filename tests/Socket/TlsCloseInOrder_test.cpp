// ctest-labels: threaded
// ctest-timeout: 600
// How our TLS server socket ends a connection: in order (its last byte,
// the close_notify, then the FIN) when it is closed after its last send
// has completed, however much ciphertext still waits in the kernel; an
// abort (no close_notify) when the caller's data is still on its way. A
// close whose alert waits behind queued bytes ends when the peer resets
// or takes nothing for the stall limit: the inner socket is let go.
#include "Socket/SSLSocketImpl.h"
#include "Socket/TCPServer.h"
#include "TlsTestKit.h"

#include <cstdio>
#include <sstream>

using namespace TlsTestKit;
using Public::Base::SharedBuffer;
using TestSupport::eventually;

namespace {

const size_t kAnswerSize = 20u << 20;

// python's ssl as the client, over tls_bio_client's memory BIOs (its folder
// the first argument) so that it sees both ends, reading slowly through a
// small receive buffer, so the server's last bytes are still in its kernel
// when it closes. Modes:
//   read   read to the end of the TCP stream
//   pause  read 1 MiB, then SIG.paused; read on once SIG.go appears
//   stall  read nothing after the handshake; once SIG.go appears, reset
//          (SO_LINGER {1,0}) if SIG.reset exists, else wait to be stopped
// After the handshake SIG.ready appears. SIG.out gets "<sha256> <bytes>
// <tcp end> <tls end>": tcp "fin" or "reset", tls "close_notify", "eof"
// (the stream ended without one), or an error's name.
const char* const kClient = R"PY(
import hashlib, os, socket, struct, sys, time
sys.dont_write_bytecode = True
sys.path.insert(0, sys.argv[1])
from tls_bio_client import BioClient, RawReads, client_context
port, cafile, version, mode, sig = int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5], sys.argv[6]
BOUND = 120

def wait_for(path):
    end = time.time() + BOUND
    while not os.path.exists(path) and time.time() < end:
        time.sleep(0.01)

def touch(path):
    open(path, "w").close()

raw = socket.socket()
raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
raw.settimeout(BOUND)
raw.connect(("127.0.0.1", port))
tls = BioClient(raw, client_context(cafile, version))
tls.handshake()
touch(sig + ".ready")
if mode == "stall":
    wait_for(sig + ".go")
    if os.path.exists(sig + ".reset"):
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        raw.close()
    else:
        time.sleep(BOUND)
    sys.exit(0)
digest, size, paused = hashlib.sha256(), 0, False
# A steady, slow reader: the server's kernel still holds much of the
# answer when its last write completes.
reads = RawReads(raw, 16384, pace=0.001)
for data in reads:
    chunk = tls.feed(data)
    digest.update(chunk)
    size += len(chunk)
    if mode == "pause" and not paused and size >= 1 << 20:
        paused = True
        touch(sig + ".paused")
        wait_for(sig + ".go")
with open(sig + ".out", "w") as f:
    f.write("%s %d %s %s\n" % (digest.hexdigest(), size, reads.end, tls.end or "none"))
)PY";

class TlsCloseInOrder : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        worker = SocketTestKit::makeWorker(4);
        listener = TCPServer::create(worker, NetAddr("127.0.0.1", port));
        ASSERT_TRUE(listener != nullptr);
        TestSupport::writeFile(dir.file("client.py"), kClient);
    }
    void TearDown() override
    {
        SSLSocketImpl::closeStallLimitMs().store(SSLSocketImpl::kCloseStallLimitMs);
        client.reset();
        tls.reset();
        inner.reset();
        if (listener) listener->disconnect();
        listener.reset();
        SocketTestKit::releaseWorker(worker);
    }

    // Starts the client in mode and takes its connection: our TLS server
    // socket once the handshake is done, and its inner TCP socket.
    void connect(const std::string& mode)
    {
        client.reset(new TestSupport::PeerProcess({TestSupport::systemPython(), dir.file("client.py"),
                                                   QK_SOURCE_DIR "/tests/support", std::to_string(port),
                                                   trustedCA().file("ca.pem"), GetParam(), mode, sig}));
        inner = listener->accept(TestSupport::kHangMs);
        ASSERT_TRUE(inner != nullptr) << "the client did not connect";
        tls = tlsServerOver(inner);
        ASSERT_TRUE(tls != nullptr);
        ASSERT_TRUE(eventually([this]() { return fileExists(sig + ".ready"); }, 60000));
    }
    // Sends bytes; the socket disconnects itself once they are sent, as
    // the HTTP engine does after an answer's last byte.
    void sendThenClose(const std::string& bytes)
    {
        const std::shared_ptr<std::atomic<bool>> sent = sendDone;
        ASSERT_TRUE(tls->async_send(SharedBuffer(bytes.data(), static_cast<unsigned long>(bytes.size())),
                                    [sent](const Socket::WeakSocket& weak, const SharedBuffer&, int) {
                                        std::shared_ptr<Socket> socket = weak.lock();
                                        if (socket) socket->disconnect();
                                        sent->store(true);
                                    }));
    }
    // The client's account: sha256, bytes, tcp end, tls end.
    std::vector<std::string> clientReport()
    {
        EXPECT_EQ(client->wait(180000), 0) << "the client did not end";
        std::istringstream text(TestSupport::readFile(sig + ".out"));
        std::vector<std::string> fields;
        for (std::string field; text >> field;) fields.push_back(field);
        return fields;
    }

    std::shared_ptr<IOWorker> worker;
    uint16_t port = TestSupport::freeLoopbackPort();
    std::shared_ptr<Socket> listener;
    TestSupport::TempDir dir;
    const std::string sig = dir.file("sig");
    std::unique_ptr<TestSupport::PeerProcess> client;
    std::shared_ptr<Socket> inner;
    std::shared_ptr<Socket> tls;
    std::shared_ptr<std::atomic<bool>> sendDone = std::make_shared<std::atomic<bool>>(false);
};

std::string sha256Of(const std::string& bytes)
{
    TestSupport::TempDir dir;
    TestSupport::writeFile(dir.file("bytes"), bytes);
    return TestSupport::sha256sumOf(dir.file("bytes"));
}

}  // namespace

// 20 MiB to a client reading through a small window, closed from the last
// send's completion: every byte, then the close_notify, then the FIN.
TEST_P(TlsCloseInOrder, CloseAfterTheLastSendEndsWithCloseNotifyThenFin)
{
    const std::string answer = TestSupport::randomBytes(kAnswerSize, 3);
    connect("read");
    sendThenClose(answer);
    EXPECT_EQ(clientReport(), (std::vector<std::string>{sha256Of(answer), std::to_string(kAnswerSize), "fin", "close_notify"}));
    const std::shared_ptr<std::atomic<bool>> sent = sendDone;
    EXPECT_TRUE(eventually([sent]() { return sent->load(); }, 60000));
}

// Closed while the answer is still on its way (as the server's stop
// closes): an abort, never a close_notify, the answer cut.
TEST_P(TlsCloseInOrder, CloseWithTheAnswerOnItsWayIsAnAbort)
{
    const std::string answer = TestSupport::randomBytes(kAnswerSize, 4);
    connect("pause");
    ASSERT_TRUE(tls->async_send(SharedBuffer(answer.data(), static_cast<unsigned long>(answer.size())),
                                [](const Socket::WeakSocket&, const SharedBuffer&, int) {}));
    ASSERT_TRUE(eventually([this]() { return fileExists(sig + ".paused"); }, 60000));
    tls->disconnect();
    TestSupport::writeFile(sig + ".go", "");
    const std::vector<std::string> report = clientReport();
    ASSERT_EQ(report.size(), 4u);
    EXPECT_LT(std::stoull(report[1]), kAnswerSize);
    EXPECT_NE(report[3], "close_notify");
}

// The caller's own SO_LINGER {1,0} after the last send has completed (as
// the HTTP engine sets it for an answer left unfinished): an abort, a reset
// and no close_notify, though nothing of the caller's is on its way.
TEST_P(TlsCloseInOrder, CloseAskedAsAnAbortSendsNoCloseNotify)
{
    connect("read");
    const std::shared_ptr<std::atomic<bool>> sent = sendDone;
    ASSERT_TRUE(tls->async_send(SharedBuffer("hello", 5), [sent](const Socket::WeakSocket&, const SharedBuffer&, int) {
        sent->store(true);
    }));
    ASSERT_TRUE(eventually([sent]() { return sent->load(); }, 60000));
    linger abort;
    abort.l_onoff = 1;
    abort.l_linger = 0;
    ASSERT_TRUE(tls->setSocketOpt(SOL_SOCKET, SO_LINGER, &abort, sizeof(abort)));
    tls->disconnect();
    const std::vector<std::string> report = clientReport();
    ASSERT_EQ(report.size(), 4u);
    EXPECT_EQ(report[2], "reset");
    EXPECT_NE(report[3], "close_notify");
}

// A close whose alert waits behind bytes the client never takes (the
// inner socket is kept busy with bytes of the test's own): the inner
// socket is let go once the client resets, or once it has taken nothing
// for the stall limit.
TEST_P(TlsCloseInOrder, CloseWaitingOnAClientThatTakesNothingEnds)
{
    for (const bool reset : {true, false}) {
        SCOPED_TRACE(reset ? "client resets" : "client stalls");
        std::remove((sig + ".ready").c_str());
        std::remove((sig + ".go").c_str());
        if (reset) {
            TestSupport::writeFile(sig + ".reset", "");
        } else {
            std::remove((sig + ".reset").c_str());
            SSLSocketImpl::closeStallLimitMs().store(1000);
        }
        connect("stall");
        // The handshake is done on our side too once a send completes.
        const std::shared_ptr<std::atomic<bool>> sent = sendDone;
        sent->store(false);
        ASSERT_TRUE(tls->async_send(SharedBuffer("hello", 5), [sent](const Socket::WeakSocket&, const SharedBuffer&, int) {
            sent->store(true);
        }));
        ASSERT_TRUE(eventually([sent]() { return sent->load(); }, 60000));
        const std::string filler(16u << 20, 'x');
        ASSERT_TRUE(inner->async_send(SharedBuffer(filler.data(), static_cast<unsigned long>(filler.size())),
                                      [](const Socket::WeakSocket&, const SharedBuffer&, int) {}));
        const std::weak_ptr<Socket> innerLeft = inner;
        tls->disconnect();
        tls.reset();
        inner.reset();
        TestSupport::writeFile(sig + ".go", "");
        EXPECT_TRUE(eventually([&innerLeft]() { return innerLeft.expired(); }, 120000));
        client.reset();
    }
}

INSTANTIATE_TEST_SUITE_P(Versions, TlsCloseInOrder, ::testing::Values("1.2", "1.3"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string("Tls") + (info.param[2] == '2' ? "12" : "13");
                         });
