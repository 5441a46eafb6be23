/*
 * Pairs the bytes that arrive for virtual sockets with the receives waiting for them, using one
 * registry record per socket. Arrivals enter through inputSocketRecvData and receives through
 * socketRcvCallback; both append to a record's queue and then call drain, which copies under the
 * registry lock and completes the requests after releasing it. A socket must pass through
 * setSocket1, as createSocket1 arranges, before its bytes or receives are accepted. Records refer
 * to their sockets weakly, so onPoolTimerProc sweeps out those whose socket is gone, while
 * disconnect empties the whole registry and marks the live sockets as not connected.
 */
#include "Socket/VirtualSocketManager.h"

#include "Base/SafeSharedPtr.h"
#include "Dispatch/DispatchSeam.h"

#include <climits>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

namespace Public {
namespace Network {

using Public::Base::SharedBuffer;

namespace {

std::mutex mGlobalMutex;
// Holds the last handle given out, so the first handle is 1 unless the counter was set beforehand.
int32_t mGlobalSocketFd = 0;

}  // namespace

void DispatchSeam::setSocketHandleCounter(int32_t value)
{
    std::lock_guard<std::mutex> guard(mGlobalMutex);
    // The next handle is value + 1, except that -1 leads to 1 because 0 is skipped.
    mGlobalSocketFd = value;
}

// One registered socket: bytes that arrived and receives that wait.
struct SocketInfo {
    struct Received {
        SharedBuffer data;
        // Bytes of this arrival that earlier receives took. With 10 bytes and receives of 4, it
        // goes to 4, 8 and then 10, when the entry is dropped.
        uint64_t handedOut = 0;
    };

    // Weak, so a record never keeps its socket alive; expiry is what marks the record for the
    // sweep.
    std::weak_ptr<VirtualSocket> socket;
    std::deque<Received> received;
    std::deque<std::shared_ptr<VirtualRecvBuffer>> pending;
};

struct VirtualSocketManager::VirtualSocketManagerInternal {
    SafeSharedPtr<IOWorker> worker;
    // Guards the registry and every record's two queues.
    std::mutex registryMutex;
    std::map<const Socket*, std::shared_ptr<SocketInfo>> registry;
};

VirtualSocketManager::VirtualSocketManager(const std::shared_ptr<IOWorker>& worker)
    : internal(new VirtualSocketManagerInternal)
{
    internal->worker = worker;
}

VirtualSocketManager::~VirtualSocketManager()
{
    delete internal;
}

int VirtualSocketManager::AllocSocketHandle()
{
    std::lock_guard<std::mutex> guard(mGlobalMutex);
    // Unsigned steps: the counter wraps from INT_MAX to INT_MIN by design.
    do {
        mGlobalSocketFd = static_cast<int32_t>(static_cast<uint32_t>(mGlobalSocketFd) + 1u);
    } while (mGlobalSocketFd == 0);
    return mGlobalSocketFd;
}

std::shared_ptr<VirtualSocket> VirtualSocketManager::createSocket1(const NetAddr& peer, int handle)
{
    // Requires that a shared_ptr already owns the manager. The hand-offs get only a weak
    // reference, so its sockets do not keep it alive.
    std::shared_ptr<VirtualSocketManager> self = shared_from_this();
    const std::weak_ptr<VirtualSocketManager> weak = self;
    VirtualSocket::SendHandOff send(&VirtualSocketManager::socketSendCallback, weak);
    VirtualSocket::RecvHandOff recv(&VirtualSocketManager::socketRcvCallback, weak);
    return setSocket1(std::make_shared<VirtualSocket>(ioWorker(), peer, handle, recv, send));
}

std::shared_ptr<VirtualSocket> VirtualSocketManager::setSocket1(const std::shared_ptr<VirtualSocket>& socket)
{
    if (!socket) return socket;
    std::shared_ptr<SocketInfo> info = std::make_shared<SocketInfo>();
    info->socket = socket;
    // Declared outside the locked scope so that a displaced record, with its queued bytes and
    // requests, is destroyed after the mutex is released. Registering the same socket again
    // therefore starts with empty queues.
    std::shared_ptr<SocketInfo> replaced;
    {
        std::lock_guard<std::mutex> guard(internal->registryMutex);
        std::shared_ptr<SocketInfo>& slot = internal->registry[socket.get()];
        replaced.swap(slot);
        slot = info;
    }
    return socket;
}

void VirtualSocketManager::inputSocketRecvData(const std::shared_ptr<Socket>& socket, const SharedBuffer& data)
{
    // Bytes for a socket that is not connected, or that has no record, are dropped rather than
    // queued.
    if (socket && socket->getStatus() == NetStatus_connected) {
        std::lock_guard<std::mutex> guard(internal->registryMutex);
        auto found = internal->registry.find(socket.get());
        if (found == internal->registry.end()) return;
        SocketInfo::Received entry;
        entry.data = data;
        found->second->received.push_back(entry);
    }
    drain(socket.get());
}

void VirtualSocketManager::socketRcvCallback(const std::shared_ptr<Socket>& socket,
                                             const std::shared_ptr<VirtualRecvBuffer>& request)
{
    if (!socket || !request) return;
    {
        std::lock_guard<std::mutex> guard(internal->registryMutex);
        auto found = internal->registry.find(socket.get());
        if (found == internal->registry.end()) return;
        found->second->pending.push_back(request);
    }
    drain(socket.get());
}

void VirtualSocketManager::drain(const Socket* socket)
{
    std::vector<std::shared_ptr<VirtualRecvBuffer>> completed;
    {
        std::lock_guard<std::mutex> guard(internal->registryMutex);
        // Every append drains its own record, so no other record holds both
        // bytes and receives.
        auto found = internal->registry.find(socket);
        if (found != internal->registry.end()) {
            SocketInfo& info = *found->second;
            // Each pass gives one receive bytes from one arrival, so a receive may complete short:
            // a request for 100 bytes facing arrivals of 30 and 50 gets 30.
            while (!info.received.empty() && !info.pending.empty()) {
                std::shared_ptr<VirtualRecvBuffer> request = info.pending.front();
                info.pending.pop_front();
                SocketInfo::Received& entry = info.received.front();
                const uint64_t size = entry.data.size();
                const char* first = entry.data.buf() == nullptr ? nullptr : entry.data.buf() + entry.handedOut;
                // An entry past INT_MAX is offered in pieces, never as a
                // negative length that would take nothing forever.
                const uint64_t rest = size - entry.handedOut;
                const int offered = rest > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(rest);
                const int taken = request->inputData(first, offered);
                // A negative result leaves the arrival untouched for the next receive. The request
                // has left the queue either way and is still completed.
                if (taken >= 0) {
                    entry.handedOut += static_cast<uint64_t>(taken);
                    if (entry.handedOut >= size) info.received.pop_front();
                }
                completed.push_back(request);
            }
        }
    }
    // Runs without the registry lock because completing a receive can run callbacks, and one that
    // posts another receive may come back through socketRcvCallback, which takes the same
    // non-recursive mutex.
    for (const auto& request : completed) request->setRecvResult();
}

void VirtualSocketManager::socketSendCallback(const std::shared_ptr<Socket>& socket,
                                              const std::shared_ptr<VirtualSendBuffer>& request)
{
    doSocketSendData(socket, request);
}

void VirtualSocketManager::doSocketSendData(const std::shared_ptr<Socket>&, const std::shared_ptr<VirtualSendBuffer>&)
{
}

void VirtualSocketManager::onPoolTimerProc()
{
    // Declared before the guard, so it is destroyed after the guard and the swept records are
    // freed with the mutex released.
    std::vector<std::shared_ptr<SocketInfo>> forgotten;
    std::lock_guard<std::mutex> guard(internal->registryMutex);
    for (auto it = internal->registry.begin(); it != internal->registry.end();) {
        if (it->second->socket.expired()) {
            forgotten.push_back(it->second);
            it = internal->registry.erase(it);
        } else {
            ++it;
        }
    }
}

void VirtualSocketManager::disconnect()
{
    std::vector<std::shared_ptr<VirtualSocket>> live;
    std::map<const Socket*, std::shared_ptr<SocketInfo>> forgotten;
    {
        std::lock_guard<std::mutex> guard(internal->registryMutex);
        for (const auto& record : internal->registry) {
            // Locking the weak reference keeps the socket alive until its status has been updated
            // below.
            std::shared_ptr<VirtualSocket> socket = record.second->socket.lock();
            if (socket) live.push_back(socket);
        }
        // Empties the registry in one step, so later arrivals and receives for these sockets find
        // no record. The old records are freed when the function returns, outside the lock.
        forgotten.swap(internal->registry);
    }
    // Outside the lock: a disconnect callback may call back into the manager.
    for (const auto& socket : live) static_cast<Socket&>(*socket).updateStatus(NetStatus_notconnected);
}

std::shared_ptr<IOWorker> VirtualSocketManager::ioWorker() const
{
    return internal->worker.getPtr();
}

}  // namespace Network
}  // namespace Public
