#include "SocketAcceptor.h"

#include "IOWorkerContentTmp.h"
#include "NetAddrToEndpoint.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>

using Public::Network::InetType;
using Public::Network::IOWorker;
using Public::Network::NetAddr;
using Public::Network::NetStatus;
using Public::Network::NetType;
using Public::Network::Socket;

namespace {

// The listener whose accept callback the calling thread runs, if any.
thread_local const _Socket_Acceptor* tHandingOver = nullptr;

// Peers taken from the listener's queue in one turn of its loop: a flood of
// connections still lets the loop's other handlers run.
const int MaxTakenInOneTurn = 64;

}  // namespace

_Socket_Acceptor::_Socket_Acceptor(const std::shared_ptr<IOWorker>& ioWorker)
    : _Socket_Native(ioWorker, Public::Network::INET_IPV4, -1)
{
    std::shared_ptr<IOWorker::IOWorkerContent> loop = ioWorker ? ioWorker->getIOContext() : nullptr;
    content = loop;
    if (loop) {
        ownLoop = static_cast<Public::Network::IOWorkerContentTmp&>(*loop).listenerLoop();
        if (ownLoop) acceptor = std::make_shared<TcpStream>(*ownLoop);
    }
}

void _Socket_Acceptor::postOnOwnLoop(const std::shared_ptr<IOWorker::StrandObject>& work)
{
    // As the worker's strand: nothing more runs once the worker let go.
    if (!ownLoop || !worker || !worker->getIOContext()) return;
    asio::post(*ownLoop, [work]() { work->doObject(); });
}

_Socket_Acceptor::~_Socket_Acceptor()
{
    quit();
    waitAllOtherCallbackThreadUsedEnd();
    closeNative(acceptor);
    content.setPtr(nullptr);
}

bool _Socket_Acceptor::bind(const NetAddr& addr, bool reuseAddr)
{
    {
        std::lock_guard<std::mutex> guard(addrMutex);
        ownAddr = addr;
    }
    inetType.store(addr.getNetType());
    // The address asked for; an empty one listens on every interface. A
    // name that does not resolve fails rather than listen everywhere.
    asio::ip::tcp::endpoint ep;
    if (!blockingEndpoint("bind", __LINE__, addr, ep)) return false;
    const asio::ip::tcp protocol = ep.protocol();
    // A zoned IPv6 text reads as IPv4 by its text alone; accepted
    // connections take the family actually bound.
    inetType.store(protocol == asio::ip::tcp::v6() ? Public::Network::INET_IPV6 : Public::Network::INET_IPV4);
    std::shared_ptr<TcpStream> listening = acceptor.getPtr();
    try {
        if (!listening) throw std::system_error(asio::error::bad_descriptor, "open");
        if (listening->is_open()) throw std::system_error(asio::error::already_open, "open");
        openCloseOnExec(*listening, protocol);
        handle.store(static_cast<int>(listening->native_handle()));
        listening->set_option(asio::socket_base::reuse_address(reuseAddr));
        listening->bind(ep);
        if (::listen(listening->native_handle(), 128) != 0)
            throw std::system_error(errno, asio::error::get_system_category(), "listen");
        // The blocking accept waits in poll, never in accept4: another
        // accept may take the peer between the two.
        listening->native_non_blocking(true);
    } catch (const std::exception& e) {
        logSocketException("bind", __LINE__, "%s %d std::exception %s \r\n", e.what());
        return false;
    }
    return true;
}

bool _Socket_Acceptor::async_accept(const AcceptedCallback& callback)
{
    std::shared_ptr<AcceptorAccepCallback> next = std::make_shared<AcceptorAccepCallback>(weak_from_this(), callback);
    // Asked from this listener's own accept callback: a peer already waiting
    // is taken once the callback returns, in the same turn of the loop.
    if (tHandingOver == this && !askedInCallback) {
        askedInCallback = next;
        return true;
    }
    postOnOwnLoop(next);
    return true;
}

std::shared_ptr<AcceptorAccepCallback> _Socket_Acceptor::takeAskedInCallback()
{
    std::shared_ptr<AcceptorAccepCallback> next;
    next.swap(askedInCallback);
    return next;
}

void AcceptorAccepCallback::doObject()
{
    std::shared_ptr<_Socket_Acceptor> owner = listener.lock();
    if (!owner) return;
    std::shared_ptr<IOWorker> ioWorker = owner->ioWorker();
    if (!ioWorker || !ioWorker->getIOContext()) return;
    try {
        connection = std::make_shared<_Socket_Tcp>(ioWorker, owner->inet(), true);
        std::shared_ptr<TcpStream> listening = owner->acceptorObject();
        if (!listening || !connection->nativeSocket()) throw std::system_error(asio::error::bad_descriptor, "async_accept");
        listening->startAccept(accept, shared_from_this());
    } catch (const std::exception& e) {
        logSocketException("doObject", __LINE__, "%s %d std::exception %s\r\n", e.what());
        acceptCallbackPtr(nullptr, socketStartError());
    }
}

void AcceptorAccepCallback::acceptDone(const std::error_code& error, int peer)
{
    std::error_code assigned = error;
    std::shared_ptr<_Socket_Acceptor> owner = listener.lock();
    std::shared_ptr<asio::ip::tcp::socket> native = connection ? connection->nativeSocket() : nullptr;
    if (peer >= 0) {
        assigned = asio::error::bad_descriptor;
        if (owner && native) native->assign(protocolOf<asio::ip::tcp>(owner->inet()), peer, assigned);
        if (assigned) ::close(peer);
    }
    acceptCallbackPtr(connection, assigned);
}

void AcceptorAccepCallback::acceptCallbackPtr(const std::shared_ptr<_Socket_Tcp>& connection, const std::error_code&)
{
    std::shared_ptr<_Socket_Acceptor> owner = listener.lock();
    if (!owner) return;
    // An accept started anew waits for a turn of the listener's loop, behind
    // every handler ready there: under load each peer queued meanwhile would
    // wait a turn. So the next accept asked from the callback takes a peer
    // already waiting at once; with none waiting it starts as any other.
    std::shared_ptr<AcceptorAccepCallback> current = shared_from_this();
    std::shared_ptr<_Socket_Tcp> handed = connection;
    for (int taken = 1;; ++taken) {
        if (!current->handOver(owner, handed)) return;
        std::shared_ptr<AcceptorAccepCallback> next = owner->takeAskedInCallback();
        if (!next) return;
        handed = taken < MaxTakenInOneTurn ? next->takeWaitingPeer(*owner) : nullptr;
        if (!handed) {
            owner->postOnOwnLoop(next);
            return;
        }
        current = next;
    }
}

std::shared_ptr<_Socket_Tcp> AcceptorAccepCallback::takeWaitingPeer(_Socket_Acceptor& owner)
{
    std::shared_ptr<IOWorker> ioWorker = owner.ioWorker();
    if (!ioWorker || !ioWorker->getIOContext()) return nullptr;
    int peer;
    do {
        peer = owner.acceptDescriptor(0);
    } while (peer < 0 && TcpStream::acceptAgain(errno));
    // None waiting, or an error the accept started as usual meets and reports.
    if (peer < 0) return nullptr;
    // Made only once a peer is taken: a new socket takes the next of the
    // worker's loops, and one made for nobody would skip a loop, leaving
    // peers taken one at a time all on the same loops.
    std::shared_ptr<_Socket_Tcp> made = std::make_shared<_Socket_Tcp>(ioWorker, owner.inet(), true);
    std::shared_ptr<asio::ip::tcp::socket> native = made->nativeSocket();
    std::error_code assigned = asio::error::bad_descriptor;
    if (native) native->assign(protocolOf<asio::ip::tcp>(owner.inet()), peer, assigned);
    if (assigned) ::close(peer);
    return made;
}

bool AcceptorAccepCallback::handOver(const std::shared_ptr<_Socket_Acceptor>& owner,
                                     const std::shared_ptr<_Socket_Tcp>& connection)
{
    std::shared_ptr<IOWorker> ioWorker = owner->ioWorker();
    if (!ioWorker || !ioWorker->getIOContext()) return false;
    if (!owner->callbackThreadUsedStart()) return false;
    // A failed start still hands over a connection object, dead and not
    // connected, so users that re-arm from the callback never get null.
    std::shared_ptr<_Socket_Tcp> handed = connection;
    if (handed) {
        // After a failed accept it holds no descriptor; its first receive
        // reports the disconnect.
        handed->_socketConnected();
    } else {
        handed = std::make_shared<_Socket_Tcp>(ioWorker, owner->inet(), true);
        handed->_socketDisconnect("accept error");
    }
    Socket::AcceptedCallback copy = callback;
    const _Socket_Acceptor* outer = tHandingOver;
    tHandingOver = owner.get();
    if (!copy.empty()) copy(Socket::WeakSocket(owner), handed);
    tHandingOver = outer;
    owner->callbackThreadUsedEnd();
    return true;
}

std::shared_ptr<Socket> _Socket_Acceptor::accept(uint32_t timeout)
{
    std::shared_ptr<TcpStream> listening = acceptor.getPtr();
    if (!listening || !listening->is_open()) return nullptr;
    std::shared_ptr<_Socket_Tcp> connection = std::make_shared<_Socket_Tcp>(worker, inet(), true);
    std::shared_ptr<asio::ip::tcp::socket> native = connection->nativeSocket();
    if (!native) return nullptr;
    const int fd = handle.load();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    while (true) {
        const int accepted = acceptDescriptor(SOCK_NONBLOCK);
        if (accepted >= 0) {
            std::error_code ec;
            native->assign(protocolOf<asio::ip::tcp>(inet()), accepted, ec);
            if (ec) {
                ::close(accepted);
                return nullptr;
            }
            connection->refreshHandle();
            return connection;
        }
        const int error = errno;
        const bool skip = TcpStream::acceptAgain(error);
        if (!skip && error != EAGAIN && error != EWOULDBLOCK) return nullptr;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return nullptr;
        if (skip) continue;
        pollfd entry{fd, POLLIN, 0};
        const long wait = left.count() > INT_MAX ? INT_MAX : left.count();
        if (::poll(&entry, 1, static_cast<int>(wait)) < 0 && errno != EINTR) return nullptr;
    }
}

int _Socket_Acceptor::acceptDescriptor(int flags)
{
    std::lock_guard<std::mutex> guard(descriptorMutex);
    const int fd = handle.load();
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | flags);
}

bool _Socket_Acceptor::disconnect()
{
    quit();
    postOnOwnLoop(std::make_shared<AcceptorCloseCallback>(shared_from_this()));
    // The caller may free what a callback running elsewhere still uses.
    waitAllOtherCallbackThreadUsedEnd();
    return true;
}

void _Socket_Acceptor::closeOnOwnLoop()
{
    std::lock_guard<std::mutex> guard(descriptorMutex);
    std::shared_ptr<TcpStream> listening = acceptor.getPtr();
    if (listening) {
        std::error_code ignored;
        listening->close(ignored);
    }
    handle.store(-1);
    content.setPtr(nullptr);
}

NetStatus _Socket_Acceptor::getStatus() const
{
    return Public::Network::NetStatus_notconnected;
}

NetType _Socket_Acceptor::getNetType() const
{
    return Public::Network::NetType_TcpServer;
}

NetAddr _Socket_Acceptor::getMyAddr() const
{
    std::lock_guard<std::mutex> guard(const_cast<std::mutex&>(addrMutex));
    return ownAddr;
}

NetAddr _Socket_Acceptor::getOtherAddr() const
{
    return NetAddr();
}
