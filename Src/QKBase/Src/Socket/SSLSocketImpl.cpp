#include "SSLSocketImpl.h"

#include "AbortiveClose.h"

#include "Base/PrintLog.h"

#include <cstring>

namespace Public {
namespace Network {

using Public::Base::SharedBuffer;

void SSLSocketImpl::DisconnectReport::fire(const WeakSocket& from, const std::string& reason)
{
    CallbackScope scope(*callbacks);
    if (!scope.entered()) return;
    DisconnectedCallback copy;
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (reported) return;
        reported = true;
        copy = callback;
    }
    if (!copy.empty()) copy(from, reason);
}

SSLSocketImpl::SSLSocketImpl(const std::shared_ptr<Socket>& in)
    : Socket(in->ioWorker()),
      inner(in),
      callbacks(std::make_shared<ThreadUsed>()),
      disconnectReport(std::make_shared<DisconnectReport>(callbacks))
{
    initSSLLibrary();
}

SSLSocketImpl::~SSLSocketImpl()
{
    disconnect();
}

bool SSLSocketImpl::open(const std::shared_ptr<SSLContext>& context, bool server, const std::string& host,
                         const SharedBuffer& initialData)
{
    std::shared_ptr<SSLObject> tls = std::make_shared<SSLObject>(context, server, host);
    if (!tls->valid()) {
        // The caller keeps its socket: dropping this one must not close it.
        inner.setPtr(nullptr);
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(mutex);
        // The first inner receive belongs to the handshake operations.
        innerRecvPending = true;
        state.setPtr(tls);
    }
    if (server) {
        firstRecvArmed.store(true);
        onSocketRecvCallback(WeakSocket(inner.getPtr()), initialData);
    }
    return true;
}

bool SSLSocketImpl::disconnect()
{
    // No callback starts from here on; the caller's own stops counting,
    // before any lock is taken below.
    CallbackScope::quit(*callbacks);
    // Callers' callbacks released below may hold the last outside reference.
    std::shared_ptr<SSLSocketImpl> keepAlive = weak_from_this().lock();
    {
        std::lock_guard<std::mutex> guard(handshakeMutex);
        handshakeCallback = HandshakeCallback();
        handshakeRegistered = false;
    }
    leaveManager();
    {
        // After a local disconnect nothing is reported any more.
        std::lock_guard<std::mutex> guard(disconnectReport->mutex);
        disconnectReport->callback = DisconnectedCallback();
        disconnectReport->reported = true;
    }
    std::shared_ptr<Socket> in = inner.getPtr();
    // Sends and flushes still on their way find no inner socket from here.
    inner.setPtr(nullptr);
    // The first call decides how the connection ends; a later one (the
    // destructor's) leaves a close in order to finish.
    if (in && !closeDecided.exchange(true) && !closeInOrder(in)) in->disconnect();
    state.setPtr(nullptr);
    // Nothing queued can complete any more: let go of the callers' callbacks
    // (and whatever they hold, often this socket).
    std::list<std::shared_ptr<SocketSendInfo>> sends, waiting;
    std::list<std::shared_ptr<SocketRecvInfo>> receives;
    std::shared_ptr<SocketSendInfo> inFlight;
    {
        std::lock_guard<std::mutex> guard(mutex);
        sends.swap(sendQueue);
        waiting.swap(waitingPlaintext);
        receives.swap(recvQueue);
        inFlight.swap(sendInFlight);
    }
    // The caller may free what a callback running elsewhere still uses.
    callbacks->waitAllOtherCallbackThreadUsedEnd();
    return true;
}

std::atomic<uint32_t>& SSLSocketImpl::closeStallLimitMs()
{
    return ClosingKeeper::stallLimitMs();
}

bool SSLSocketImpl::closeInOrder(const std::shared_ptr<Socket>& in)
{
    std::shared_ptr<SSLObject> tls = state.getPtr();
    if (!tls || !handshakeDone.load() || failed.load() || abortAsked.load()) return false;
    std::vector<std::shared_ptr<SendBuffer>> pending;
    SharedBuffer alert;
    {
        std::lock_guard<std::mutex> guard(mutex);
        // With the caller's data still on its way the close is an abort.
        if ((sendInFlight && sendInFlight->length != 0) || !waitingPlaintext.empty()) return false;
        for (const std::shared_ptr<SocketSendInfo>& request : sendQueue) {
            if (request->length != 0) return false;
        }
        // The connection's own ciphertext not yet handed over (session
        // tickets, a key update) goes before the alert.
        for (const std::shared_ptr<SocketSendInfo>& request : sendQueue)
            pending.insert(pending.end(), request->chunks.begin(), request->chunks.end());
        sendQueue.clear();
        if (!tls->writeCloseNotify()) return false;
        drainInto(tls, pending);
    }
    size_t size = 0;
    for (const std::shared_ptr<SendBuffer>& chunk : pending) size += chunk->bufferlen();
    if (size == 0) return false;
    char* at = alert.__reserve(size, "closeInOrder", __LINE__);
    if (at == nullptr) return false;
    for (const std::shared_ptr<SendBuffer>& chunk : pending) {
        memcpy(at, chunk->bufferaddr(), chunk->bufferlen());
        at += chunk->bufferlen();
    }
    alert.__resize(size, "closeInOrder", __LINE__);
    // The inner socket ends in order after the alert, for as long as the
    // peer keeps taking bytes (the closing keeper bounds it). A socket that
    // cannot (no TCP stream beneath) sends it and disconnects once it is
    // written; the pending send alone holds the inner socket until then, a
    // failed write lets it go (a reset).
    if (in->disconnectAfter(alert)) return true;
    std::shared_ptr<Socket> keep = in;
    const Socket::SendAtOnce sent = in->async_send_at_once(
        alert, [keep](const WeakSocket&, const SharedBuffer&, int) { keep->disconnect(); });
    if (sent == SendAtOnce_Refused) return false;
    if (sent == SendAtOnce_Written) in->disconnect();
    return true;
}

void SSLSocketImpl::failConnection(const std::string& reason)
{
    if (failed.load()) return;
    logwarn("SSL connection broken: %s", reason);
    endConnection(reason);
}

void SSLSocketImpl::endConnection(const std::string& reason)
{
    if (failed.exchange(true)) return;
    disconnectReport->fire(WeakSocket(inner.getPtr()), reason);
    disconnect();
}

bool SSLSocketImpl::setDisconnectCallback(const DisconnectedCallback& callback)
{
    std::shared_ptr<Socket> in = inner.getPtr();
    if (!in) return false;
    std::shared_ptr<DisconnectReport> report = disconnectReport;
    {
        std::lock_guard<std::mutex> guard(report->mutex);
        report->callback = callback;
    }
    return in->setDisconnectCallback(
        [report](const WeakSocket& from, const std::string& reason) { report->fire(from, reason); });
}

bool SSLSocketImpl::setPeerEndReceived(bool on)
{
    // Set first: an end that comes while the inner socket is told finds it.
    const bool before = peerEndAsReceive.exchange(on);
    std::shared_ptr<Socket> in = inner.getPtr();
    if (!in || !in->setPeerEndReceived(on)) {
        peerEndAsReceive.store(before);
        return false;
    }
    // An end already read waits for no more ciphertext.
    if (on) doBioReadAndPostRecv();
    return true;
}

bool SSLSocketImpl::getSocketBuffer(uint32_t& sendSize, uint32_t& recvSize) const
{
    std::shared_ptr<Socket> in = inner.getPtr();
    return in ? in->getSocketBuffer(sendSize, recvSize) : false;
}

bool SSLSocketImpl::setSocketBuffer(uint32_t sendSize, uint32_t recvSize)
{
    std::shared_ptr<Socket> in = inner.getPtr();
    return in ? in->setSocketBuffer(sendSize, recvSize) : false;
}

InetType SSLSocketImpl::inet() const
{
    std::shared_ptr<Socket> in = inner.getPtr();
    return in ? in->inet() : INET_IPV4;
}

int SSLSocketImpl::getHandle() const
{
    std::shared_ptr<Socket> in = inner.getPtr();
    return in ? in->getHandle() : -1;
}

NetStatus SSLSocketImpl::getStatus() const
{
    std::shared_ptr<Socket> in = inner.getPtr();
    return in ? in->getStatus() : NetStatus_notconnected;
}

NetType SSLSocketImpl::getNetType() const
{
    std::shared_ptr<Socket> in = inner.getPtr();
    return in ? in->getNetType() : NetType_TcpConnection;
}

NetAddr SSLSocketImpl::getMyAddr() const
{
    std::shared_ptr<Socket> in = inner.getPtr();
    return in ? in->getMyAddr() : NetAddr();
}

NetAddr SSLSocketImpl::getOtherAddr() const
{
    std::shared_ptr<Socket> in = inner.getPtr();
    return in ? in->getOtherAddr() : NetAddr();
}

bool SSLSocketImpl::setSocketOpt(int level, int option, const void* value, int length)
{
    std::shared_ptr<Socket> in = inner.getPtr();
    if (!in || !in->setSocketOpt(level, option, value, length)) return false;
    if (level == SOL_SOCKET && option == SO_LINGER) abortAsked.store(asksAbortiveClose(value, length));
    return true;
}

bool SSLSocketImpl::getSocketOpt(int level, int option, void* value, int* length) const
{
    std::shared_ptr<Socket> in = inner.getPtr();
    return in ? in->getSocketOpt(level, option, value, length) : false;
}

}  // namespace Network
}  // namespace Public
