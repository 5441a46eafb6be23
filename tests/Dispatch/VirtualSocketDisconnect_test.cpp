// ctest-labels: threaded
// ctest-timeout: 300
#include "LateCallbackProbe.h"
#include "VirtualSocketKit.h"
#include "Watchdog.h"

#include <chrono>
#include <deque>
#include <iostream>
#include <ostream>
#include <thread>
#include <vector>

using namespace VirtualSocketKit;
using TestSupport::LateCallbackProbe;

namespace {

// The partner's side of the transport: the receive requests the socket
// hands over, completed with bytes by partner threads for as long as the
// round runs.
struct Partner {
    std::mutex mutex;
    std::deque<std::shared_ptr<VirtualRecvBuffer>> receives;
    std::atomic<bool> done{false};

    // Held weakly: a request handed over once the round is over keeps no
    // partner alive, and no partner keeps a request.
    static VirtualSocket::RecvHandOff recvHandOff(const std::weak_ptr<Partner>& weak)
    {
        return [weak](const std::shared_ptr<Socket>&, const std::shared_ptr<VirtualRecvBuffer>& request) {
            std::shared_ptr<Partner> partner = weak.lock();
            if (!partner) return;
            std::lock_guard<std::mutex> guard(partner->mutex);
            partner->receives.push_back(request);
        };
    }

    // Completes every receive it is handed until done.
    void keepSending()
    {
        while (!done) {
            std::shared_ptr<VirtualRecvBuffer> request;
            {
                std::lock_guard<std::mutex> guard(mutex);
                if (!receives.empty()) {
                    request = receives.front();
                    receives.pop_front();
                }
            }
            if (!request) {
                std::this_thread::yield();
                continue;
            }
            request->inputData("data", 4);
            request->setRecvResult();
        }
        std::lock_guard<std::mutex> guard(mutex);
        receives.clear();
    }
};

// The socket's receive callback: seen by the probe, and armed again at once
// so that receives keep coming until the socket refuses them. Its disconnect
// callback is seen by a probe of its own.
struct Reader : std::enable_shared_from_this<Reader> {
    std::shared_ptr<LateCallbackProbe> probe = std::make_shared<LateCallbackProbe>();
    std::shared_ptr<LateCallbackProbe> reports = std::make_shared<LateCallbackProbe>();
    std::weak_ptr<VirtualSocket> socket;

    void arm()
    {
        std::shared_ptr<VirtualSocket> owner = socket.lock();
        if (!owner) return;
        std::shared_ptr<Reader> self = shared_from_this();
        owner->async_recv(
            [self](const Socket::WeakSocket&, const SharedBuffer&) {
                self->probe->enter();
                self->arm();
                self->probe->leave();
            },
            16);
    }
};

// Where disconnect() is called while another thread reports the link down.
struct DisconnectFrom {
    const char* name;
    bool insideDisconnectCallback;
};

void PrintTo(const DisconnectFrom& from, std::ostream* out) { *out << from.name; }

const int ReceivesInFlight = 4;
const int PartnerThreads = 2;

class DisconnectWhileReceiving : public ::testing::TestWithParam<DisconnectFrom> {
protected:
    std::shared_ptr<IOWorker> worker = makeWorker(2);
    // Receive callbacks still running when a disconnect() had returned.
    std::atomic<int> stillRunning{0};

    void disconnectAndMark(VirtualSocket& socket, Reader& reader)
    {
        socket.disconnect();
        reader.probe->ended = true;
        reader.reports->ended = true;
        if (reader.probe->inside.load() != 0) ++stillRunning;
    }
};

}  // namespace

// The partner keeps completing receives on its own threads while one thread
// reports the link down and disconnect() is called: from the disconnect
// callback, or from another thread at the same moment. Once disconnect()
// has returned, no receive callback runs or starts, nor does the disconnect
// callback start; no round hangs (a watchdog ends the program at a
// deadlock).
TEST_P(DisconnectWhileReceiving, NoReceiveCallbackOnceDisconnectHasReturned)
{
    const DisconnectFrom& from = GetParam();
    const int rounds = TestSupport::disconnectRounds(1000, 200);
    TestSupport::RoundWatchdog watchdog(std::chrono::seconds(120));
    int callbacks = 0, late = 0, lateReports = 0;
    int round = 0;
    for (; round < rounds && !HasFailure(); ++round) {
        watchdog.roundBegins("round " + std::to_string(round));
        std::shared_ptr<Partner> partner = std::make_shared<Partner>();
        std::shared_ptr<Reader> reader = std::make_shared<Reader>();
        std::shared_ptr<VirtualSocket> socket =
            std::make_shared<VirtualSocket>(worker, NetAddr("10.1.2.3", 4000), 7, Partner::recvHandOff(partner),
                                            VirtualSocket::SendHandOff());
        reader->socket = socket;
        const std::weak_ptr<VirtualSocket> weak = socket;
        const bool inside = from.insideDisconnectCallback;
        socket->setDisconnectCallback([this, weak, reader, inside](const Socket::WeakSocket&, const std::string&) {
            reader->reports->enter();
            std::shared_ptr<VirtualSocket> owner = weak.lock();
            if (owner && inside) disconnectAndMark(*owner, *reader);
            reader->reports->leave();
        });
        socket->updateStatus(NetStatus_connected);
        for (int i = 0; i < ReceivesInFlight; ++i) reader->arm();
        std::vector<std::thread> partners;
        for (int i = 0; i < PartnerThreads; ++i) partners.emplace_back([partner]() { partner->keepSending(); });
        // Bytes flow before the link goes down.
        TestSupport::endsOrFail([&]() { return reader->probe->started.load() >= 2 * ReceivesInFlight; },
                                "round " + std::to_string(round) + ": no receive completed");

        std::atomic<bool> go{false};
        std::thread reporter([&]() {
            while (!go) std::this_thread::yield();
            socket->updateStatus(NetStatus_notconnected);
        });
        go = true;
        if (!inside) disconnectAndMark(*socket, *reader);
        reporter.join();

        partner->done = true;
        for (std::thread& thread : partners) thread.join();
        socket.reset();
        callbacks += reader->probe->started.load();
        late += reader->probe->late.load();
        lateReports += reader->reports->late.load();
    }
    std::cout << from.name << ": " << round << " rounds, " << callbacks << " receive callbacks, " << late
              << " late, " << stillRunning.load() << " still running at the return, " << lateReports
              << " late disconnect reports" << std::endl;
    EXPECT_GT(callbacks, 0);
    EXPECT_EQ(late, 0) << "receive callbacks that started after disconnect() had returned";
    EXPECT_EQ(stillRunning.load(), 0) << "disconnect() returned while a receive callback ran on another thread";
    EXPECT_EQ(lateReports, 0) << "disconnect callbacks that started after disconnect() had returned";
}

INSTANTIATE_TEST_SUITE_P(Ends, DisconnectWhileReceiving,
                         ::testing::Values(DisconnectFrom{"FromTheDisconnectCallback", true},
                                           DisconnectFrom{"FromAnotherThread", false}),
                         [](const ::testing::TestParamInfo<DisconnectFrom>& info) {
                             return std::string(info.param.name);
                         });
