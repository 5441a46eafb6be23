#include "Socket/TCPDispatcher.h"

#include "Base/Time.h"
#include "Dispatch/DispatchClock.h"
#include "Dispatch/DispatchSeam.h"
#include "Dispatch/TCPDispatcherRecords.h"
#include "Socket/SSLSocket.h"

#include <atomic>
#include <vector>

namespace Public {
namespace Network {

using Public::Base::SharedBuffer;
using Public::Base::Time;
using Public::Base::Timer;

namespace {

const uint64_t kBufferReserve = TCPDispatcher::RecvLimitBytes + 100;
// A failed accept (descriptors exhausted) is retried after this pause, so
// the listener does not spin while nothing can be accepted.
const uint64_t kAcceptRetryMs = 100;

std::atomic<uint64_t> gFailedAccepts{0};

void receiveMore(const std::shared_ptr<Socket>& socket, const std::shared_ptr<TCPWaitCheckInfo>& entry,
                 const std::weak_ptr<TCPDispatcher>& dispatcher)
{
    const uint64_t held = entry->buffer.size();
    std::shared_ptr<Socket::SharedRecvBuffer> window = std::make_shared<Socket::SharedRecvBuffer>(
        entry->buffer, entry->buffer.buf() + held, TCPDispatcher::RecvLimitBytes - held);
    socket->async_recv(window, Socket::ReceivedBufferCallback(&TCPDispatcher::_checkSocketRecvCallback, dispatcher));
}

}  // namespace

uint64_t DispatchSeam::failedAccepts()
{
    return gFailedAccepts.load();
}

void TCPDispatcher::armAccept(const std::shared_ptr<Socket>& listener)
{
    listener->async_accept(
        Socket::AcceptedCallback(&TCPDispatcher::_socketAcceptCallback, std::weak_ptr<TCPDispatcher>(shared_from_this())));
}

void TCPDispatcher::startSniffing(const std::shared_ptr<Socket>& connection)
{
    std::shared_ptr<TCPWaitCheckInfo> entry = std::make_shared<TCPWaitCheckInfo>();
    entry->buffer.__reserve(kBufferReserve, __FUNCTION__, __LINE__);
    entry->socket = connection;
    entry->time = dispatchClock().now();
    {
        std::lock_guard<std::mutex> guard(internal->mutex);
        if (!internal->running) return;
        internal->waiting[connection.get()] = entry;
    }
    receiveMore(connection, entry, shared_from_this());
}

void TCPDispatcher::_socketAcceptCallback(const Socket::WeakSocket& weakListener,
                                          const std::shared_ptr<Socket>& connection)
{
    std::shared_ptr<Socket> listener = weakListener.lock();
    if (!connection || connection->getHandle() < 1) {
        // Nothing was accepted: try again after a pause, not in a spin.
        gFailedAccepts++;
        std::shared_ptr<Timer> retry = internal->acceptRetryTimer.getPtr();
        if (listener && retry) {
            internal->acceptFailedAt.store(Time::getCurrentMilliSecond());
            retry->start(Timer::Proc(&TCPDispatcher::onAcceptRetryTimerProc, std::weak_ptr<TCPDispatcher>(shared_from_this())),
                         0, static_cast<uint32_t>(kAcceptRetryMs), 0);
        }
        return;
    }
    startSniffing(connection);
    if (listener) armAccept(listener);
}

void TCPDispatcher::onAcceptRetryTimerProc(unsigned long)
{
    // The timer's first run comes at the next tick; the pause counts from
    // the failure.
    if (Time::getCurrentMilliSecond() - internal->acceptFailedAt.load() < kAcceptRetryMs) return;
    std::shared_ptr<Timer> retry = internal->acceptRetryTimer.getPtr();
    if (retry) retry->stop();
    std::shared_ptr<Socket> listener = internal->listener.getPtr();
    if (listener) armAccept(listener);
}

void TCPDispatcher::_checkSocketRecvCallback(const Socket::WeakSocket& weakSocket,
                                             const std::shared_ptr<Socket::RecvBuffer>&, int length)
{
    std::shared_ptr<Socket> socket = weakSocket.lock();
    if (!socket) return;
    std::shared_ptr<TCPWaitCheckInfo> entry;
    {
        std::lock_guard<std::mutex> guard(internal->mutex);
        auto found = internal->waiting.find(socket.get());
        if (found == internal->waiting.end()) return;
        entry = found->second;
    }
    if (length <= 0) return;

    entry->time = dispatchClock().now();
    const uint64_t held = entry->buffer.size() + static_cast<uint64_t>(length);
    entry->buffer.__resize(static_cast<unsigned long>(held), __FUNCTION__, __LINE__);

    const bool overTls = socket->isSSLSocket();
    bool matched = false;
    ExtenPraseInfo winner;
    {
        std::lock_guard<std::mutex> guard(internal->mutex);
        for (const ExtenPraseInfo& info : internal->registrations) {
            // Decrypted bytes never go into a second TLS layer.
            if (info.wrapsTls && overTls) continue;
            if (info.check && info.check(entry->buffer.buf(), static_cast<int>(held))) {
                winner = info;
                matched = true;
                break;
            }
        }
    }

    if (matched) {
        const SharedBuffer bytes(entry->buffer.buf(), static_cast<unsigned long>(held));
        if (winner.handler) winner.handler(socket, bytes);
        std::lock_guard<std::mutex> guard(internal->mutex);
        auto found = internal->waiting.find(socket.get());
        if (found != internal->waiting.end() && found->second == entry) internal->waiting.erase(found);
        return;
    }
    if (held >= RecvLimitBytes) {
        std::lock_guard<std::mutex> guard(internal->mutex);
        auto found = internal->waiting.find(socket.get());
        if (found != internal->waiting.end() && found->second == entry) internal->waiting.erase(found);
        return;
    }
    receiveMore(socket, entry, shared_from_this());
}

void TCPDispatcher::wrapInTls(const std::string& cert, const std::string& key, const std::shared_ptr<Socket>& socket,
                              const SharedBuffer& bytes)
{
    std::shared_ptr<Socket> tls = SSLSocket::create(socket, cert, key, bytes);
    if (tls) startSniffing(tls);
}

void TCPDispatcher::onPoolTimerProc(unsigned long)
{
    std::map<const Socket*, std::shared_ptr<TCPWaitCheckInfo>> copy;
    {
        std::lock_guard<std::mutex> guard(internal->mutex);
        copy = internal->waiting;
    }
    const uint64_t now = dispatchClock().now();
    for (const auto& item : copy) {
        const uint64_t time = item.second->time;
        if (time > now || now - time <= IdleLimitMs) continue;
        std::lock_guard<std::mutex> guard(internal->mutex);
        auto found = internal->waiting.find(item.first);
        if (found != internal->waiting.end() && found->second == item.second) internal->waiting.erase(found);
    }
}

}  // namespace Network
}  // namespace Public
