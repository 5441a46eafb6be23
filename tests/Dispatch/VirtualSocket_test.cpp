// ctest-labels: threaded
// ctest-timeout: 120
#include "VirtualSocketKit.h"

#include <climits>
#include <thread>

using namespace VirtualSocketKit;

namespace {

// Base of the tests in this file, which play the transport themselves: a socket gets the hand-offs
// of the held-request queue, the test takes each request out with nextReceive or nextSend, moves
// bytes, then completes it with setRecvResult or doSendResult. gtest builds a new fixture for each
// test, so no request or recorded event carries over from one test to the next.
class VirtualSocketTest : public ::testing::Test {
protected:
    std::shared_ptr<IOWorker> worker = makeWorker();
    HeldRequests transport;
    Events events;

    std::shared_ptr<VirtualSocket> makeSocket(int handle = 7)
    {
        return std::make_shared<VirtualSocket>(worker, NetAddr("10.1.2.3", 4000), handle, transport.recvHandOff(),
                                               transport.sendHandOff());
    }
    // A new socket refuses traffic, so the connected status is reported here the way the transport
    // would do it, with no connect call and no callback involved.
    std::shared_ptr<VirtualSocket> connectedSocket()
    {
        std::shared_ptr<VirtualSocket> socket = makeSocket();
        socket->updateStatus(NetStatus_connected);
        return socket;
    }
};

// A send buffer over a string, as an application would keep one.
struct TextBuffer : Socket::SendBuffer {
    std::string text;
    explicit TextBuffer(const std::string& t) : text(t) {}
    // Points into text without a copy: the address holds only while this object lives and text is
    // unchanged.
    const char* bufferaddr() override { return text.data(); }
    uint32_t bufferlen() override { return static_cast<uint32_t>(text.size()); }
};

}  // namespace

TEST_F(VirtualSocketTest, TrafficOnlyWhileConnected)
{
    std::shared_ptr<VirtualSocket> socket = makeSocket(7);
    EXPECT_EQ(socket->getStatus(), NetStatus_notconnected);
    EXPECT_EQ(socket->getHandle(), 7);
    EXPECT_EQ(socket->getNetType(), NetType_TcpConnection);
    EXPECT_EQ(socket->inet(), INET_IPV4);
    EXPECT_EQ(socket->getMyAddr().getPort(), 0);
    EXPECT_EQ(socket->getOtherAddr().getIP(), "10.1.2.3");
    EXPECT_EQ(socket->getOtherAddr().getPort(), 4000);
    EXPECT_FALSE(socket->isSSLSocket());

    char area[16];
    EXPECT_FALSE(socket->async_recv(events.onData(), 10));
    EXPECT_FALSE(socket->async_send(SharedBuffer("abc"), events.onSent()));
    // The blocking forms signal refusal with a count of 0, not with a negative value.
    EXPECT_EQ(socket->recv(area, sizeof(area), 0), 0);
    EXPECT_EQ(socket->send("abc", 3, 0), 0);

    socket->updateStatus(NetStatus_connected);
    EXPECT_TRUE(socket->async_recv(events.onData(), 10));
    EXPECT_TRUE(socket->async_send(SharedBuffer("abc"), events.onSent()));
    // An accepted call must also have reached the transport, so one request of each kind has to be
    // waiting there.
    EXPECT_TRUE(transport.nextReceive() != nullptr);
    EXPECT_TRUE(transport.nextSend() != nullptr);

    // After the transport reported the loss: refused again, for good.
    socket->updateStatus(NetStatus_notconnected);
    // Reporting the connection again is what proves the loss is final; without this line the
    // refusals below would follow from the lost status alone.
    socket->updateStatus(NetStatus_connected);
    EXPECT_FALSE(socket->async_recv(events.onData(), 10));
    EXPECT_FALSE(socket->async_send(SharedBuffer("abc"), events.onSent()));
    EXPECT_FALSE(socket->async_send(std::vector<Socket::SBuf>{Socket::SBuf("abc", 3)}, nullptr));
    EXPECT_EQ(socket->recv(area, sizeof(area), 0), 0);
    EXPECT_EQ(socket->send("abc", 3, 0), 0);
}

TEST_F(VirtualSocketTest, WithoutWorkerEveryTransferIsRefused)
{
    std::shared_ptr<VirtualSocket> socket = std::make_shared<VirtualSocket>(
        nullptr, NetAddr(), 1, transport.recvHandOff(), transport.sendHandOff());
    // The socket is connected first, so the missing worker is the one reason left for the refusals
    // below.
    socket->updateStatus(NetStatus_connected);
    char area[8];
    EXPECT_FALSE(socket->async_recv(events.onData(), 8));
    EXPECT_FALSE(socket->async_send(SharedBuffer("x"), events.onSent()));
    EXPECT_EQ(socket->recv(area, sizeof(area), 0), 0);
    EXPECT_EQ(socket->send("x", 1, 0), 0);
}

// The link state table: one connection, one loss, then nothing.
TEST_F(VirtualSocketTest, StatusSequences)
{
    // One row: the statuses reported in order, how many connect and disconnect reports they cause,
    // and what getStatus returns at the end. The raw numbers are cast to NetStatus, which lets a
    // row use values that are neither the connection nor the loss.
    struct Case {
        std::vector<int> statuses;
        size_t connects;
        int disconnects;
        int finalStatus;
    };
    // In these rows 0 brings the connect report and -1 the loss. {0, -1, 0} stays at -1, as the
    // second 0 comes after the loss. {-1} reports no loss, since there was no connection to lose.
    // {5, 7} only replaces the stored status. In {0, 3, -1, 0} the loss is still reported once,
    // but getStatus keeps the 3.
    const Case cases[] = {
        {{0, -1, 0}, 1, 1, -1},
        {{-1}, 0, 0, -1},
        {{5, 0}, 1, 0, 0},
        {{5, 7}, 0, 0, 7},
        {{0, 0, 0}, 1, 0, 0},
        {{0, 3, -1, 0}, 1, 1, 3},
    };
    for (const Case& c : cases) {
        // New for each row, so the counts start at zero; it is declared before the socket and
        // therefore outlives the row's own reference to it.
        Events seen;
        std::shared_ptr<VirtualSocket> socket = makeSocket();
        socket->setDisconnectCallback(seen.onDisconnect());
        // The limit of 60000 ms is far longer than a row takes, so no time-out report mixes with
        // those caused by the statuses.
        socket->async_connect(NetAddr(), seen.onConnect(), 60000);
        for (int s : c.statuses) socket->updateStatus(static_cast<NetStatus>(s));
        EXPECT_EQ(seen.connectResults().size(), c.connects) << ::testing::PrintToString(c.statuses);
        for (bool ok : seen.connectResults()) EXPECT_TRUE(ok);
        EXPECT_EQ(seen.disconnects.load(), c.disconnects) << ::testing::PrintToString(c.statuses);
        EXPECT_EQ(socket->getStatus(), c.finalStatus) << ::testing::PrintToString(c.statuses);
        for (const std::string& text : seen.texts) EXPECT_EQ(text, "");
    }
}

// Connect time-outs through the moved clock; the test runs the timer's body
// itself (the real timer only adds runs at the same clock reading).
TEST_F(VirtualSocketTest, ConnectTimeoutsOnTheMovedClock)
{
    MovedClock clock;
    struct Case {
        uint32_t timeoutMs;
        uint64_t quietUntil;  // clock advance with no report yet
    };
    // With a limit of 0 the first timer run reports the failure, with no clock advance. With 3000
    // a run at 2999 must stay silent, and one more millisecond brings the report: the limit counts
    // as passed when the elapsed time equals it.
    for (const Case& c : {Case{0, 0}, Case{3000, 2999}}) {
        Events seen;
        std::shared_ptr<VirtualSocket> socket = makeSocket();
        socket->async_connect(NetAddr(), seen.onConnect(), c.timeoutMs);
        if (c.quietUntil > 0) {
            clock.advance(c.quietUntil);
            socket->poolConnectTimerProc(0);
            EXPECT_TRUE(seen.connectResults().empty()) << c.timeoutMs;
            clock.advance(1);
        }
        socket->poolConnectTimerProc(0);
        EXPECT_EQ(seen.connectResults(), std::vector<bool>{false}) << c.timeoutMs;
        // Reported once: later runs and a late connection reach nobody.
        socket->poolConnectTimerProc(0);
        // A connection that arrives after the time-out must not add a true behind the false
        // already reported.
        socket->updateStatus(NetStatus_connected);
        EXPECT_EQ(seen.connectResults(), std::vector<bool>{false}) << c.timeoutMs;
    }
}

TEST_F(VirtualSocketTest, ConnectOnConnectedSocketAndWithoutCallback)
{
    std::shared_ptr<VirtualSocket> socket = connectedSocket();
    EXPECT_TRUE(socket->async_connect(NetAddr(), events.onConnect(), 0));
    // The report may come after async_connect has returned, so the test waits for it instead of
    // reading the results at once.
    ASSERT_TRUE(eventually([&]() { return events.connectResults().size() == 1; }));
    EXPECT_TRUE(events.connectResults()[0]);

    std::shared_ptr<VirtualSocket> quiet = makeSocket();
    // With an empty callback there is nobody to tell: neither the connection nor the timer run
    // after it may try to call it.
    EXPECT_TRUE(quiet->async_connect(NetAddr(), Socket::ConnectedCallback(), 0));
    quiet->updateStatus(NetStatus_connected);
    quiet->poolConnectTimerProc(0);
}

TEST_F(VirtualSocketTest, DisconnectWhileConnectIsWatchedStillTimesOut)
{
    MovedClock clock;
    std::shared_ptr<VirtualSocket> socket = makeSocket();
    socket->async_connect(NetAddr(), events.onConnect(), 1000);
    // Disconnecting does not end the watch on the connect: the caller still gets its one answer, a
    // false, once the 1000 ms have passed.
    socket->disconnect();
    clock.advance(1000);
    socket->poolConnectTimerProc(0);
    EXPECT_EQ(events.connectResults(), std::vector<bool>{false});
}

// Blocking connect waits whole seconds: 500 ms waits one second.
TEST_F(VirtualSocketTest, BlockingConnect)
{
    std::shared_ptr<VirtualSocket> never = makeSocket();
    // Nobody reports a status for this socket, so the wait runs to its end and the result is
    // false.
    EXPECT_FALSE(never->connect(NetAddr(), 500));

    std::shared_ptr<VirtualSocket> later = makeSocket();
    std::thread link([&]() {
        // The pause makes it likely that connect is already waiting when the status arrives, so
        // the wake-up is tested and not just the check at entry.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        later->updateStatus(NetStatus_connected);
    });
    EXPECT_TRUE(later->connect(NetAddr(), TestSupport::kHangMs));
    // The thread uses the socket through a reference to a local variable, so it has to end before
    // the test returns.
    link.join();
}

TEST_F(VirtualSocketTest, DisconnectFinishesQuietly)
{
    std::shared_ptr<VirtualSocket> socket = connectedSocket();
    socket->setDisconnectCallback(events.onDisconnect());
    ASSERT_TRUE(socket->async_recv(events.onData(), 10));
    // Taken before the disconnect and kept, so that the test can still complete the request after
    // the socket has let go of it.
    std::shared_ptr<VirtualRecvBuffer> pending = transport.nextReceive();
    ASSERT_TRUE(pending != nullptr);

    EXPECT_TRUE(socket->disconnect());
    // The disconnect callback tells of a loss reported by the transport; the owner's own
    // disconnect does not call it.
    EXPECT_EQ(events.disconnects.load(), 0);
    EXPECT_EQ(socket->getStatus(), NetStatus_notconnected);
    // The handle was 7 before; disconnect resets it.
    EXPECT_EQ(socket->getHandle(), 0);
    EXPECT_FALSE(socket->async_recv(events.onData(), 10));
    EXPECT_FALSE(socket->async_send(SharedBuffer("x"), events.onSent()));
    // A status that arrives after the disconnect is ignored, so a late connection cannot revive
    // the socket.
    socket->updateStatus(NetStatus_connected);
    EXPECT_EQ(socket->getStatus(), NetStatus_notconnected);

    // A completion after the disconnect reaches no callback.
    pending->inputData("late", 4);
    pending->setRecvResult();
    EXPECT_TRUE(events.receivedTexts().empty());
}

TEST_F(VirtualSocketTest, ReceiveIntoNewBuffer)
{
    std::shared_ptr<VirtualSocket> socket = connectedSocket();
    // The length must be positive: 0 and negative values are refused before any request is made,
    // so the request taken below belongs to the call with 100.
    EXPECT_FALSE(socket->async_recv(events.onData(), 0));
    EXPECT_FALSE(socket->async_recv(events.onData(), -1));
    ASSERT_TRUE(socket->async_recv(events.onData(), 100));
    std::shared_ptr<VirtualRecvBuffer> request = transport.nextReceive();
    ASSERT_TRUE(request != nullptr);
    // Fewer bytes than the 100 asked for: the callback must get a buffer cut to the 30 received,
    // not one of the full requested length.
    const std::string thirty(30, 'z');
    EXPECT_EQ(request->inputData(thirty.data(), 30), 30);
    request->setRecvResult();
    EXPECT_EQ(events.receivedTexts(), std::vector<std::string>{thirty});
}

// What inputData takes for each offer into a request with room for 4.
TEST_F(VirtualSocketTest, InputDataTakesAtMostTheRoom)
{
    std::shared_ptr<VirtualSocket> socket = connectedSocket();
    ASSERT_TRUE(socket->async_recv(events.onData(), 4));
    std::shared_ptr<VirtualRecvBuffer> request = transport.nextReceive();
    ASSERT_TRUE(request != nullptr);
    const char ten[] = "0123456789";
    struct Offer {
        const char* data;
        int len;
        int taken;
    };
    // The offers go to one request in turn, so their order matters. The null pointer and the
    // lengths 0 and -3 take nothing and leave the room at 4; the first ten bytes then fill it with
    // "0123", and the last offer finds no room and takes 0.
    const Offer offers[] = {{nullptr, 10, 0}, {ten, 0, 0}, {ten, -3, 0}, {ten, 10, 4}, {ten, 10, 0}};
    for (const Offer& o : offers) EXPECT_EQ(request->inputData(o.data, o.len), o.taken) << o.len;
    request->setRecvResult();
    EXPECT_EQ(events.receivedTexts(), std::vector<std::string>{"0123"});
}

TEST_F(VirtualSocketTest, ReceiveIntoCallersBuffer)
{
    std::shared_ptr<VirtualSocket> socket = connectedSocket();
    SharedBuffer storage;
    // The receive area lies inside storage, which owns the memory; start is kept to look at the
    // bytes directly after the receive.
    char* start = storage.__reserve(16, __FUNCTION__, __LINE__);
    auto area = std::make_shared<Socket::SharedRecvBuffer>(storage, start, 16);
    // Starts at -1, which tells a callback that never ran from one that reported 0 bytes.
    std::atomic<int> count{-1};
    EXPECT_FALSE(socket->async_recv(std::shared_ptr<Socket::RecvBuffer>(), nullptr));
    ASSERT_TRUE(socket->async_recv(area, [&](const Socket::WeakSocket&, const std::shared_ptr<Socket::RecvBuffer>& got,
                                             int n) {
        // The callback gets the caller's own buffer object back, not a copy of it.
        EXPECT_EQ(got.get(), area.get());
        count = n;
    }));
    std::shared_ptr<VirtualRecvBuffer> request = transport.nextReceive();
    ASSERT_TRUE(request != nullptr);
    EXPECT_EQ(request->inputData("hello", 5), 5);
    request->setRecvResult();
    EXPECT_EQ(count.load(), 5);
    EXPECT_EQ(std::string(start, 5), "hello");
}

TEST_F(VirtualSocketTest, EmptySendsAreRefused)
{
    // Connected, so a refusal below can only come from the empty input. The blocking form also
    // refuses a null pointer with a length and a valid pointer without one.
    std::shared_ptr<VirtualSocket> socket = connectedSocket();
    EXPECT_FALSE(socket->async_send(SharedBuffer(), events.onSent()));
    EXPECT_FALSE(socket->async_send(std::shared_ptr<Socket::SendBuffer>(), nullptr));
    EXPECT_FALSE(socket->async_send(std::vector<Socket::SBuf>(), nullptr));
    EXPECT_FALSE(socket->async_send(std::vector<std::shared_ptr<Socket::SendBuffer>>(), nullptr));
    EXPECT_FALSE(socket->async_send(std::list<std::shared_ptr<Socket::SendBuffer>>(), nullptr));
    EXPECT_EQ(socket->send(nullptr, 3, 0), 0);
    EXPECT_EQ(socket->send("abc", 0, 0), 0);
}

// Each send form carries its bytes in order; the count is the read position.
TEST_F(VirtualSocketTest, SendFormsCarryTheirBytes)
{
    std::shared_ptr<VirtualSocket> socket = connectedSocket();
    std::vector<std::pair<std::string, int>> reported;
    std::mutex mutex;
    auto note = [&](const std::string& form, int n) {
        std::lock_guard<std::mutex> guard(mutex);
        reported.push_back({form, n});
    };
    const SharedBuffer shared("shared");
    ASSERT_TRUE(socket->async_send(shared, [&](const Socket::WeakSocket&, const SharedBuffer& b, int n) {
        // The same address shows that the callback gets the sender's bytes and not a copy.
        EXPECT_EQ(b.buf(), shared.buf());
        note("shared", n);
    }));
    ASSERT_TRUE(socket->async_send(std::make_shared<TextBuffer>("one"),
                                   [&](const Socket::WeakSocket&, const std::shared_ptr<Socket::SendBuffer>&, int n) {
                                       note("one", n);
                                   }));
    // Both pieces travel as one request, "abcde", and the callback reports 5 for the whole list,
    // not one count for each piece.
    const std::vector<Socket::SBuf> parts = {Socket::SBuf("ab", 2), Socket::SBuf("cde", 3)};
    ASSERT_TRUE(socket->async_send(parts, [&](const Socket::WeakSocket&, const std::vector<Socket::SBuf>& p, int n) {
        EXPECT_EQ(p.size(), 2u);
        note("sbuf", n);
    }));
    // A null entry between valid ones is skipped and does not refuse the send: "v1" and "v2" go
    // out as four bytes.
    const std::vector<std::shared_ptr<Socket::SendBuffer>> vec = {std::make_shared<TextBuffer>("v1"), nullptr,
                                                                   std::make_shared<TextBuffer>("v2")};
    ASSERT_TRUE(socket->async_send(vec, [&](const Socket::WeakSocket&,
                                            const std::vector<std::shared_ptr<Socket::SendBuffer>>&,
                                            int n) { note("vector", n); }));
    const std::list<std::shared_ptr<Socket::SendBuffer>> lst = {std::make_shared<TextBuffer>("l1")};
    ASSERT_TRUE(socket->async_send(lst, [&](const Socket::WeakSocket&,
                                            const std::list<std::shared_ptr<Socket::SendBuffer>>&,
                                            int n) { note("list", n); }));
    std::string carried;
    // Five sends make five requests, and they come out in the order of the calls.
    for (int i = 0; i < 5; i++) {
        std::shared_ptr<VirtualSendBuffer> request = transport.nextSend();
        ASSERT_TRUE(request != nullptr);
        // The bar after each request shows where it ends, so bytes merged or split across requests
        // would change the text.
        carried += std::string(request->bufferaddr(), request->bufferlen()) + "|";
        EXPECT_EQ(request->sendBuffer().size(), request->bufferlen());
        // The count passed to a callback is the read position, so it has to be moved to the end
        // before doSendResult; left alone, the callback would report 0.
        request->appendBufferReadPos(static_cast<int>(request->bufferlen()));
        request->doSendResult();
    }
    EXPECT_EQ(carried, "shared|one|abcde|v1v2|l1|");
    const std::vector<std::pair<std::string, int>> expected = {
        {"shared", 6}, {"one", 3}, {"sbuf", 5}, {"vector", 4}, {"list", 2}};
    EXPECT_EQ(reported, expected);
}

// The read position stays inside the outgoing bytes whatever the transport
// records.
TEST_F(VirtualSocketTest, ReadPositionStaysInsideTheBytes)
{
    std::shared_ptr<VirtualSocket> socket = connectedSocket();
    // One row: the moves in order, the bytes still to send after them, and the count the callback
    // gets. The last two add up to the 10 bytes sent.
    struct Case {
        std::vector<int> moves;
        uint32_t left;
        int reported;
    };
    // The position is held between 0 and 10 after each move. {4, -5} would reach -1 and stays at
    // 0; {INT_MAX, INT_MAX} stops at 10 after the first move, and the second must not overflow the
    // int sum. No move at all reports 0.
    const Case cases[] = {
        {{7}, 3, 7},
        {{7, 3}, 0, 10},
        {{-5}, 10, 0},
        {{4, -5}, 10, 0},
        {{INT_MAX}, 0, 10},
        {{INT_MAX, INT_MAX}, 0, 10},
        {{INT_MIN}, 10, 0},
        {{}, 10, 0},
    };
    for (const Case& c : cases) {
        Events seen;
        ASSERT_TRUE(socket->async_send(SharedBuffer("0123456789"), seen.onSent()));
        std::shared_ptr<VirtualSendBuffer> request = transport.nextSend();
        ASSERT_TRUE(request != nullptr);
        for (int n : c.moves) request->appendBufferReadPos(n);
        EXPECT_EQ(request->bufferlen(), c.left) << ::testing::PrintToString(c.moves);
        // With nothing left the address would lie behind the last byte, so it is read only while
        // bytes remain. After a move of 7, three are left and the next byte is '7'.
        if (c.left > 0) {
            EXPECT_EQ(*request->bufferaddr(), static_cast<char>('0' + 10 - c.left));
        }
        request->doSendResult();
        EXPECT_EQ(seen.sent(), std::vector<int>{c.reported}) << ::testing::PrintToString(c.moves);
    }
}

TEST_F(VirtualSocketTest, BlockingSendReturnsWhatWasCarried)
{
    std::shared_ptr<VirtualSocket> socket = connectedSocket();
    std::thread carrier([&]() {
        std::shared_ptr<VirtualSendBuffer> request = transport.nextSend();
        // Without a request the thread just ends, and the count below fails the test instead of a
        // null access.
        if (!request) return;
        // Only 7 of the 10 bytes are carried: send must return this short count and not wait for
        // the rest.
        request->appendBufferReadPos(7);
        request->doSendResult();
    });
    EXPECT_EQ(socket->send("0123456789", 10, TestSupport::kHangMs), 7);
    carrier.join();
}

// A blocking receive that gave up is detached: the transport's later
// offers write nothing into the caller's memory.
TEST_F(VirtualSocketTest, TimedOutReceiveWritesNothingLater)
{
    std::shared_ptr<VirtualSocket> socket = connectedSocket();
    char area[8] = {0};
    EXPECT_EQ(socket->recv(area, sizeof(area), 0), 0);
    std::shared_ptr<VirtualRecvBuffer> request = transport.nextReceive();
    ASSERT_TRUE(request != nullptr);
    // There is room for 8 bytes, so taking 0 shows that the request is detached and not full.
    EXPECT_EQ(request->inputData("late", 4), 0);
    request->setRecvResult();
    EXPECT_EQ(std::string(area, 4), std::string(4, '\0'));
}

// Threads: the transport fills a blocking receive while its wait ends; the
// caller gets exactly what was placed and nothing is written afterwards.
TEST_F(VirtualSocketTest, ReceiveTimeoutRacesTheTransport)
{
    std::shared_ptr<VirtualSocket> socket = connectedSocket();
    // One byte a millisecond into room for 4096: the one-second wait ends
    // while the transport is still filling.
    std::vector<char> area(4096, 0);
    std::atomic<int> offered{0};
    std::thread filler([&]() {
        std::shared_ptr<VirtualRecvBuffer> request = transport.nextReceive();
        if (!request) return;
        // With a pause of at least 1 ms each, 4000 bytes need 4 seconds or more, well beyond the
        // wait in recv.
        for (int i = 0; i < 4000; i++) {
            const int taken = request->inputData("x", 1);
            if (taken == 0) break;
            offered += taken;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        request->setRecvResult();
    });
    const int got = socket->recv(area.data(), static_cast<uint32_t>(area.size()), 0);
    // Joined before the checks: only then is offered final, and a write after the time-out would
    // already be visible in area.
    filler.join();
    EXPECT_GT(got, 0);
    EXPECT_LT(got, 4000);
    // A byte the transport was told is taken must be in the count the caller got; a byte accepted
    // during the time-out but not counted would make the two differ.
    EXPECT_EQ(got, offered.load());
    for (size_t i = 0; i < area.size(); i++) ASSERT_EQ(area[i], static_cast<int>(i) < got ? 'x' : '\0') << i;
}

// Threads: a socket destroyed while the transport completes its requests.
TEST_F(VirtualSocketTest, DestroyedWhileTransportCompletes)
{
    // Repeated because each round may interleave the destruction and the completions differently.
    for (int round = 0; round < 20; round++) {
        std::shared_ptr<VirtualSocket> socket = connectedSocket();
        std::atomic<int> calls{0};
        for (int i = 0; i < 4; i++) {
            socket->async_recv([&](const Socket::WeakSocket&, const SharedBuffer&) { calls++; }, 4);
            socket->async_send(SharedBuffer("data"), [&](const Socket::WeakSocket&, const SharedBuffer&, int) { calls++; });
        }
        // All requests are taken out before the thread starts, so it works on these held
        // references alone and does not need the socket to find them.
        std::vector<std::shared_ptr<VirtualRecvBuffer>> receives;
        std::vector<std::shared_ptr<VirtualSendBuffer>> sends;
        for (int i = 0; i < 4; i++) {
            receives.push_back(transport.nextReceive());
            sends.push_back(transport.nextSend());
        }
        std::thread completer([&]() {
            for (int i = 0; i < 4; i++) {
                if (receives[i]) {
                    receives[i]->inputData("abcd", 4);
                    receives[i]->setRecvResult();
                }
                if (sends[i]) sends[i]->doSendResult();
            }
        });
        // Drops the test's reference while completions may be running: each of them must cope with
        // a socket that is alive, going or gone.
        socket.reset();
        completer.join();
        // Only an upper bound: how many callbacks still run depends on the timing, but eight
        // requests may cause at most eight calls.
        EXPECT_LE(calls.load(), 8);
    }
}

// Threads: the link comes up while the connect timer runs; one report.
TEST_F(VirtualSocketTest, ConnectionRacesTheConnectTimer)
{
    MovedClock clock;
    for (int round = 0; round < 50; round++) {
        Events seen;
        std::shared_ptr<VirtualSocket> socket = makeSocket();
        // In even rounds the limit of 0 is already over, so timer and connection compete for the
        // report. In odd rounds the 60000 ms have not passed, and the timer must leave the report
        // to the connection.
        socket->async_connect(NetAddr(), seen.onConnect(), round % 2 == 0 ? 0 : 60000);
        std::thread timer([&]() { socket->poolConnectTimerProc(0); });
        socket->updateStatus(NetStatus_connected);
        timer.join();
        // Both sides are finished here; one more run must not add a second report.
        socket->poolConnectTimerProc(0);
        // Only the number is checked, since in even rounds either side may win and the result may
        // be true or false.
        EXPECT_EQ(seen.connectResults().size(), 1u) << round;
    }
}
