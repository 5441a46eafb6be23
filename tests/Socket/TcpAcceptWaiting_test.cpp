// ctest-labels: threaded
// ctest-timeout: 300
// Connections already waiting in the listener's queue are taken in the turn
// of the loop that accepts the first of them, as long as the owner asks for
// the next one from its callback: none waits for the loop's next turn, which
// a loaded worker may reach only after every other ready handler has run.
#include "Socket/TCPServer.h"

#include "LoopbackConnect.h"
#include "PrivateNetwork.h"
#include "SocketTestKit.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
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
    // One loop thread: an event posted from a callback runs after the
    // handlers queued before it, so it marks the loop's next turn.
    std::shared_ptr<IOWorker> worker = makeWorker(1);
    const uint16_t port = TestSupport::freeLoopbackPort();
    std::shared_ptr<Socket> listener = TCPServer::create(worker, NetAddr("127.0.0.1", port));
    ASSERT_TRUE(listener);

    // Cases: a few waiting, and many.
    for (const int waiting : {2, 16, 48}) {
        SCOPED_TRACE(testing::Message() << waiting << " connections waiting");
        std::vector<int> clients;
        for (int i = 0; i < waiting; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ASSERT_EQ(TestSupport::connectToLoopback(fd, port), 0);
            clients.push_back(fd);
        }
        ASSERT_TRUE(eventually([&] { return acceptQueueLength(listener->getHandle()) == waiting; }, 30000))
            << "the listener's queue holds " << acceptQueueLength(listener->getHandle());

        auto record = std::make_shared<AcceptRecord>();
        std::shared_ptr<OnAccept> onAccept = std::make_shared<OnAccept>();
        std::weak_ptr<OnAccept> weakOnAccept = onAccept;
        std::weak_ptr<IOWorker> weakWorker = worker;
        *onAccept = [record, weakOnAccept, weakWorker, waiting](const Socket::WeakSocket& from,
                                                                 const std::shared_ptr<Socket>& socket) {
            size_t count;
            {
                std::lock_guard<std::mutex> guard(record->mutex);
                record->accepted.push_back(socket);
                count = record->accepted.size();
            }
            std::shared_ptr<IOWorker> loop = weakWorker.lock();
            if (count == 1 && loop) {
                loop->postEvent(IOWorker::EventCallback([record](const std::shared_ptr<IOWorker::EventParam>&) {
                                    std::lock_guard<std::mutex> guard(record->mutex);
                                    record->beforeNextTurn = (int)record->accepted.size();
                                }),
                                nullptr);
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
                return (int)record->accepted.size() == waiting && record->beforeNextTurn >= 0;
            },
            30000));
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
    }
    listener->disconnect();
    listener.reset();
    releaseWorker(worker);
}
