// ctest-labels: threaded
// ctest-timeout: 900
// The peer's orderly end of its sending side (a TCP FIN; over TLS a
// close_notify, or the FIN alone) taken as an empty receive once
// setPeerEndReceived is on, on the TCP stream socket (accepted and
// connected) and the TLS server socket, against python peers.
#include "Socket/UDP.h"
#include "Socket/VirtualSocket.h"
#include "TlsTestKit.h"

#include <algorithm>
#include <sstream>

using namespace TlsTestKit;
using Public::Base::SharedBuffer;
using TestSupport::eventually;

namespace {

const std::string kWords = "two requests, then the end of them";

enum class Side { TcpAccepted, TcpConnected, TlsAccepted };

struct Row {
    const char* name;
    Side side;
    std::string tlsVersion;
    // How the peer ends its side after its words: "fin" or "close_notify".
    std::string end;
    // What the disconnect callback says when the end is taken as a loss.
    std::string lostReason;
};

const Row kRows[] = {
    {"TcpAccepted", Side::TcpAccepted, "", "fin", "recv error"},
    {"TcpConnected", Side::TcpConnected, "", "fin", "recv error"},
    {"Tls13Fin", Side::TlsAccepted, "1.3", "fin", "recv error"},
    {"Tls13CloseNotify", Side::TlsAccepted, "1.3", "close_notify", "End of file"},
    {"Tls12Fin", Side::TlsAccepted, "1.2", "fin", "recv error"},
    {"Tls12CloseNotify", Side::TlsAccepted, "1.2", "close_notify", "End of file"},
};

// One row for each socket and TLS version: how the peer would have ended
// does not matter when it resets.
std::vector<Row> oneRowPerSocket()
{
    std::vector<Row> rows;
    for (const Row& row : kRows)
        if (row.end == "fin") rows.push_back(row);
    return rows;
}

void PrintTo(const Row& row, std::ostream* out)
{
    *out << row.name;
}

// What the peer does after sending kWords: end its side as its row says
// and read to the end, or read one byte and reset.
enum class PeerAct { End, Reset };

// Our socket of one row, its peer running.
struct Connection {
    std::shared_ptr<Socket> socket;

    Connection(const std::shared_ptr<IOWorker>& worker, const Row& row, PeerAct act)
    {
        if (row.side == Side::TcpConnected) {
            server.reset(new SocketTestKit::PythonPeer(act == PeerAct::End ? "endwrite" : "resetafter", {kWords}));
            outFile = server->dir.file("out");
            socket = SocketTestKit::connectedClient(worker, server->port);
            return;
        }
        const uint16_t port = TestSupport::freeLoopbackPort();
        listener = TCPServer::create(worker, NetAddr("127.0.0.1", port));
        if (!listener) {
            ADD_FAILURE() << "no listener on " << port;
            return;
        }
        outFile = dir.file("out");
        if (row.side == Side::TcpAccepted) {
            client.reset(new TestSupport::PeerProcess(TestSupport::pythonPeer(
                {"connect", act == PeerAct::End ? "endwrite" : "resetafter", std::to_string(port), outFile, kWords})));
        } else {
            client.reset(new TestSupport::PeerProcess(
                pythonTlsPeer({"endclient", std::to_string(port), trustedCA().file("ca.pem"), row.tlsVersion,
                               act == PeerAct::End ? row.end : "reset", kWords, outFile})));
        }
        std::shared_ptr<Socket> accepted = listener->accept(TestSupport::kHangMs);
        EXPECT_TRUE(accepted != nullptr) << "the peer did not connect";
        socket = row.side == Side::TlsAccepted ? tlsServerOver(accepted) : accepted;
    }
    ~Connection()
    {
        if (socket) socket->disconnect();
        if (listener) listener->disconnect();
    }

    // The peer's exit status once it ended by itself (-1: still running).
    int peerExit(int timeoutMs = TestSupport::kHangMs)
    {
        return (server ? *server->process : *client).wait(timeoutMs);
    }
    // The peer's account of what it read: sha256, bytes, "eof" or "reset",
    // and over TLS "close_notify" or "none".
    std::vector<std::string> peerReport()
    {
        std::istringstream text(TestSupport::readFile(outFile));
        std::vector<std::string> fields;
        for (std::string field; text >> field;) fields.push_back(field);
        return fields;
    }

private:
    TestSupport::TempDir dir;
    std::string outFile;
    std::shared_ptr<Socket> listener;
    std::unique_ptr<SocketTestKit::PythonPeer> server;
    std::unique_ptr<TestSupport::PeerProcess> client;
};

// async_recv's two forms: a SharedBuffer handed back, or a caller's area
// and a count.
enum class Form { Shared, Area };

struct Area : Socket::RecvBuffer {
    char bytes[65536];
    char* bufferaddr() override { return bytes; }
    uint64_t bufferSize() override { return sizeof(bytes); }
};

// Each completed receive's size and bytes in order, and the disconnect
// reports.
class Receipts {
public:
    explicit Receipts(const std::shared_ptr<Socket>& of) : socket(of), state(std::make_shared<State>())
    {
        std::shared_ptr<State> shared = state;
        socket->setDisconnectCallback([shared](const Socket::WeakSocket&, const std::string& reason) {
            std::lock_guard<std::mutex> guard(shared->mutex);
            shared->disconnects.push_back(reason);
        });
    }

    // Asks one receive; counted when taken.
    bool ask(Form form)
    {
        std::shared_ptr<State> shared = state;
        bool taken;
        if (form == Form::Shared) {
            taken = socket->async_recv(
                [shared](const Socket::WeakSocket&, const SharedBuffer& data) {
                    shared->add(static_cast<int>(data.size()), data.buf());
                },
                65536);
        } else {
            taken = socket->async_recv(std::make_shared<Area>(),
                                       [shared](const Socket::WeakSocket&,
                                                const std::shared_ptr<Socket::RecvBuffer>& area,
                                                int count) { shared->add(count, area->bufferaddr()); });
        }
        if (taken) asked++;
        return taken;
    }
    // Every receive asked has completed, or a disconnect came.
    bool settled(int timeoutMs = TestSupport::kHangMs)
    {
        return eventually(
            [this]() {
                std::lock_guard<std::mutex> guard(state->mutex);
                return state->sizes.size() == asked || !state->disconnects.empty();
            },
            timeoutMs);
    }
    // Asks one receive at a time until one completes empty or a disconnect
    // comes; at most one a byte of the words and one for the end. False
    // when a receive was refused (a TLS socket that took the end for a loss
    // while the words came is closed by then) or never completed.
    bool untilEnd(Form form)
    {
        for (size_t i = 0; i <= kWords.size(); ++i) {
            if (!ask(form)) return false;
            if (!settled()) {
                ADD_FAILURE() << "receive " << asked << " never completed";
                return false;
            }
            std::lock_guard<std::mutex> guard(state->mutex);
            if (!state->disconnects.empty() || state->sizes.back() == 0) break;
        }
        return true;
    }
    bool awaitDisconnect() { return eventually([this]() { return !disconnects().empty(); }); }

    std::vector<int> sizes()
    {
        std::lock_guard<std::mutex> guard(state->mutex);
        return state->sizes;
    }
    std::string bytes()
    {
        std::lock_guard<std::mutex> guard(state->mutex);
        return state->bytes;
    }
    std::vector<std::string> disconnects()
    {
        std::lock_guard<std::mutex> guard(state->mutex);
        return state->disconnects;
    }

    size_t asked = 0;

private:
    // Shared with the callbacks.
    struct State {
        std::mutex mutex;
        std::vector<int> sizes;
        std::string bytes;
        std::vector<std::string> disconnects;

        void add(int size, const char* data)
        {
            std::lock_guard<std::mutex> guard(mutex);
            sizes.push_back(size);
            if (size > 0) bytes.append(data, static_cast<size_t>(size));
        }
    };
    std::shared_ptr<Socket> socket;
    std::shared_ptr<State> state;
};

// What we still owe after the peer's end: more than a loopback connection
// holds in flight, so our close comes while much of it is still queued.
struct Answer {
    std::string bytes = TestSupport::randomBytes(4u << 20, 17);
    std::string sha256;
    Answer()
    {
        TestSupport::TempDir dir;
        TestSupport::writeFile(dir.file("answer"), bytes);
        sha256 = TestSupport::sha256sumOf(dir.file("answer"));
    }
};

const Answer& answer()
{
    static const Answer made;
    return made;
}

// Sends data and waits for its report: the bytes sent, or -1 when none came.
int sendAndWait(const std::shared_ptr<Socket>& socket, const std::string& data)
{
    std::shared_ptr<std::atomic<int>> sent = std::make_shared<std::atomic<int>>(-2);
    if (!socket->async_send(SharedBuffer(data.data(), static_cast<unsigned long>(data.size())),
                            [sent](const Socket::WeakSocket&, const SharedBuffer&, int n) { sent->store(n); }))
        return -1;
    eventually([&]() { return sent->load() != -2; }, 60000);
    return sent->load() == -2 ? -1 : sent->load();
}

class WithWorker {
protected:
    ~WithWorker() { SocketTestKit::releaseWorker(worker); }
    std::shared_ptr<IOWorker> worker = SocketTestKit::makeWorker(4);
};

class PeerEndRow : public ::testing::TestWithParam<Row>, protected WithWorker {};
class PeerEndRowForm : public ::testing::TestWithParam<std::tuple<Row, Form>>, protected WithWorker {
protected:
    const Row& row() const { return std::get<0>(GetParam()); }
    Form form() const { return std::get<1>(GetParam()); }
};
class PeerResetRow : public PeerEndRow {};
class PeerEnd : public ::testing::Test, protected WithWorker {};

std::string rowName(const ::testing::TestParamInfo<Row>& info)
{
    return info.param.name;
}

std::string rowFormName(const ::testing::TestParamInfo<std::tuple<Row, Form>>& info)
{
    return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) == Form::Shared ? "_SharedBuffer" : "_RecvBuffer");
}

}  // namespace

// The words, then one empty receive; the socket stays connected, its answer
// goes out whole after the end and our disconnect ends in order: a FIN
// (over TLS after a close_notify), no reset.
TEST_P(PeerEndRowForm, EndComesAsEmptyReceiveAndTheAnswerStillGoesOut)
{
    Connection connection(worker, row(), PeerAct::End);
    ASSERT_TRUE(connection.socket != nullptr);
    EXPECT_TRUE(connection.socket->setPeerEndReceived(true));
    Receipts receipts(connection.socket);
    ASSERT_TRUE(receipts.untilEnd(form()));
    EXPECT_EQ(receipts.bytes(), kWords);
    ASSERT_FALSE(receipts.sizes().empty());
    EXPECT_EQ(receipts.sizes().back(), 0);
    EXPECT_EQ(connection.socket->getStatus(), NetStatus_connected);

    EXPECT_EQ(sendAndWait(connection.socket, answer().bytes), static_cast<int>(answer().bytes.size()));
    EXPECT_EQ(connection.socket->getStatus(), NetStatus_connected);
    connection.socket->disconnect();

    // Nothing completed that was not asked; the end was no loss.
    const std::vector<int> sizes = receipts.sizes();
    EXPECT_EQ(sizes.size(), receipts.asked);
    EXPECT_EQ(std::count(sizes.begin(), sizes.end(), 0), 1);
    EXPECT_TRUE(receipts.disconnects().empty()) << receipts.disconnects()[0];

    ASSERT_EQ(connection.peerExit(), 0);
    const std::vector<std::string> report = connection.peerReport();
    ASSERT_GE(report.size(), 3u);
    EXPECT_EQ(report[0], answer().sha256);
    EXPECT_EQ(report[1], std::to_string(answer().bytes.size()));
    EXPECT_EQ(report[2], "eof");
    if (row().side == Side::TlsAccepted) {
        ASSERT_EQ(report.size(), 4u);
        EXPECT_EQ(report[3], "close_notify");
    }
}

// Every receive asked after the end completes, once and empty: none waits
// for more from a peer that has ended, none completes unasked.
TEST_P(PeerEndRowForm, ReceivesAskedAfterTheEndCompleteEmptyOnce)
{
    Connection connection(worker, row(), PeerAct::End);
    ASSERT_TRUE(connection.socket != nullptr);
    EXPECT_TRUE(connection.socket->setPeerEndReceived(true));
    Receipts receipts(connection.socket);
    ASSERT_TRUE(receipts.untilEnd(form()));
    ASSERT_EQ(receipts.sizes().back(), 0);
    for (int again = 1; again <= 3; ++again) {
        ASSERT_TRUE(receipts.ask(form()));
        ASSERT_TRUE(receipts.settled()) << "receive " << again << " after the end never completed";
        EXPECT_EQ(receipts.sizes().back(), 0);
    }
    EXPECT_EQ(connection.socket->getStatus(), NetStatus_connected);
    connection.socket->disconnect();
    const std::vector<int> sizes = receipts.sizes();
    EXPECT_EQ(sizes.size(), receipts.asked);
    EXPECT_EQ(std::count(sizes.begin(), sizes.end(), 0), 4);
    EXPECT_TRUE(receipts.disconnects().empty()) << receipts.disconnects()[0];
}

// Never asked for, or turned off again, the end is a lost connection as it
// always was: one disconnect report, no empty receive.
TEST_P(PeerEndRow, EndIsALossUnlessAskedFor)
{
    const Row& row = GetParam();
    for (bool turnedOff : {false, true}) {
        SCOPED_TRACE(turnedOff ? "turned on then off" : "never turned on");
        Connection connection(worker, row, PeerAct::End);
        ASSERT_TRUE(connection.socket != nullptr);
        if (turnedOff) {
            EXPECT_TRUE(connection.socket->setPeerEndReceived(true));
            EXPECT_TRUE(connection.socket->setPeerEndReceived(false));
        }
        Receipts receipts(connection.socket);
        receipts.untilEnd(Form::Shared);
        ASSERT_TRUE(receipts.awaitDisconnect());
        EXPECT_EQ(receipts.disconnects(), std::vector<std::string>{row.lostReason});
        EXPECT_EQ(receipts.bytes(), kWords);
        const std::vector<int> sizes = receipts.sizes();
        EXPECT_EQ(std::count(sizes.begin(), sizes.end(), 0), 0);
        // A TLS socket that read a close_notify reports before it closes.
        EXPECT_TRUE(eventually([&]() { return connection.socket->getStatus() == NetStatus_notconnected; }));
        connection.socket->disconnect();
        EXPECT_EQ(connection.peerExit(), 0);
    }
}

// With the end taken as a receive, a reset is still a lost connection; the
// pending receive never completes.
TEST_P(PeerResetRow, ResetIsStillALoss)
{
    Connection connection(worker, GetParam(), PeerAct::Reset);
    ASSERT_TRUE(connection.socket != nullptr);
    EXPECT_TRUE(connection.socket->setPeerEndReceived(true));
    Receipts receipts(connection.socket);
    while (receipts.bytes().size() < kWords.size() && receipts.asked <= kWords.size()) {
        ASSERT_TRUE(receipts.ask(Form::Shared));
        ASSERT_TRUE(receipts.settled());
        ASSERT_TRUE(receipts.disconnects().empty()) << receipts.disconnects()[0];
    }
    EXPECT_EQ(receipts.bytes(), kWords);
    // The peer resets once it has read this.
    EXPECT_EQ(sendAndWait(connection.socket, "!"), 1);
    ASSERT_TRUE(receipts.ask(Form::Shared));
    ASSERT_TRUE(receipts.awaitDisconnect());
    EXPECT_EQ(receipts.disconnects(), std::vector<std::string>{"recv error"});
    EXPECT_EQ(connection.socket->getStatus(), NetStatus_notconnected);
    connection.socket->disconnect();
    const std::vector<int> sizes = receipts.sizes();
    EXPECT_EQ(std::count(sizes.begin(), sizes.end(), 0), 0);
    EXPECT_EQ(sizes.size(), receipts.asked - 1);
    EXPECT_EQ(connection.peerExit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Sockets, PeerEndRowForm,
                         ::testing::Combine(::testing::ValuesIn(kRows), ::testing::Values(Form::Shared, Form::Area)),
                         rowFormName);
INSTANTIATE_TEST_SUITE_P(Sockets, PeerEndRow, ::testing::ValuesIn(kRows), rowName);
INSTANTIATE_TEST_SUITE_P(Sockets, PeerResetRow, ::testing::ValuesIn(oneRowPerSocket()), rowName);

// Sockets with no stream of their own cannot tell an end apart.
TEST_F(PeerEnd, SocketsThatCannotTellSayNo)
{
    std::shared_ptr<Socket> udp = UDP::create(worker, INET_IPV4);
    ASSERT_TRUE(udp != nullptr);
    EXPECT_FALSE(udp->setPeerEndReceived(true));
    std::shared_ptr<Socket> listener = TCPServer::create(worker, NetAddr("127.0.0.1", TestSupport::freeLoopbackPort()));
    ASSERT_TRUE(listener != nullptr);
    EXPECT_FALSE(listener->setPeerEndReceived(true));
    std::shared_ptr<VirtualSocket> virtualSocket = std::make_shared<VirtualSocket>(
        worker, NetAddr("127.0.0.1", 9), 7, VirtualSocket::RecvHandOff(), VirtualSocket::SendHandOff());
    virtualSocket->updateStatus(NetStatus_connected);
    EXPECT_FALSE(virtualSocket->setPeerEndReceived(true));
    virtualSocket->disconnect();
    listener->disconnect();
    udp->disconnect();
}
