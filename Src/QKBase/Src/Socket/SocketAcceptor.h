#ifndef __QKBASE_SOCKET_SOCKETACCEPTOR_H__
#define __QKBASE_SOCKET_SOCKETACCEPTOR_H__

// Private: the TCP listener.

#include "Socket/Socket.h"
#include "Socket/ThreadUsed.h"
#include "SocketTcp.h"

#include <asio.hpp>

#include <atomic>
#include <memory>

class AcceptorAccepCallback;

class _Socket_Acceptor : public _Socket_Native,
                         public Public::Network::ThreadUsed,
                         public std::enable_shared_from_this<_Socket_Acceptor> {
public:
    typedef Public::Network::NetAddr NetAddr;

    explicit _Socket_Acceptor(const std::shared_ptr<Public::Network::IOWorker>& worker);
    ~_Socket_Acceptor() override;

    bool disconnect() override;
    bool bind(const NetAddr& addr, bool reuseAddr) override;
    bool async_accept(const AcceptedCallback& callback) override;
    std::shared_ptr<Socket> accept(uint32_t timeout) override;
    Public::Network::NetStatus getStatus() const override;
    Public::Network::NetType getNetType() const override;
    NetAddr getMyAddr() const override;
    NetAddr getOtherAddr() const override;

    std::shared_ptr<TcpStream> acceptorObject() const { return acceptor.getPtr(); }
    // One accept that never blocks, its descriptor close-on-exec from the
    // start; -1 with errno set (EBADF once closed).
    int acceptDescriptor(int flags);
    void closeOnOwnLoop();
    // Runs work on the listener's loop, where its accepts, their callbacks
    // and its close run one at a time.
    void postOnOwnLoop(const std::shared_ptr<Public::Network::IOWorker::StrandObject>& work);
    // The accept asked for inside this listener's accept callback, on the
    // thread running it (null: none); the caller starts it.
    std::shared_ptr<AcceptorAccepCallback> takeAskedInCallback();

private:
    // Written and taken only by the thread running an accept callback.
    std::shared_ptr<AcceptorAccepCallback> askedInCallback;
    NetAddr ownAddr;
    std::mutex addrMutex;
    // A close waits for an accept in progress: the number never names
    // another file under the accept.
    std::mutex descriptorMutex;
    // A socket object holds the listening descriptor: asio's acceptor
    // cannot take peers close-on-exec.
    SafeSharedPtr<TcpStream> acceptor;
    SafeSharedPtr<Public::Network::IOWorker::IOWorkerContent> content;
    // The worker's loop for listeners; set by the constructor only.
    std::shared_ptr<asio::io_context> ownLoop;
};

class AcceptorAccepCallback : public Public::Network::IOWorker::StrandObject,
                              public TcpAcceptTarget,
                              public std::enable_shared_from_this<AcceptorAccepCallback> {
public:
    AcceptorAccepCallback(const std::weak_ptr<_Socket_Acceptor>& listener,
                          const Public::Network::Socket::AcceptedCallback& callback)
        : listener(listener), callback(callback)
    {
    }

    // Starts the accept.
    void doObject() override;
    void acceptDone(const std::error_code& error, int peer) override;
    void acceptCallbackPtr(const std::shared_ptr<_Socket_Tcp>& connection, const std::error_code& error);

private:
    // Calls the callback with connection (null: a dead one); false when the
    // listener is let go.
    bool handOver(const std::shared_ptr<_Socket_Acceptor>& owner, const std::shared_ptr<_Socket_Tcp>& connection);
    // A peer already waiting in the listener's queue, in a new connection
    // object; null when none waits (or none can be taken now).
    std::shared_ptr<_Socket_Tcp> takeWaitingPeer(_Socket_Acceptor& owner);

    std::weak_ptr<_Socket_Acceptor> listener;
    Public::Network::Socket::AcceptedCallback callback;
    // The object handed to the callback; made at the start.
    std::shared_ptr<_Socket_Tcp> connection;
    TcpStream::AcceptOp accept;
};

class AcceptorCloseCallback : public Public::Network::IOWorker::StrandObject {
public:
    explicit AcceptorCloseCallback(const std::shared_ptr<_Socket_Acceptor>& listener) : listener(listener) {}
    void doObject() override { listener->closeOnOwnLoop(); }

private:
    std::shared_ptr<_Socket_Acceptor> listener;
};

#endif
