/*
 * Runs one TCP connection from opening to closing. The blocking calls first poll the descriptor
 * without a lock, then make one non-blocking system call; recv and send make it under nativeStart,
 * the mutex that closing also takes, so the descriptor cannot vanish during the call. A lost
 * connection goes through _socketDisconnect, which tells the disconnect callback, while
 * disconnect() clears that callback and closes. Closing either resets, shuts down at once, or
 * hands the descriptor to the closing keeper, depending on the linger setting and on failed or
 * unfinished sends.
 */
#include "SocketTcp.h"

#include "AbortiveClose.h"
#include "ClosingKeeper.h"
#include "SocketClock.h"
#include "TcpProgress.h"

#include "Base/PrintLog.h"
#include "NetAddrToEndpoint.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

using Public::Base::SharedBuffer;
using Public::Network::asksAbortiveClose;
using Public::Network::InetType;
using Public::Network::IOWorker;
using Public::Network::NetAddr;
using Public::Network::NetStatus;
using Public::Network::NetType;
using Public::Network::Socket;

void logSocketException(const char* func, int line, const char* fmt, const char* what)
{
    // func and line go in twice: once for the log record and once as arguments of fmt. Each fmt
    // must therefore take a string, a number and a string, in that order.
    Public::Base::printerArgs(Public::Base::LOG_Level_DEBUG, __FILE__, func, line, fmt, func, line, what);
}

_Socket_Tcp::_Socket_Tcp(const std::shared_ptr<IOWorker>& ioWorker, InetType inetValue, bool accepted)
    : _Socket_Native(ioWorker, inetValue, -1),
      netType(accepted ? Public::Network::NetType_TcpConnection : Public::Network::NetType_TcpClient),
      status(accepted ? Public::Network::NetStatus_connected : Public::Network::NetStatus_notconnected)
{
    std::shared_ptr<IOWorker::IOWorkerContent> workerContent = ioWorker ? ioWorker->getIOContext() : nullptr;
    content = workerContent;
    if (workerContent) loop = loopFor(*workerContent);
    if (!loop) {
        // Without a loop there is no stream either. The handle is 0 here and -1 for a closed
        // stream; the descriptor checks turn away both.
        handle.store(0);
        return;
    }
    // An accepted socket gets an unopened stream, since its descriptor is assigned later; a
    // client's is opened now.
    native = makeNative<TcpStream>(*loop, !accepted, inetValue, "_Socket_Tcp");
    refreshHandle();
}

// Delegates with accepted set so that no descriptor is opened, then copies the real type and
// status over. Because the delegated constructor has finished, an exception thrown from this body
// runs the destructor, which closes only the new, still empty stream.
_Socket_Tcp::_Socket_Tcp(const std::shared_ptr<IOWorker>& ioWorker, const std::shared_ptr<_Socket_Tcp>& other)
    : _Socket_Tcp(ioWorker, other->inet(), true)
{
    netType.store(other->netType.load());
    status.store(other->status.load());
    lingerSet.store(other->lingerSet.load());
    abortAtClose.store(other->abortAtClose.load());
    peerEndAsReceive.store(other->peerEndAsReceive.load());
    other->movedAway.store(true);
    try {
        moveDescriptor(other->native.getPtr(), other->inet(), other->handle, native.getPtr(), inet());
    } catch (...) {
        // moveDescriptor has given the descriptor back but left the old handle at -1, so the
        // number is read again before the old socket counts as usable.
        other->refreshHandle();
        other->movedAway.store(false);
        throw;
    }
    refreshHandle();
}

_Socket_Tcp::~_Socket_Tcp()
{
    // Callbacks must have ended before the members they use are destroyed. The close below goes
    // past the keeper, so a connection that still has the linger from _socketConnected is reset
    // and its unsent bytes are lost.
    quit();
    waitAllOtherCallbackThreadUsedEnd();
    closeNative(native);
    content.setPtr(nullptr);
    disconnectCallback = DisconnectedCallback();
}

void _Socket_Tcp::refreshHandle()
{
    // Other methods read only the atomic handle, so this must follow each open, assign or release
    // of the stream. Without a stream the old value stays.
    std::shared_ptr<TcpStream> sock = native.getPtr();
    if (!sock) return;
    handle.store(sock->is_open() ? static_cast<int>(sock->native_handle()) : -1);
}

void _Socket_Tcp::openFor(const asio::ip::tcp& protocol)
{
    std::shared_ptr<TcpStream> sock = native.getPtr();
    if (!sock) throw std::system_error(asio::error::bad_descriptor, "open");
    if (sock->is_open() && status.load() != Public::Network::NetStatus_connected) {
        // A socket opened for one family reaches an endpoint of the other.
        int domain = 0;
        // The descriptor itself is asked, because bind() overwrites inetType with the address's
        // family even when binding fails. Closing on a mismatch also drops an earlier bind and the
        // options set on the old descriptor.
        socklen_t length = sizeof(domain);
        if (::getsockopt(sock->native_handle(), SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 &&
            domain != protocol.family()) {
            std::error_code ignored;
            sock->close(ignored);
        }
    }
    if (!sock->is_open()) {
        openCloseOnExec(*sock, protocol);
        inetType.store(protocol.family() == AF_INET6 ? Public::Network::INET_IPV6 : Public::Network::INET_IPV4);
    }
    refreshHandle();
}

bool _Socket_Tcp::disconnect()
{
    // Cleared first, so that a close the caller asked for is not reported back as a lost
    // connection.
    setDisconnectCallback(DisconnectedCallback());
    quit();
    closeConnection();
    // The caller may free what a callback running elsewhere still uses.
    waitAllOtherCallbackThreadUsedEnd();
    return true;
}

bool _Socket_Tcp::reportLater(const std::function<void()>& function)
{
    // False means the function will not run, and the caller has to deal with the result itself.
    // When posted, it runs from the loop and not inside this call.
    if (!loop || loop->stopped()) return false;
    asio::post(*loop, function);
    return true;
}

void _Socket_Tcp::closeConnection(const SharedBuffer& last)
{
    std::lock_guard<std::mutex> guard(nativeStart);
    std::shared_ptr<TcpStream> sock = native.getPtr();
    if (sock) {
        const int fd = handle.load();
        bool handedOver = false;
        if (status.load() == Public::Network::NetStatus_connected && fd > 0) {
            if (abortAtClose.load()) {
                // The caller's linger {on, 0} stays: the close resets, with
                // no FIN before it that could read as a clean end.
            } else if (!sendFailed.load() && sendsInFlight.load() == 0) {
                // Orderly: FIN after every queued byte instead of a reset,
                // for as long as the peer keeps taking them.
                linger off;
                // _socketConnected switched on a linger of 0 seconds, which would turn the final
                // close into a reset and throw away queued bytes.
                off.l_onoff = 0;
                off.l_linger = 0;
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof(off));
                std::error_code failed;
                // Takes the descriptor out of the stream without closing it; from here the keeper
                // owns it. If the release fails, the stream still has it and the close below
                // applies.
                const int released = sock->release(failed);
                if (!failed) {
                    Public::Network::ClosingKeeper::closeInOrder(released, last, peerProgress());
                    handedOver = true;
                }
            } else {
                ::shutdown(fd, SHUT_RDWR);
            }
        }
        if (!handedOver) {
            std::error_code ignored;
            sock->close(ignored);
        }
        // With no stream left, a second close skips this block, and a connect that completes late
        // finds nothing to mark as connected.
        native.setPtr(nullptr);
    }
    handle.store(-1);
    status.store(Public::Network::NetStatus_notconnected);
    content.setPtr(nullptr);
}

// False means that nothing was started and the caller still has to close the connection itself.
// True means that the close is done or will follow the last write.
bool _Socket_Tcp::disconnectAfter(const SharedBuffer& last)
{
    if (status.load() != Public::Network::NetStatus_connected || last.size() == 0 || abortAtClose.load() ||
        sendFailed.load() || movedAway.load())
        return false;
    // Read in a scope of its own: closeConnection locks nativeStart again, and locking a
    // std::mutex twice on one thread deadlocks.
    bool idle;
    {
        std::lock_guard<std::mutex> guard(nativeStart);
        idle = !sendWriting && waitingSends.empty() && sendsInFlight.load() == 0;
    }
    if (idle) {
        setDisconnectCallback(DisconnectedCallback());
        quit();
        closeConnection(last);
        return true;
    }
    // Behind the send under way: the close follows last's last byte, and
    // the keeper bounds the wait for it.
    std::shared_ptr<_Socket_Tcp> self = shared_from_this();
    // The callback owns a reference to the socket, which keeps it alive until the last data is
    // reported, whether written or failed.
    if (!startSend(last, SendedCallback([self](const WeakSocket&, const SharedBuffer&, int) { self->disconnect(); })))
        return false;
    Public::Network::ClosingKeeper::watchLastWrite(self, peerProgress());
    return true;
}

bool _Socket_Tcp::closingProgress(uint64_t& acknowledged)
{
    std::lock_guard<std::mutex> guard(nativeStart);
    const int fd = handle.load();
    // False tells the asker that there is no connected descriptor left to measure.
    if (!native.getPtr() || fd <= 0 || status.load() != Public::Network::NetStatus_connected) return false;
    int state = 0;
    if (!Public::Network::tcpProgress(fd, acknowledged, state)) return false;
    notePeerProgress(acknowledged);
    return true;
}

bool _Socket_Tcp::getSocketOpt(int level, int option, void* value, int* length) const
{
    if (!_Socket_Native::getSocketOpt(level, option, value, length)) return false;
    uint64_t acknowledged = 0;
    // A caller that polls TCP_INFO feeds the progress record at no extra cost. *length is by now
    // the size the kernel filled in, so only that part is examined.
    if (level == IPPROTO_TCP && option == TCP_INFO && length != nullptr && *length > 0 &&
        Public::Network::acknowledgedInRecord(value, (size_t)*length, acknowledged))
        notePeerProgress(acknowledged);
    return true;
}

void _Socket_Tcp::notePeerProgress(uint64_t acknowledged) const
{
    std::lock_guard<std::mutex> guard(progressMutex);
    // The time moves only with the count: 5000 seen at 100 ms and again at 900 ms keeps 100, and
    // 5200 at 1500 ms sets 1500. So it tells when a new acknowledgement was first noticed. The
    // seen flag lets a first count be stored whatever its value.
    if (lastProgress.seen && lastProgress.acknowledged == acknowledged) return;
    lastProgress.seen = true;
    lastProgress.acknowledged = acknowledged;
    lastProgress.at = Public::Network::socketClock().now();
}

Public::Network::ClosingKeeper::Progress _Socket_Tcp::peerProgress() const
{
    std::lock_guard<std::mutex> guard(progressMutex);
    return lastProgress;
}

void _Socket_Tcp::abortClosing()
{
    linger abort;
    abort.l_onoff = 1;
    abort.l_linger = 0;
    // Goes through this class's setSocketOpt, which also sets abortAtClose; without that flag
    // closeConnection would switch linger off again and close in order.
    setSocketOpt(SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
    // The sends waiting hold this socket through their callbacks.
    dropWaitingSends();
    disconnect();
}

bool _Socket_Tcp::setSocketOpt(int level, int option, const void* value, int length)
{
    if (!_Socket_Native::setSocketOpt(level, option, value, length)) return false;
    // Follows the latest linger the kernel accepted, so a later ordinary linger withdraws the
    // abort; a refused option leaves the flag alone.
    if (level == SOL_SOCKET && option == SO_LINGER) abortAtClose.store(asksAbortiveClose(value, length));
    return true;
}

bool _Socket_Tcp::setPeerEndReceived(bool on)
{
    peerEndAsReceive.store(on);
    return true;
}

bool _Socket_Tcp::bind(const NetAddr& addr, bool reuseaddr)
{
    inetType.store(addr.getNetType());
    return bindNative(native.getPtr(), addr, reuseaddr);
}

bool _Socket_Tcp::getSocketBuffer(uint32_t& sendSize, uint32_t& recvSize) const
{
    return getDescriptorBuffers(getHandle(), sendSize, recvSize);
}

bool _Socket_Tcp::setSocketBuffer(uint32_t sendSize, uint32_t recvSize)
{
    return setDescriptorBuffers(getHandle(), sendSize, recvSize);
}

NetStatus _Socket_Tcp::getStatus() const
{
    return static_cast<NetStatus>(status.load());
}

NetType _Socket_Tcp::getNetType() const
{
    return static_cast<NetType>(netType.load());
}

NetAddr _Socket_Tcp::getMyAddr() const
{
    return descriptorAddr(handle.load(), false, "getMyAddr", __LINE__,
                          "%s %d tcpsock->local_endpoint() std::exception %s\r\n");
}

NetAddr _Socket_Tcp::getOtherAddr() const
{
    return descriptorAddr(handle.load(), true, "getOtherAddr", __LINE__,
                          "%s %d tcpsock->remote_endpoint() std::exception %s\r\n");
}

bool _Socket_Tcp::setDisconnectCallback(const DisconnectedCallback& callback)
{
    disconnectCallback = callback;
    return true;
}

void _Socket_Tcp::_socketConnected()
{
    // Under the lock that closing takes: a disconnect() racing a connect's
    // completion leaves the socket closed, never connected over a handle
    // closed meanwhile.
    std::lock_guard<std::mutex> guard(nativeStart);
    if (!native.getPtr()) return;
    refreshHandle();
    linger value;
    value.l_onoff = 1;
    value.l_linger = 0;
    // The default linger: it asks for no abort, unlike a caller's own.
    _Socket_Native::setSocketOpt(SOL_SOCKET, SO_LINGER, &value, sizeof(value));
    lingerSet.store(true);
    // Stored last, because the other calls test the status first and then rely on the handle.
    status.store(Public::Network::NetStatus_connected);
}

void _Socket_Tcp::_socketDisconnect(const std::string& reason)
{
    int32_t expected = Public::Network::NetStatus_connected;
    // The exchange lets one thread through when several notice the end together, so a lost
    // connection is reported once. The descriptor stays open until disconnect() or the destructor
    // closes it.
    if (!status.compare_exchange_strong(expected, Public::Network::NetStatus_notconnected)) return;
    // Inside the guard also when a blocking call reports on its caller's
    // thread: nothing is told once disconnect() has begun, and disconnect()
    // waits for a report under way.
    if (!callbackThreadUsedStart()) return;
    std::shared_ptr<_Socket_Tcp> self = weak_from_this().lock();
    // Called through a copy, since the callback may itself call disconnect(), which replaces the
    // member while it would still be running.
    DisconnectedCallback callback = disconnectCallback;
    if (!callback.empty()) callback(WeakSocket(self), reason);
    callbackThreadUsedEnd();
}

bool _Socket_Tcp::connect(const NetAddr& addr, uint32_t timeoutMs)
{
    if (status.load() != Public::Network::NetStatus_notconnected) return false;
    asio::ip::tcp::endpoint ep;
    if (!blockingEndpoint("connect", __LINE__, addr, ep)) return false;
    try {
        openFor(ep.protocol());
    } catch (const std::exception&) {
        return false;
    }
    const int fd = handle.load();
    if (fd <= 0) return false;
    // Stays non-blocking: asio's own operations expect that too.
    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    bool connected = ::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) == 0;
    // Writable means only that the attempt has ended; a refused connection wakes the poll too.
    // SO_ERROR then tells the outcome, with 0 for success.
    if (!connected && errno == EINPROGRESS && waitFor(fd, POLLOUT, timeoutMs) == 1) {
        int error = -1;
        socklen_t length = sizeof(error);
        connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
    if (connected) _socketConnected();
    // Answers by the status and not by the local flag: if a disconnect() came first,
    // _socketConnected changed nothing and the result is false.
    return status.load() == Public::Network::NetStatus_connected;
}

// Gives the byte count, 0 when nothing arrived in time or the call was not possible, and -1 when
// the connection ended or failed.
int _Socket_Tcp::recv(char* buffer, uint32_t length, uint32_t timeoutMs)
{
    if (status.load() != Public::Network::NetStatus_connected || buffer == nullptr || length == 0) return 0;
    const int fd = handle.load();
    if (fd <= 0) return -1;
    // Waits without the lock, or a close would be held up for the whole time-out. That is why the
    // handle is compared again below.
    const int ready = waitFor(fd, POLLIN, timeoutMs);
    if (ready == 0) return 0;
    if (ready < 0) return -1;
    ssize_t got;
    int error;
    {
        // A close on another thread waits: it never takes the descriptor (or
        // lets a new one take its number) from under the call.
        std::lock_guard<std::mutex> guard(nativeStart);
        if (handle.load() != fd) return -1;
        // Another reader may have taken the bytes since the poll; a blocking call would then sleep
        // while holding the lock.
        got = ::recv(fd, buffer, length, MSG_DONTWAIT);
        // Saved at once, before unlocking or a later call can change errno.
        error = errno;
    }
    if (got > 0) return static_cast<int>(got);
    if (got == 0) {
        // Reported after the lock is released: the callback may call disconnect(), which takes the
        // same mutex.
        _socketDisconnect("End of file");
        return -1;
    }
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) return 0;
    if (error == ECONNRESET) _socketDisconnect(std::system_category().message(error));
    return -1;
}

// May write only a part: with room for 600 of 1000 bytes it returns 600, and the caller sends the
// other 400 itself. 0 means try again, or that the call was not possible.
int _Socket_Tcp::send(const char* data, uint32_t length, uint32_t timeoutMs)
{
    if (status.load() != Public::Network::NetStatus_connected || data == nullptr || length == 0) return 0;
    const int fd = handle.load();
    if (fd <= 0) return -1;
    const int ready = waitFor(fd, POLLOUT, timeoutMs);
    if (ready == 0) return 0;
    if (ready < 0) return -1;
    ssize_t sent;
    int error;
    {
        // As in recv: the close waits for the call.
        std::lock_guard<std::mutex> guard(nativeStart);
        if (handle.load() != fd) return -1;
        // Bytes of an asynchronous write under way must not be split.
        if (sendWriting) return 0;
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a
        // SIGPIPE that could end the process.
        sent = ::send(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        error = errno;
    }
    if (sent >= 0) return static_cast<int>(sent);
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) return 0;
    // After a failed write an orderly end is pointless: closeConnection then shuts down at once
    // and disconnectAfter refuses.
    sendFailed.store(true);
    if (error == ECONNRESET) _socketDisconnect(std::system_category().message(error));
    return -1;
}

bool _Socket_Tcp::async_connect(const NetAddr& addr, const ConnectedCallback& callback, uint32_t timeout)
{
    // Needs a socket owned by a shared_ptr; otherwise shared_from_this throws.
    std::shared_ptr<_Socket_Tcp> self = shared_from_this();
    std::shared_ptr<TcpConnectCallback> obj = std::make_shared<TcpConnectCallback>(callback, self, timeout, addr);
    // Runs on the calling thread before the object is posted, so the worker sees it already
    // started. The true below says only that the attempt was queued; the outcome is left to the
    // callback.
    obj->start();
    worker->postStrand(obj);
    return true;
}
