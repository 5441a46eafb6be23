// ctest-labels: threaded
// ctest-timeout: 300
// Connections already waiting in the listener's queue are taken in the turn
// of the loop that accepts the first of them, as long as the owner asks for
// the next one from its callback: none waits for the loop's next turn, which
// a loaded worker may reach only after every other ready handler has run.
// Peers taken so still go to the worker's loops in turn.
#include "Socket/TCPServer.h"

#include "LoopbackConnect.h"
#include "PrivateNetwork.h"
#include "Gate.h"
#include "SocketTestKit.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using namespace Public::Network;
using namespace SocketTestKit;
using TestSupport::eventually;

namespace {

// Connections the kernel holds for a listening descriptor, not yet accepted.
int acceptQueueLength(int listening)
{
    tcp_info info{};
    socklen_t size = sizeof(info);
    if (::getsockopt(listening, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return -1;
    return (int)info.tcpi_unacked;
}

using OnAccept = std::function<void(const Socket::WeakSocket&, const std::shared_ptr<Socket>&)>;

struct AcceptRecord {
    std::mutex mutex;
    std::vector<std::shared_ptr<Socket>> accepted;
    // Accepted before an event posted from the first accept callback ran.
    std::atomic<int> beforeNextTurn{-1};
};

}  // namespace

TEST(TcpAcceptWaiting, PeersWaitingAreTakenInOneTurn)
{
    std::shared_ptr<IOWorker> worker = makeWorker(1);
    const uint16_t port = TestSupport::freeLoopbackPort();
    std::shared_ptr<Socket> listener = TCPServer::create(worker, NetAddr("127.0.0.1", port));
    ASSERT_TRUE(listener);
    // The listeners of a worker share one loop: an accept of the marker
    // asked from a callback runs after the handlers queued before it, so
    // its callback marks the loop's next turn. A peer waits for it in every
    // case.
    const uint16_t markerPort = TestSupport::freeLoopbackPort();
    std::shared_ptr<Socket> marker = TCPServer::create(worker, NetAddr("127.0.0.1", markerPort));
    ASSERT_TRUE(marker);

    // Cases: a few waiting, and many.
    for (const int waiting : {2, 16, 48}) {
        SCOPED_TRACE(testing::Message() << waiting << " connections waiting");
        std::vector<int> clients;
        for (int i = 0; i < waiting; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ASSERT_EQ(TestSupport::connectToLoopback(fd, port), 0);
            clients.push_back(fd);
        }
        const int markerClient = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(TestSupport::connectToLoopback(markerClient, markerPort), 0);
        ASSERT_TRUE(eventually([&] { return acceptQueueLength(listener->getHandle()) == waiting; }))
            << "the listener's queue holds " << acceptQueueLength(listener->getHandle());
        ASSERT_TRUE(eventually([&] { return acceptQueueLength(marker->getHandle()) == 1; }));

        auto record = std::make_shared<AcceptRecord>();
        std::shared_ptr<OnAccept> onAccept = std::make_shared<OnAccept>();
        std::weak_ptr<OnAccept> weakOnAccept = onAccept;
        std::weak_ptr<Socket> weakMarker = marker;
        *onAccept = [record, weakOnAccept, weakMarker, waiting](const Socket::WeakSocket& from,
                                                                 const std::shared_ptr<Socket>& socket) {
            size_t count;
            {
                std::lock_guard<std::mutex> guard(record->mutex);
                record->accepted.push_back(socket);
                count = record->accepted.size();
            }
            std::shared_ptr<Socket> markerListener = weakMarker.lock();
            if (count == 1 && markerListener) {
                markerListener->async_accept([record](const Socket::WeakSocket&, const std::shared_ptr<Socket>& peer) {
                    std::lock_guard<std::mutex> guard(record->mutex);
                    record->beforeNextTurn = (int)record->accepted.size();
                    record->accepted.push_back(peer);
                });
            }
            // Re-armed from the callback, as a server does.
            std::shared_ptr<Socket> owner = from.lock();
            auto again = weakOnAccept.lock();
            if (owner && again && (int)count < waiting) owner->async_accept(*again);
        };
        ASSERT_TRUE(listener->async_accept(*onAccept));
        ASSERT_TRUE(eventually(
            [&] {
                std::lock_guard<std::mutex> guard(record->mutex);
                return (int)record->accepted.size() == waiting + 1 && record->beforeNextTurn >= 0;
            }));
        EXPECT_EQ(record->beforeNextTurn.load(), waiting);
        {
            std::lock_guard<std::mutex> guard(record->mutex);
            for (const std::shared_ptr<Socket>& socket : record->accepted) {
                ASSERT_TRUE(socket);
                EXPECT_EQ(socket->getStatus(), NetStatus_connected);
            }
            for (const std::shared_ptr<Socket>& socket : record->accepted) socket->disconnect();
            record->accepted.clear();
        }
        for (int fd : clients) ::close(fd);
        ::close(markerClient);
    }
    marker->disconnect();
    marker.reset();
    listener->disconnect();
    listener.reset();
    releaseWorker(worker);
}

// A listener on a worker of its own that accepts every peer, asking for
// the next accept from its callback as a server does, and starts one
// receive on each; the receive notes its thread, then runs hold.
struct ServingListener {
    struct Record {
        std::mutex mutex;
        std::vector<std::shared_ptr<Socket>> accepted;
        std::set<std::thread::id> receivingThreads;
        int received = 0;
    };

    ServingListener(int loops, const std::function<void()>& hold)
        : worker(makeWorker(loops)), port(TestSupport::freeLoopbackPort()), record(std::make_shared<Record>()),
          onAccept(std::make_shared<OnAccept>())
    {
        listener = TCPServer::create(worker, NetAddr("127.0.0.1", port));
        std::weak_ptr<OnAccept> weakOnAccept = onAccept;
        std::shared_ptr<Record> kept = record;
        *onAccept = [kept, hold, weakOnAccept](const Socket::WeakSocket& from, const std::shared_ptr<Socket>& socket) {
            {
                std::lock_guard<std::mutex> guard(kept->mutex);
                kept->accepted.push_back(socket);
            }
            std::shared_ptr<Socket> owner = from.lock();
            auto again = weakOnAccept.lock();
            if (owner && again) owner->async_accept(*again);
            // The receive completes on the loop the connection runs on.
            socket->async_recv(
                [kept, hold](const Socket::WeakSocket&, const Public::Base::SharedBuffer&) {
                    {
                        std::lock_guard<std::mutex> guard(kept->mutex);
                        kept->receivingThreads.insert(std::this_thread::get_id());
                        ++kept->received;
                    }
                    if (hold) hold();
                },
                16);
        };
        if (listener) listener->async_accept(*onAccept);
    }

    ~ServingListener()
    {
        if (listener) listener->disconnect();
        std::vector<std::shared_ptr<Socket>> accepted;
        {
            std::lock_guard<std::mutex> guard(record->mutex);
            accepted.swap(record->accepted);
        }
        for (const std::shared_ptr<Socket>& socket : accepted) socket->disconnect();
        accepted.clear();
        for (int fd : clients) ::close(fd);
        listener.reset();
        *onAccept = OnAccept();
        releaseWorker(worker);
    }

    // Connects a new client; -1 when the connect fails.
    int connect()
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (TestSupport::connectToLoopback(fd, port) != 0) {
            ::close(fd);
            return -1;
        }
        clients.push_back(fd);
        return fd;
    }
    int acceptedCount()
    {
        std::lock_guard<std::mutex> guard(record->mutex);
        return (int)record->accepted.size();
    }
    int receivedCount()
    {
        std::lock_guard<std::mutex> guard(record->mutex);
        return record->received;
    }
    int receivingLoops()
    {
        std::lock_guard<std::mutex> guard(record->mutex);
        return (int)record->receivingThreads.size();
    }

    std::shared_ptr<IOWorker> worker;
    const uint16_t port;
    std::shared_ptr<Record> record;
    std::shared_ptr<OnAccept> onAccept;
    std::shared_ptr<Socket> listener;
    std::vector<int> clients;
};

// Peers that come one at a time, each accepted before the next connects:
// the accept asked from the callback finds none waiting and starts as usual.
// Each connection still goes to the next of the worker's loops, so a worker
// of two loops runs its connections on both.
TEST(TcpAcceptWaiting, PeersOneAtATimeGoToEveryLoopInTurn)
{
    const int loops = 2;
    const int peers = 6;
    ServingListener serving(loops, nullptr);
    ASSERT_TRUE(serving.listener);
    for (int i = 0; i < peers; ++i) {
        const int fd = serving.connect();
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(eventually([&] { return serving.acceptedCount() == i + 1; }));
        ASSERT_EQ(::send(fd, "x", 1, MSG_NOSIGNAL), 1);
        ASSERT_TRUE(eventually([&] { return serving.receivedCount() == i + 1; }));
    }
    EXPECT_EQ(serving.receivingLoops(), loops) << "connections ran on fewer loops than the worker has";
}

// Accepts run on a loop of their own: with every connection's loop held by
// a handler, a new peer is still accepted and handed over.
TEST(TcpAcceptWaiting, AcceptsGoOnWhileEveryConnectionLoopIsBusy)
{
    const int loops = 2;
    auto gate = std::make_shared<TestSupport::Gate>();
    ServingListener serving(loops, [gate] { gate->wait(); });
    // Opens the gate before the listener's end waits for the handlers.
    TestSupport::OpenOnExit opened{*gate};
    ASSERT_TRUE(serving.listener);

    // Connections until a handler holds every loop that serves them.
    while (serving.receivingLoops() < loops && (int)serving.clients.size() < 8 * loops) {
        const int fd = serving.connect();
        ASSERT_GE(fd, 0);
        const int expected = (int)serving.clients.size();
        ASSERT_TRUE(eventually([&] { return serving.acceptedCount() == expected; }))
            << "connection " << expected << " was not accepted; " << serving.receivingLoops() << " of " << loops
            << " loops are held by handlers";
        ASSERT_EQ(::send(fd, "x", 1, MSG_NOSIGNAL), 1);
        const int busyBefore = serving.receivingLoops();
        // Its handler holds a loop of its own, or waits behind one held: a
        // short look, as the count of connections bounds the tries.
        eventually([&] { return serving.receivingLoops() > busyBefore; }, 2000);
    }
    ASSERT_TRUE(eventually([&] { return serving.receivingLoops() == loops; }))
        << serving.receivingLoops() << " of " << loops << " loops held";

    ASSERT_GE(serving.connect(), 0);
    const int expected = (int)serving.clients.size();
    EXPECT_TRUE(eventually([&] { return serving.acceptedCount() == expected; }))
        << "no accept while handlers hold every connection's loop";
    gate->release();
}
