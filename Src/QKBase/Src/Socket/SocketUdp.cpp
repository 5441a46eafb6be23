/*
 * Implements the UDP socket along two paths over one descriptor. An asynchronous receive or send
 * fills an operation object, posts it to the worker's strand, starts the asio call from doObject
 * and reports from the completion; a send first has its destination resolved. The blocking
 * recvfrom and sendto skip the strand and call recvmsg and sendmsg on the raw descriptor in
 * handle, so handle has to follow native when that is opened, moved or closed. User callbacks run
 * between callbackThreadUsedStart and callbackThreadUsedEnd, the pair that disconnect and the
 * destructor wait on.
 */
#include "SocketUdp.h"

#include "NetAddrToEndpoint.h"
#include "SocketTcp.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstring>

using Public::Base::ErrorInfo;
using Public::Base::SharedBuffer;
using Public::Network::InetType;
using Public::Network::IOWorker;
using Public::Network::NetAddr;
using Public::Network::NetStatus;
using Public::Network::NetType;
using Public::Network::Socket;

_Socket_Udp::_Socket_Udp(const std::shared_ptr<IOWorker>& ioWorker, InetType inetValue, bool flag)
    : _Socket_Native(ioWorker, inetValue, 0)
{
    std::shared_ptr<IOWorker::IOWorkerContent> loop = ioWorker ? ioWorker->getIOContext() : nullptr;
    content = loop;
    // Without a worker or its context native stays null: asynchronous operations then have no
    // socket to start on.
    if (!loop) return;
    native = makeNative<asio::ip::udp::socket>(*loop->getIOContext(), !flag, inetValue, "_Socket_Udp");
    refreshHandle();
}

// The delegated constructor has completed before this body runs, so a throw from here still runs
// the destructor, which closes the new native socket.
_Socket_Udp::_Socket_Udp(const std::shared_ptr<IOWorker>& ioWorker, const std::shared_ptr<_Socket_Udp>& other)
    : _Socket_Udp(ioWorker, other->inet(), true)
{
    try {
        moveDescriptor(other->native.getPtr(), other->inet(), other->handle, native.getPtr(), inet());
    } catch (...) {
        // The failed move may have left other's socket open or closed, so its handle is read again
        // before the error goes on to the caller.
        other->refreshHandle();
        throw;
    }
    refreshHandle();
}

_Socket_Udp::~_Socket_Udp()
{
    // The order matters: callbacks on other threads have to be over before native is closed and
    // the loop content released beneath them.
    quit();
    waitAllOtherCallbackThreadUsedEnd();
    closeNative(native);
    content.setPtr(nullptr);
}

// Keeps handle in step with native: 0 without a socket object, -1 with one that is not open, else
// the descriptor. The blocking calls take every value up to 0 as no descriptor.
void _Socket_Udp::refreshHandle()
{
    std::shared_ptr<asio::ip::udp::socket> sock = native.getPtr();
    handle.store(!sock ? 0 : (sock->is_open() ? static_cast<int>(sock->native_handle()) : -1));
}

bool _Socket_Udp::disconnect()
{
    quit();
    // The close is queued like the starts of receives and sends instead of running on the calling
    // thread. The posted object owns a reference, so the socket lives until its close has run, and
    // true may be returned before that.
    worker->postStrand(std::make_shared<UdpCloseCallback>(shared_from_this()));
    // The caller may free what a callback running elsewhere still uses.
    waitAllOtherCallbackThreadUsedEnd();
    return true;
}

void _Socket_Udp::closeOnStrand()
{
    std::shared_ptr<asio::ip::udp::socket> sock = native.getPtr();
    // The open check makes a second disconnect harmless. Closing also cancels receives and sends
    // still pending in asio, whose completions then arrive with an error.
    if (sock && sock->is_open()) {
        std::error_code ignored;
        sock->close(ignored);
        handle.store(-1);
    }
    content.setPtr(nullptr);
}

bool _Socket_Udp::bind(const NetAddr& addr, bool reuseaddr)
{
    // The socket takes on the family of the address it is asked to bind, and does so before the
    // outcome of the bind is known.
    inetType.store(addr.getNetType());
    return bindNative(native.getPtr(), addr, reuseaddr);
}

bool _Socket_Udp::getSocketBuffer(uint32_t& sendSize, uint32_t& recvSize) const
{
    return getDescriptorBuffers(getHandle(), sendSize, recvSize);
}

bool _Socket_Udp::setSocketBuffer(uint32_t sendSize, uint32_t recvSize)
{
    return setDescriptorBuffers(getHandle(), sendSize, recvSize);
}

NetStatus _Socket_Udp::getStatus() const
{
    // The status is constant, since this class keeps no connection state, not even after a bind.
    return Public::Network::NetStatus_notconnected;
}

NetType _Socket_Udp::getNetType() const
{
    return Public::Network::NetType_Udp;
}

NetAddr _Socket_Udp::getMyAddr() const
{
    return descriptorAddr(getHandle(), false, "getMyAddr", __LINE__, "%s %d std::exception %s \r\n");
}

// ---- receive ----

bool _Socket_Udp::async_recvfrom(const std::shared_ptr<RecvBuffer>& buffer, const RecvFromBufferCallback& callback)
{
    if (!buffer || callback.empty()) return false;
    std::shared_ptr<UdpRecvCallback> obj = std::make_shared<UdpRecvCallback>(weak_from_this());
    obj->callerBuffer.setPtr(buffer);
    obj->bufferCallback = callback;
    // area is a bare pointer into the caller's buffer; callerBuffer holds the reference that keeps
    // that memory alive until the datagram has arrived.
    obj->area = buffer->bufferaddr();
    const uint64_t size = buffer->bufferSize();
    // Sizes are 64-bit here but areaSize and the reported length are signed 32-bit, so a buffer of
    // 3000000000 bytes is used only up to 2147483647.
    obj->areaSize = size > static_cast<uint64_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(size);
    if (obj->area == nullptr || obj->areaSize <= 0) return false;
    worker->postStrand(obj);
    return true;
}

bool _Socket_Udp::async_recvfrom(const RecvFromCallback& callback, int maxlen)
{
    if (maxlen <= 0 || callback.empty()) return false;
    std::shared_ptr<UdpRecvCallback> obj = std::make_shared<UdpRecvCallback>(weak_from_this());
    obj->dataCallback = callback;
    // The datagram is written straight into ownBuffer's reserved memory, so area is valid only
    // while this operation object lives.
    obj->area = obj->ownBuffer.__reserve(static_cast<unsigned long>(maxlen), "async_recvfrom", __LINE__);
    obj->areaSize = maxlen;
    if (obj->area == nullptr) return false;
    worker->postStrand(obj);
    return true;
}

void UdpRecvCallback::doObject()
{
    std::shared_ptr<_Socket_Udp> sock = socket.lock();
    // With the socket or its worker gone the receive ends silently: no callback comes.
    if (!sock || !workerAlive(sock)) return;
    try {
        std::shared_ptr<asio::ip::udp::socket> native = sock->nativeSocket();
        // A missing socket is turned into an exception so that it takes the same way out as a
        // failed start: the catch below reports it with length 0.
        if (!native) throw std::system_error(asio::error::bad_descriptor, "async_receive_from");
        std::shared_ptr<UdpRecvCallback> self = shared_from_this();
        // asio writes to area and sender after this function has returned. Both belong to the
        // operation, which the captured self keeps alive until the completion.
        native->async_receive_from(asio::buffer(area, static_cast<size_t>(areaSize)), sender,
                                   [self](const std::error_code& ec, size_t n) { self->recvCallbackPtr(ec, n); });
    } catch (const std::exception& e) {
        logSocketException("doObject", __LINE__, "%s %d sockptr->async_receive_from std::exception %s\r\n", e.what());
        recvCallbackPtr(socketStartError(), 0);
    }
}

void UdpRecvCallback::recvCallbackPtr(const std::error_code& ec, size_t n)
{
    std::shared_ptr<_Socket_Udp> sock = socket.lock();
    if (!sock || !workerAlive(sock)) return;
    // When the socket refuses new callbacks the result is dropped. Once this succeeds, the
    // matching callbackThreadUsedEnd must follow, or a disconnect on another thread would keep
    // waiting.
    if (!sock->callbackThreadUsedStart()) return;
    // A failure is reported like an empty datagram.
    const size_t length = ec ? 0 : n;
    // Cuts the reserved buffer to what arrived: with maxlen 1500 and a datagram of 200 bytes the
    // callback gets 200. In the caller's form ownBuffer was never reserved, and the length is
    // passed as an argument instead.
    if (length > 0 && ownBuffer.capacity() >= length) ownBuffer.__resize(length, "recvCallbackPtr", __LINE__);
    NetAddr from;
    Public::Network::endPointToNetAddr(sender, from);
    Socket::RecvFromBufferCallback bufferCopy = bufferCallback;
    if (!bufferCopy.empty()) bufferCopy(Socket::WeakSocket(sock), callerBuffer.getPtr(), static_cast<int>(length), from);
    Socket::RecvFromCallback dataCopy = dataCallback;
    if (!dataCopy.empty()) dataCopy(Socket::WeakSocket(sock), ownBuffer, from);
    sock->callbackThreadUsedEnd();
}

// Returns the byte count, 0 when nothing arrived in time, or -1 on failure. In those last two
// cases from is set to a zeroed IPv4 address; a null buffer or zero length returns 0 and leaves
// from untouched.
int _Socket_Udp::recvfrom(char* buffer, uint32_t length, NetAddr& from, uint32_t timeout)
{
    if (buffer == nullptr || length == 0) return 0;
    sockaddr_in any;
    std::memset(&any, 0, sizeof(any));
    any.sin_family = AF_INET;
    const int fd = getHandle();
    if (fd <= 0) {
        from = NetAddr(any);
        return -1;
    }
    // Waits at most the time-out; nothing within it gives 0. Without a
    // time-out the non-blocking read below answers alone (one call less).
    const int ready = timeout == 0 ? 1 : waitFor(fd, POLLIN, timeout);
    if (ready <= 0) {
        from = NetAddr(any);
        return ready == 0 ? 0 : -1;
    }
    sockaddr_storage sender;
    std::memset(&sender, 0, sizeof(sender));
    iovec part{buffer, length};
    msghdr message;
    std::memset(&message, 0, sizeof(message));
    message.msg_name = &sender;
    message.msg_namelen = 28;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    // Another reader may take the datagram between the poll and this call, so the read must not
    // block; finding nothing then counts as 0, like a time-out. A datagram longer than length is
    // cut: 1500 bytes read into 1000 give 1000.
    const ssize_t got = ::recvmsg(fd, &message, MSG_DONTWAIT);
    if (got < 0) {
        from = NetAddr(any);
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
    }
    from = NetAddr(*reinterpret_cast<sockaddr*>(&sender));
    return static_cast<int>(got);
}

// ---- send ----

void _Socket_Udp::doAsyncSend(const ErrorInfo& err, const asio::ip::udp::endpoint& ep,
                              const std::shared_ptr<UdpSendCallback>& send)
{
    // No destination: the datagram is dropped without a callback.
    if (!worker || err) return;
    // The destination must be in place before the post, because doObject may run on the worker's
    // thread at once.
    send->destination = ep;
    worker->postStrand(send);
}

void UdpSendCallback::doObject()
{
    std::shared_ptr<_Socket_Udp> sock = socket.lock();
    if (!sock || !workerAlive(sock)) return;
    std::vector<asio::const_buffer> parts;
    if (data.unsent(parts)) return;
    try {
        std::shared_ptr<asio::ip::udp::socket> native = sock->nativeSocket();
        if (!native) throw std::system_error(asio::error::bad_descriptor, "async_send_to");
        std::shared_ptr<UdpSendCallback> self = shared_from_this();
        // The parts are gathered into one datagram: parts of 100, 200 and 50 bytes leave as a
        // single one of 350. Their bytes stay valid through self, which owns data.
        native->async_send_to(parts, destination, 0,
                              [self](const std::error_code& ec, size_t n) { self->sendCallbackPtr(ec, n); });
    } catch (const std::exception& e) {
        logSocketException("doObject", __LINE__, "%s %d sockptr->async_send_to std::exception %s\r\n", e.what());
        sendCallbackPtr(socketStartError(), 0);
    }
}

void UdpSendCallback::sendCallbackPtr(const std::error_code& ec, size_t n)
{
    std::shared_ptr<_Socket_Udp> sock = socket.lock();
    if (!sock || !workerAlive(sock)) return;
    if (!sock->callbackThreadUsedStart()) return;
    // A datagram goes out whole or not at all, so there is no remainder to write as with a stream;
    // a failure reports 0.
    data.report(Socket::WeakSocket(sock), ec ? 0 : static_cast<int>(n));
    sock->callbackThreadUsedEnd();
}

template <class Data, class Callback>
bool _Socket_Udp::startSend(const Data& data, const NetAddr& to, const Callback& callback)
{
    std::shared_ptr<UdpSendCallback> send = std::make_shared<UdpSendCallback>(weak_from_this());
    if (!send->data.take(data, callback)) return false;
    // Only a weak reference waits for the resolution, so a pending lookup doesn't keep the socket
    // alive; if it has gone by then, the send is dropped.
    std::weak_ptr<_Socket_Udp> weak = weak_from_this();
    Public::Network::NetAddrToEndpoint::instance()->conver<asio::ip::udp::endpoint>(
        worker, send, to,
        [weak, send](const ErrorInfo& err, const asio::ip::udp::endpoint& ep) {
            std::shared_ptr<_Socket_Udp> sock = weak.lock();
            if (sock) sock->doAsyncSend(err, ep, send);
        },
        10000);
    // True means the send was accepted, not that it was resolved or sent.
    return true;
}

bool _Socket_Udp::async_sendto(const SharedBuffer& data, const NetAddr& to, const SendedCallback& callback)
{
    return startSend(data, to, callback);
}

bool _Socket_Udp::async_sendto(const std::shared_ptr<SendBuffer>& buffer, const NetAddr& to,
                               const SendedBufferCallback& callback)
{
    return startSend(buffer, to, callback);
}

bool _Socket_Udp::async_sendto(const std::vector<SBuf>& parts, const NetAddr& to, const SendedSBufCallback& callback)
{
    return startSend(parts, to, callback);
}

bool _Socket_Udp::async_sendto(const std::vector<std::shared_ptr<SendBuffer>>& parts, const NetAddr& to,
                               const SendedBufferVectorCallback& callback)
{
    return startSend(parts, to, callback);
}

bool _Socket_Udp::async_sendto(const std::list<std::shared_ptr<SendBuffer>>& parts, const NetAddr& to,
                               const SendedBufferListCallback& callback)
{
    return startSend(parts, to, callback);
}

int _Socket_Udp::sendto(const char* data, uint32_t length, const NetAddr& to, uint32_t timeout)
{
    if (data == nullptr || length == 0) return 0;
    asio::ip::udp::endpoint ep;
    if (!blockingEndpoint("sendto", __LINE__, to, ep)) return -1;
    const int fd = getHandle();
    if (fd <= 0) return -1;
    iovec part{const_cast<char*>(data), length};
    msghdr message;
    std::memset(&message, 0, sizeof(message));
    // msg_name is not const in the system's structure, though sendmsg only reads the address;
    // hence the cast.
    message.msg_name = const_cast<void*>(static_cast<const void*>(ep.data()));
    message.msg_namelen = static_cast<socklen_t>(ep.size());
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    // Only a full send buffer waits, at most the time-out; none within it gives -1.
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // One wait and one retry: if the buffer has filled again by the second call, the result is
        // -1, without another wait.
        if (waitFor(fd, POLLOUT, timeout) != 1) return -1;
        sent = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    return sent < 0 ? -1 : static_cast<int>(sent);
}
