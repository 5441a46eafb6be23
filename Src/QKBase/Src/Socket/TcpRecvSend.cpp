#include "SocketTcp.h"

#include <sys/socket.h>

#include <cerrno>
#include <climits>

using Public::Base::SharedBuffer;
using Public::Network::IOWorker;
using Public::Network::Socket;

namespace {

int32_t clampCapacity(uint64_t size)
{
    return size > static_cast<uint64_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(size);
}

}  // namespace

// ---- receive ----

TcpRecvCallback::TcpRecvCallback(const std::weak_ptr<_Socket_Tcp>& sock, const std::shared_ptr<Socket::RecvBuffer>& buffer,
                                 const Socket::ReceivedBufferCallback& callback)
    : socket(sock), callerForm(true), callerBuffer(buffer), bufferCallback(callback)
{
    destination = buffer->bufferaddr();
    capacity = clampCapacity(buffer->bufferSize());
}

TcpRecvCallback::TcpRecvCallback(const std::weak_ptr<_Socket_Tcp>& sock, const Socket::ReceivedCallback& callback)
    : socket(sock), dataCallback(callback)
{
}

bool TcpRecvCallback::reserve(int maxlen)
{
    const unsigned long wanted = static_cast<unsigned long>(maxlen);
    // A kept receive reads again into its last block when no one else holds
    // it and it is about the size asked: a small one is not kept past a
    // large ask, nor a large one for small asks.
    if (ownBuffer.unique() && ownBuffer.setOffset(0).capacity() > wanted && ownBuffer.capacity() <= 2 * wanted) {
        ownBuffer.__resize(0, "async_recv", __LINE__);
        destination = ownBuffer.buf();
    } else {
        destination = ownBuffer.__reserve(wanted, "async_recv", __LINE__);
    }
    capacity = maxlen;
    return destination != nullptr;
}

bool TcpRecvCallback::start()
{
    std::shared_ptr<_Socket_Tcp> sock = socket.lock();
    if (!sock || !workerAlive(sock)) return false;
    {
        std::lock_guard<std::mutex> guard(sock->startMutex());
        std::shared_ptr<TcpStream> native = sock->nativeSocket();
        // Closed by its owner, whose callbacks have ended with the close.
        if (!native) return false;
        startOn(*native);
        return true;
    }
}

void TcpRecvCallback::startOn(TcpStream& native)
{
    read.data = destination;
    read.size = static_cast<size_t>(capacity);
    native.startRead(read, shared_from_this());
}

bool TcpRecvCallback::take(const Socket::ReceivedCallback& callback)
{
    if (inUse.exchange(true, std::memory_order_acquire)) return false;
    dataCallback = callback;
    return true;
}

void TcpRecvCallback::setFree()
{
    if (!kept) return;
    // What the callback holds (its owner, maybe this socket's owner) is not
    // kept past its receive. The block is, for the next receive, once its
    // receiver has let it go.
    dataCallback = Socket::ReceivedCallback();
    if (!ownBuffer.unique()) ownBuffer = SharedBuffer();
    inUse.store(false, std::memory_order_release);
}

void TcpRecvCallback::recvCallbackPtr(const std::error_code& ec, size_t n)
{
    std::shared_ptr<_Socket_Tcp> sock = socket.lock();
    if (!sock || !workerAlive(sock)) {
        setFree();
        return;
    }
    if (!sock->callbackThreadUsedStart()) {
        setFree();
        return;
    }
    // The peer's end of its side, when its owner takes it as a receive:
    // an empty one, the socket still connected for what it owes.
    const bool peerEnd = ec == asio::error::eof && sock->peerEndReceived() &&
                         sock->getStatus() == Public::Network::NetStatus_connected;
    if (ec && !peerEnd) {
        if (!sock->isMovedAway()) sock->_socketDisconnect("recv error");
    } else {
        if (peerEnd) n = 0;
        // The callbacks are this object's own, set once at its start: called
        // in place, an empty one does nothing.
        if (callerForm) {
            bufferCallback(Socket::WeakSocket(sock), callerBuffer.getPtr(), static_cast<int>(n));
        } else {
            if (ownBuffer.capacity() >= n) ownBuffer.__resize(n, "recvCallbackPtr", __LINE__);
            dataCallback(Socket::WeakSocket(sock), ownBuffer);
        }
    }
    setFree();
    sock->callbackThreadUsedEnd();
}

bool _Socket_Tcp::async_recv(const std::shared_ptr<RecvBuffer>& buffer, const ReceivedBufferCallback& callback)
{
    if (getStatus() != Public::Network::NetStatus_connected || !buffer || callback.empty()) return false;
    if (buffer->bufferaddr() == nullptr || buffer->bufferSize() == 0) return false;
    return std::make_shared<TcpRecvCallback>(weak_from_this(), buffer, callback)->start();
}

bool _Socket_Tcp::async_recv(const ReceivedCallback& callback, int maxlen)
{
    if (getStatus() != Public::Network::NetStatus_connected || maxlen <= 0 || callback.empty()) return false;
    if (!workerRunning()) return false;
    std::lock_guard<std::mutex> guard(nativeStart);
    std::shared_ptr<TcpStream> sock = native.getPtr();
    // Closed by its owner, whose callbacks have ended with the close.
    if (!sock) return false;
    std::shared_ptr<TcpRecvCallback> obj;
    // The one not taken last first: the other is most often still in the
    // callback that asks for this receive.
    for (unsigned int tries = 0; tries < 2; ++tries, nextKept ^= 1) {
        std::shared_ptr<TcpRecvCallback>& kept = keptReceives[nextKept];
        if (!kept) {
            kept = std::make_shared<TcpRecvCallback>(weak_from_this(), ReceivedCallback());
            kept->kept = true;
        }
        if (kept->take(callback)) {
            obj = kept;
            nextKept ^= 1;
            break;
        }
    }
    // Both kept ones busy (a callback asking more than one receive).
    if (!obj) obj = std::make_shared<TcpRecvCallback>(weak_from_this(), callback);
    if (!obj->reserve(maxlen)) {
        obj->setFree();
        return false;
    }
    obj->startOn(*sock);
    return true;
}

// ---- send ----

bool TcpSendCallback::start()
{
    std::shared_ptr<_Socket_Tcp> sock = socket.lock();
    if (!sock || !workerAlive(sock)) return false;
    std::shared_ptr<TcpSendCallback> self = shared_from_this();
    asio::const_buffer piece;
    if (data.unsentPiece(piece)) return write(sock, asio::const_buffers_1(piece));
    std::vector<asio::const_buffer> rest;
    if (data.unsent(rest)) {
        // Nothing left (empty elements only).
        return sock->reportLater([self]() { self->sendCallbackPtr(std::error_code(), 0); });
    }
    return write(sock, rest);
}

template <class Buffers>
bool TcpSendCallback::write(const std::shared_ptr<_Socket_Tcp>& sock, const Buffers& rest)
{
    std::shared_ptr<TcpSendCallback> self = shared_from_this();
    {
        std::lock_guard<std::mutex> guard(sock->startMutex());
        std::shared_ptr<TcpStream> native = sock->nativeSocket();
        // Closed by its owner, whose callbacks have ended with the close.
        if (!native) return false;
        try {
            native->async_write_some(rest, [self](const std::error_code& ec, size_t n) { self->sendCallbackPtr(ec, n); });
            return true;
        } catch (const std::exception& e) {
            logSocketException("start", __LINE__, "%s %d sockptr->async_write_some std::exception %s\r\n", e.what());
        }
    }
    return sock->reportLater([self]() { self->sendCallbackPtr(socketStartError(), 0); });
}

void TcpSendCallback::report(const std::shared_ptr<_Socket_Tcp>& sock)
{
    sock->sendEnded();
    // The next waiting send goes before this report, so that a send the
    // report asks for waits behind it.
    sock->nextSend();
    data.report(Socket::WeakSocket(sock), static_cast<int>(data.booked()));
}

void TcpSendCallback::sendCallbackPtr(const std::error_code& ec, size_t n)
{
    std::shared_ptr<_Socket_Tcp> sock = socket.lock();
    if (!sock || !workerAlive(sock)) return;
    if (!sock->callbackThreadUsedStart()) return;
    if (ec) {
        sock->markSendFailed();
        sock->sendEnded();
        sock->dropWaitingSends();
        if (!sock->isMovedAway()) sock->_socketDisconnect("send error");
        sock->callbackThreadUsedEnd();
        return;
    }
    data.book(n);
    if (data.left() && sock->getStatus() == Public::Network::NetStatus_connected) {
        // A rest that cannot go out any more has no one to report to.
        if (!start()) {
            sock->sendEnded();
            sock->nextSend();
        }
        sock->callbackThreadUsedEnd();
        return;
    }
    report(sock);
    sock->callbackThreadUsedEnd();
}

template <class Data, class Callback>
bool _Socket_Tcp::startSend(const Data& data, const Callback& callback)
{
    if (getStatus() != Public::Network::NetStatus_connected) return false;
    std::shared_ptr<TcpSendCallback> obj = std::make_shared<TcpSendCallback>(weak_from_this());
    if (!obj->data.take(data, callback)) return false;
    sendStarted();
    return queueOrLaunch(obj);
}

bool _Socket_Tcp::queueOrLaunch(const std::shared_ptr<TcpSendCallback>& send)
{
    {
        std::lock_guard<std::mutex> guard(nativeStart);
        if (sendWriting) {
            waitingSends.push_back(send);
            return true;
        }
        sendWriting = true;
    }
    return launchSend(send, 0);
}

bool _Socket_Tcp::launchSend(const std::shared_ptr<TcpSendCallback>& send, size_t written)
{
    send->data.book(written);
    if (send->start()) return true;
    sendEnded();
    nextSend();
    return false;
}

void _Socket_Tcp::nextSend()
{
    while (true) {
        std::shared_ptr<TcpSendCallback> next;
        {
            std::lock_guard<std::mutex> guard(nativeStart);
            if (waitingSends.empty()) {
                sendWriting = false;
                return;
            }
            next = waitingSends.front();
            waitingSends.pop_front();
        }
        if (next->start()) return;
        // Closed meanwhile: it cannot go; the ones behind it fail alike.
        sendEnded();
    }
}

void _Socket_Tcp::dropWaitingSends()
{
    std::deque<std::shared_ptr<TcpSendCallback>> dropped;
    {
        std::lock_guard<std::mutex> guard(nativeStart);
        dropped.swap(waitingSends);
        sendWriting = false;
    }
    for (size_t i = 0; i < dropped.size(); ++i) sendEnded();
}

Socket::SendAtOnce _Socket_Tcp::async_send_at_once(const SharedBuffer& data, const SendedCallback& callback)
{
    if (getStatus() != Public::Network::NetStatus_connected || data.size() == 0) return SendAtOnce_Refused;
    size_t written = 0;
    bool counted = false;
    if (workerRunning()) {
        std::lock_guard<std::mutex> guard(nativeStart);
        const int fd = handle.load();
        // Only with no send under way: no byte may pass one queued before it.
        if (fd > 0 && !sendWriting && !movedAway.load()) {
            ssize_t sent;
            do {
                sent = ::send(fd, data.buf(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            } while (sent < 0 && errno == EINTR);
            if (sent == static_cast<ssize_t>(data.size())) return SendAtOnce_Written;
            // The rest counts as under way before the lock goes. A full
            // buffer or an error is left to the asynchronous write, which
            // meets it again and reports it as any send's.
            if (sent > 0) written = static_cast<size_t>(sent);
            sendWriting = true;
            sendStarted();
            counted = true;
        }
    }
    if (!counted) return startSend(data, callback) ? SendAtOnce_Queued : SendAtOnce_Refused;
    std::shared_ptr<TcpSendCallback> obj = std::make_shared<TcpSendCallback>(weak_from_this());
    obj->data.take(data, callback);
    return launchSend(obj, written) ? SendAtOnce_Queued : SendAtOnce_Refused;
}

bool _Socket_Tcp::async_send(const SharedBuffer& data, const SendedCallback& callback)
{
    return startSend(data, callback);
}

bool _Socket_Tcp::async_send(const std::shared_ptr<SendBuffer>& buffer, const SendedBufferCallback& callback)
{
    return startSend(buffer, callback);
}

bool _Socket_Tcp::async_send(const std::vector<SBuf>& parts, const SendedSBufCallback& callback)
{
    return startSend(parts, callback);
}

bool _Socket_Tcp::async_send(const std::vector<std::shared_ptr<SendBuffer>>& parts,
                             const SendedBufferVectorCallback& callback)
{
    return startSend(parts, callback);
}

bool _Socket_Tcp::async_send(const std::list<std::shared_ptr<SendBuffer>>& parts,
                             const SendedBufferListCallback& callback)
{
    return startSend(parts, callback);
}
