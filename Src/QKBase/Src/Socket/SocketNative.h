#ifndef __QKBASE_SOCKET_SOCKETNATIVE_H__
#define __QKBASE_SOCKET_SOCKETNATIVE_H__

// Private: descriptor and asio object helpers shared by the TCP, UDP and
// listening sockets.

#include "Base/SafeSharedPtr.h"
#include "IOWorkerContentTmp.h"
#include "NetAddrToEndpoint.h"
#include "Socket/Socket.h"

#include <asio.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>

// Logs an exception caught at the socket layer's boundary (level 6).
void logSocketException(const char* func, int line, const char* fmt, const char* what);

// The error every operation that failed before the network layer reports.
inline std::error_code socketStartError()
{
    return std::error_code(1121, std::generic_category());
}

// The endpoint of a blocking bind, connect or send-to. False, with a log
// line in the name of func, when the address names a host that does not
// resolve: such an operation fails instead of using 0.0.0.0.
template <class Endpoint>
bool blockingEndpoint(const char* func, int line, const Public::Network::NetAddr& addr, Endpoint& ep)
{
    if (Public::Network::netAddrToEndPoint1(addr, ep)) return true;
    const std::string text = "resolve \"" + addr.getIP() + "\": " + socketStartError().message();
    logSocketException(func, line, "%s %d std::exception %s \r\n", text.c_str());
    return false;
}

template <class Protocol>
Protocol protocolOf(int32_t inet)
{
    return inet == Public::Network::INET_IPV4 ? Protocol::v4() : Protocol::v6();
}

// Waits for events on fd at most timeoutMs; 1 ready, 0 time-out, -1 error.
inline int waitFor(int fd, short events, uint32_t timeoutMs)
{
    pollfd entry{fd, events, 0};
    const int wait = timeoutMs > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(timeoutMs);
    while (true) {
        const int ready = ::poll(&entry, 1, wait);
        if (ready < 0 && errno == EINTR) continue;
        return ready < 0 ? -1 : (ready == 0 ? 0 : 1);
    }
}

inline bool setDescriptorOption(int fd, int level, int name, const void* value, int length)
{
    if (value == nullptr || fd <= 0) return false;
    return ::setsockopt(fd, level, name, value, static_cast<socklen_t>(length)) >= 0;
}

inline bool getDescriptorOption(int fd, int level, int name, void* value, int* length)
{
    if (value == nullptr || length == nullptr || fd <= 0) return false;
    socklen_t size = static_cast<socklen_t>(*length);
    const bool ok = ::getsockopt(fd, level, name, value, &size) >= 0;
    *length = static_cast<int>(size);
    return ok;
}

inline bool getDescriptorBuffers(int fd, uint32_t& sendSize, uint32_t& recvSize)
{
    int length = 4;
    if (!getDescriptorOption(fd, SOL_SOCKET, SO_SNDBUF, &sendSize, &length)) return false;
    length = 4;
    return getDescriptorOption(fd, SOL_SOCKET, SO_RCVBUF, &recvSize, &length);
}

inline bool setDescriptorBuffers(int fd, uint32_t sendSize, uint32_t recvSize)
{
    if (!setDescriptorOption(fd, SOL_SOCKET, SO_SNDBUF, &sendSize, 4)) return false;
    return setDescriptorOption(fd, SOL_SOCKET, SO_RCVBUF, &recvSize, 4);
}

// The local or peer address of a descriptor; logs and answers empty on failure.
inline Public::Network::NetAddr descriptorAddr(int fd, bool peer, const char* func, int line, const char* fmt)
{
    sockaddr_storage storage;
    std::memset(&storage, 0, sizeof(storage));
    socklen_t length = sizeof(storage);
    const int result = fd <= 0 ? -1
                       : peer  ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&storage), &length)
                               : ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
    if (result != 0) {
        const std::string text = std::system_category().message(fd <= 0 ? EBADF : errno);
        logSocketException(func, line, fmt, text.c_str());
        return Public::Network::NetAddr();
    }
    if (storage.ss_family == AF_INET6) {
        sockaddr_in6* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_flowinfo = 0;
        return Public::Network::NetAddr(*in6);
    }
    return Public::Network::NetAddr(*reinterpret_cast<sockaddr_in*>(&storage));
}

// The family and descriptor every native socket keeps, and the option
// calls on that descriptor.
class _Socket_Native : public Public::Network::Socket {
public:
    _Socket_Native(const std::shared_ptr<Public::Network::IOWorker>& worker, Public::Network::InetType inet,
                   int noHandle)
        : Socket(worker), inetType(inet), handle(noHandle)
    {
        std::shared_ptr<Public::Network::IOWorker::IOWorkerContent> content =
            worker ? worker->getIOContext() : nullptr;
        if (content) workerReleased = static_cast<Public::Network::IOWorkerContentTmp&>(*content).released;
    }

    // True while the worker the socket was built on still has its loops;
    // reads no lock, so every completion may ask.
    bool workerRunning() const { return workerReleased && !workerReleased->load(std::memory_order_relaxed); }

    Public::Network::InetType inet() const override
    {
        return static_cast<Public::Network::InetType>(inetType.load());
    }
    int getHandle() const override { return handle.load(); }
    bool setSocketOpt(int level, int option, const void* value, int length) override
    {
        return setDescriptorOption(getHandle(), level, option, value, length);
    }
    bool getSocketOpt(int level, int option, void* value, int* length) const override
    {
        return getDescriptorOption(getHandle(), level, option, value, length);
    }

protected:
    std::atomic<int32_t> inetType;
    std::atomic<int> handle;

private:
    // Never replaced after construction; null when built without loops.
    std::shared_ptr<const std::atomic<bool>> workerReleased;
};

// The loop a new socket of the worker runs on (the worker's loops in turn).
inline std::shared_ptr<asio::io_context> loopFor(Public::Network::IOWorker::IOWorkerContent& content)
{
    return static_cast<Public::Network::IOWorkerContentTmp&>(content).nextLoop();
}

// Opens sock for protocol on a close-on-exec descriptor. asio's own open()
// leaves the descriptor inheritable, and a child that any thread starts
// meanwhile would keep it (and a listener's port) for its whole life.
template <class Native, class Protocol>
void openCloseOnExec(Native& sock, const Protocol& protocol)
{
    if (sock.is_open()) throw std::system_error(asio::error::already_open, "open");
    const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
    if (fd < 0) throw std::system_error(errno, asio::error::get_system_category(), "open");
    std::error_code ec;
    sock.assign(protocol, fd, ec);
    if (ec) {
        ::close(fd);
        throw std::system_error(ec, "open");
    }
}

// A socket on the loop, opened for the family unless a descriptor is to be
// assigned to it later.
template <class Native>
std::shared_ptr<Native> makeNative(asio::io_context& loop, bool open, int32_t inet, const char* func)
{
    std::shared_ptr<Native> sock = std::make_shared<Native>(loop);
    if (open) {
        try {
            openCloseOnExec(*sock, protocolOf<typename Native::protocol_type>(inet));
        } catch (const std::exception& e) {
            logSocketException(func, __LINE__, "%s %d std::exception %s \r\n", e.what());
        }
    }
    return sock;
}

// Moves from's descriptor into to; when to cannot take it, gives it back
// so the caller keeps a working socket, and rethrows.
template <class Native>
void moveDescriptor(const std::shared_ptr<Native>& from, int32_t fromInet, std::atomic<int>& fromHandle,
                    const std::shared_ptr<Native>& to, int32_t toInet)
{
    typedef typename Native::protocol_type Protocol;
    if (!from || !to) throw std::system_error(asio::error::bad_descriptor, "release");
    const int fd = from->release();
    fromHandle.store(-1);
    try {
        to->assign(protocolOf<Protocol>(toInet), fd);
    } catch (...) {
        std::error_code ignored;
        from->assign(protocolOf<Protocol>(fromInet), fd, ignored);
        throw;
    }
}

// True while the socket's worker still has its loop: completions that come
// later have nothing to report to.
template <class Sock>
bool workerAlive(const std::shared_ptr<Sock>& sock)
{
    return sock->workerRunning();
}

// Binds an open socket to addr; logs and answers false on failure.
template <class Native>
bool bindNative(const std::shared_ptr<Native>& sock, const Public::Network::NetAddr& addr, bool reuseaddr)
{
    typename Native::endpoint_type ep;
    if (!blockingEndpoint("bind", __LINE__, addr, ep)) return false;
    try {
        if (!sock || !sock->is_open()) throw std::system_error(asio::error::bad_descriptor, "bind");
        sock->set_option(asio::socket_base::reuse_address(reuseaddr));
        sock->bind(ep);
    } catch (const std::exception& e) {
        logSocketException("bind", __LINE__, "%s %d std::exception %s \r\n", e.what());
        return false;
    }
    return true;
}

// Detaches the object from its holder and closes it.
template <class Native>
void closeNative(SafeSharedPtr<Native>& holder)
{
    std::shared_ptr<Native> sock = holder.getPtr();
    holder.setPtr(nullptr);
    if (!sock) return;
    std::error_code ignored;
    sock->close(ignored);
}

#endif
