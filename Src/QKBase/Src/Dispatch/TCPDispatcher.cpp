#include "Socket/TCPDispatcher.h"

#include "Dispatch/TCPDispatcherRecords.h"
#include "Socket/CallbackScope.h"
#include "Socket/SSLSocket.h"
#include "Socket/TCPServer.h"

namespace Public {
namespace Network {

using Public::Base::ErrorInfo;
using Public::Base::SharedBuffer;
using Public::Base::Timer;

TCPDispatcher::TCPDispatcher(const std::shared_ptr<IOWorker>& worker) : internal(new TCPDispatcherInternal)
{
    internal->worker = worker;
    internal->callbacks = std::make_shared<ThreadUsed>();
}

TCPDispatcher::~TCPDispatcher()
{
    // No result is built: the last reference may go on a pool thread while
    // the process is already exiting.
    stopServing();
    delete internal;
}

ErrorInfo TCPDispatcher::start(uint32_t port, const std::string& cert, const std::string& key)
{
    std::shared_ptr<IOWorker> worker = internal->worker.getPtr();
    if (port == 0 || port > 65535 || !worker) return ErrorInfo(Public::Base::Error_Code_Param, "");
    const std::weak_ptr<TCPDispatcher> weak = shared_from_this();

    std::shared_ptr<Socket> listener = TCPServer::create(worker, NetAddr(static_cast<uint16_t>(port)));
    if (!listener) return ErrorInfo(Public::Base::Error_Code_Fail, "");

    std::shared_ptr<Timer> retry = std::make_shared<Timer>("TCPDispatcher accept");
    std::shared_ptr<Timer> previousRetry = internal->acceptRetryTimer.getPtr();
    internal->acceptRetryTimer = retry;
    if (previousRetry) previousRetry->stopAndWait();

    std::shared_ptr<Timer> sweep = std::make_shared<Timer>("TCPDispatcher");
    std::shared_ptr<Timer> previousSweep = internal->sweepTimer.getPtr();
    internal->sweepTimer = sweep;
    if (previousSweep) previousSweep->stopAndWait();
    sweep->start(Timer::Proc(&TCPDispatcher::onPoolTimerProc, weak), 0, 1000, 0);

    ExtenPraseInfo tls;
    tls.key = this;
    tls.check = [](const char* data, int len) {
        return len > 0 && SSLSocket::isSSLProtocol(data, static_cast<uint32_t>(len));
    };
    tls.handler = [weak, cert, key](const std::shared_ptr<Socket>& socket, const SharedBuffer& bytes) {
        std::shared_ptr<TCPDispatcher> self = weak.lock();
        if (self) self->wrapInTls(cert, key, socket, bytes);
    };
    tls.wrapsTls = true;
    {
        std::lock_guard<std::mutex> guard(internal->mutex);
        internal->registrations.push_back(tls);
        // The guard a stop() has quit is not used again.
        if (!internal->running) internal->callbacks = std::make_shared<ThreadUsed>();
        internal->running = true;
    }
    // Accepts start last: a client that connects at once finds the TLS
    // registration in place and its connection entered.
    internal->listener = listener;
    armAccept(listener);
    return ErrorInfo(Public::Base::Error_Code_Success, "");
}

ErrorInfo TCPDispatcher::stop()
{
    stopServing();
    return ErrorInfo(Public::Base::Error_Code_Success, "");
}

void TCPDispatcher::stopServing()
{
    unregisteSocketCallback(this);
    std::shared_ptr<Timer> sweep = internal->sweepTimer.getPtr();
    if (sweep) sweep->stopAndWait();
    internal->sweepTimer = nullptr;
    std::shared_ptr<Timer> retry = internal->acceptRetryTimer.getPtr();
    if (retry) retry->stopAndWait();
    internal->acceptRetryTimer = nullptr;

    // Released outside the lock: closing them may run socket code that
    // calls back into the dispatcher.
    std::shared_ptr<Socket> listener;
    std::map<const Socket*, std::shared_ptr<TCPWaitCheckInfo>> waiting;
    std::shared_ptr<ThreadUsed> callbacks;
    {
        std::lock_guard<std::mutex> guard(internal->mutex);
        listener = internal->listener.getPtr();
        internal->listener = nullptr;
        internal->running = false;
        waiting.swap(internal->waiting);
        callbacks = internal->callbacks.getPtr();
    }
    // No pass starts from here on; the caller's own (a handler stopping its
    // dispatcher) stops counting. A pass that took its connection out of
    // the table did so before the table was emptied above, so it is inside
    // the guard and waited for below.
    CallbackScope::quit(*callbacks);
    listener.reset();
    waiting.clear();
    // No lock is held here: a handler under way may stop this dispatcher or
    // another, also one whose handler stops this one.
    callbacks->waitAllOtherCallbackThreadUsedEnd();
}

void TCPDispatcher::registeSocketCallback(void* key, const CheckCallback& check, const HandlerCallback& handler)
{
    ExtenPraseInfo info;
    info.key = key;
    info.check = check;
    info.handler = handler;
    std::lock_guard<std::mutex> guard(internal->mutex);
    internal->registrations.push_back(info);
}

void TCPDispatcher::unregisteSocketCallback(void* key)
{
    std::list<ExtenPraseInfo> removed;
    std::lock_guard<std::mutex> guard(internal->mutex);
    for (auto it = internal->registrations.begin(); it != internal->registrations.end();) {
        auto next = std::next(it);
        if (it->key == key) removed.splice(removed.end(), internal->registrations, it);
        it = next;
    }
}

std::shared_ptr<IOWorker> TCPDispatcher::ioWorker() const
{
    return internal->worker.getPtr();
}

}  // namespace Network
}  // namespace Public
