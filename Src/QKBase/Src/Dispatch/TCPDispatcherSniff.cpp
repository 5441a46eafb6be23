#include "Socket/TCPDispatcher.h"

#include "Base/Time.h"
#include "Dispatch/DispatchClock.h"
#include "Dispatch/DispatchSeam.h"
#include "Dispatch/TCPDispatcherRecords.h"
#include "Socket/CallbackScope.h"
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

// Starts the next receive into the rest of the entry's window; false when
// the socket takes no receive any more.
bool receiveMore(const std::shared_ptr<Socket>& socket, const std::shared_ptr<TCPWaitCheckInfo>& entry,
                 const std::weak_ptr<TCPDispatcher>& dispatcher)
{
    const uint64_t held = entry->buffer.size();
    std::shared_ptr<Socket::SharedRecvBuffer> window = std::make_shared<Socket::SharedRecvBuffer>(
        entry->buffer, entry->buffer.buf() + held, TCPDispatcher::RecvLimitBytes - held);
    return socket->async_recv(window,
                              Socket::ReceivedBufferCallback(&TCPDispatcher::_checkSocketRecvCallback, dispatcher));
}

// The client ended its side, or the connection failed, while no check had
// it: closed now, in order where the socket still can (a FIN; over TLS
// after our close_notify), its bytes offered to no check again. Only the
// one that takes the entry out of the table closes it.
void closeEnded(TCPDispatcher::TCPDispatcherInternal& internal, const std::shared_ptr<Socket>& socket,
                const std::shared_ptr<TCPWaitCheckInfo>& entry)
{
    if (internal.forget(socket.get(), entry)) socket->disconnect();
}

// While the connection is sniffed its end comes as an empty receive and a
// failure through the disconnect callback; either closes it at once rather
// than leaving it to the sweep. internal outlives every call: the callback
// holds the dispatcher while it runs.
void watchEnd(TCPDispatcher::TCPDispatcherInternal& internal, const std::weak_ptr<TCPDispatcher>& dispatcher,
              const std::shared_ptr<Socket>& socket, const std::shared_ptr<TCPWaitCheckInfo>& entry)
{
    TCPDispatcher::TCPDispatcherInternal* state = &internal;
    const std::weak_ptr<TCPWaitCheckInfo> weakEntry = entry;
    socket->setPeerEndReceived(true);
    // Over TLS the report names the inner socket: the entry says which.
    socket->setDisconnectCallback([state, dispatcher, weakEntry](const Socket::WeakSocket&, const std::string&) {
        std::shared_ptr<TCPDispatcher> self = dispatcher.lock();
        std::shared_ptr<TCPWaitCheckInfo> ended = weakEntry.lock();
        if (!self || !ended) return;
        std::shared_ptr<Socket> socket = ended->socket.getPtr();
        if (socket) closeEnded(*state, socket, ended);
    });
}

// A handler gets the socket as it was accepted: no callback of ours, the
// peer's end a lost connection unless it asks otherwise. A plain socket
// going into TLS keeps telling its end as a receive: the TLS socket reads
// it from there while its own receives are sniffed.
void handOver(const std::shared_ptr<Socket>& socket, bool intoTls)
{
    socket->setDisconnectCallback(Socket::DisconnectedCallback());
    if (!intoTls) socket->setPeerEndReceived(false);
}

}  // namespace

bool TCPDispatcher::TCPDispatcherInternal::forget(const Socket* key, const std::shared_ptr<TCPWaitCheckInfo>& entry)
{
    std::lock_guard<std::mutex> guard(mutex);
    auto found = waiting.find(key);
    if (found == waiting.end() || found->second != entry) return false;
    waiting.erase(found);
    return true;
}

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
    const std::weak_ptr<TCPDispatcher> weak = shared_from_this();
    watchEnd(*internal, weak, connection, entry);
    if (!receiveMore(connection, entry, weak)) closeEnded(*internal, connection, entry);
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
    // The whole pass, its checks and its handler, runs inside the guard, so
    // that stop() waits for it; a pass that comes once stop() has quit the
    // guard does nothing.
    const std::shared_ptr<ThreadUsed> callbacks = internal->callbacks.getPtr();
    CallbackScope scope(*callbacks);
    if (!scope.entered()) return;
    std::shared_ptr<Socket> socket = weakSocket.lock();
    if (!socket) return;
    std::shared_ptr<TCPWaitCheckInfo> entry;
    {
        std::lock_guard<std::mutex> guard(internal->mutex);
        auto found = internal->waiting.find(socket.get());
        if (found == internal->waiting.end()) return;
        entry = found->second;
    }
    if (length <= 0) {
        closeEnded(*internal, socket, entry);
        return;
    }

    entry->time = dispatchClock().now();
    const uint64_t held = entry->buffer.size() + static_cast<uint64_t>(length);
    entry->buffer.__resize(static_cast<unsigned long>(held), __FUNCTION__, __LINE__);

    const bool overTls = socket->isSSLSocket();
    bool matched = false;
    ExtenPraseInfo winner;
    {
        std::lock_guard<std::mutex> guard(internal->mutex);
        // stop() may return without waiting for this pass (its caller in a
        // ring of waits with this thread), but it ends running under this
        // lock first: no check starts once it has returned, nor, after a
        // start() again, one of a pass that entered the guard it quit.
        if (!internal->running || internal->callbacks.getPtr() != callbacks) return;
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
        // Out of the table before the handler has it: an end or a failure
        // told meanwhile finds nothing left to close.
        if (!internal->forget(socket.get(), entry)) return;
        handOver(socket, winner.wrapsTls);
        const SharedBuffer bytes(entry->buffer.buf(), static_cast<unsigned long>(held));
        if (winner.handler) winner.handler(socket, bytes);
        return;
    }
    if (held >= RecvLimitBytes) {
        internal->forget(socket.get(), entry);
        return;
    }
    if (!receiveMore(socket, entry, shared_from_this())) closeEnded(*internal, socket, entry);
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
        internal->forget(item.first, item.second);
    }
}

}  // namespace Network
}  // namespace Public
