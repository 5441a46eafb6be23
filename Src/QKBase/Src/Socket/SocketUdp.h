/*
 * Declares the UDP socket and the three objects it posts to its worker's strand: one receive, one
 * send and the close. The receive and send objects refer to the socket weakly and carry the
 * buffers, addresses and callbacks of a single operation, so pending work doesn't keep the socket
 * alive; the close object holds it strongly. Both operations run doObject first to start the asio
 * call, then their completion function to report.
 */
#ifndef __QKBASE_SOCKET_SOCKETUDP_H__
#define __QKBASE_SOCKET_SOCKETUDP_H__

// Private: the UDP socket and its operation objects.

#include "Base/SafeSharedPtr.h"
#include "Base/SharedBuffer.h"
#include "Socket/Socket.h"
#include "Socket/ThreadUsed.h"
#include "SocketNative.h"
#include "SocketSendData.h"

#include <asio.hpp>

#include <atomic>
#include <list>
#include <memory>
#include <vector>

// doAsyncSend names this type before its definition below.
class UdpSendCallback;

class _Socket_Udp : public _Socket_Native,
                    public Public::Network::ThreadUsed,
                    public std::enable_shared_from_this<_Socket_Udp> {
public:
    typedef Public::Network::NetAddr NetAddr;
    typedef Public::Network::IOWorker IOWorker;

    // flag is handed on inverted when the native socket is made; the constructor that takes over a
    // descriptor passes true.
    _Socket_Udp(const std::shared_ptr<IOWorker>& worker, Public::Network::InetType inet, bool flag);
    // Takes over other's descriptor onto this worker's loop; throws when that fails.
    _Socket_Udp(const std::shared_ptr<IOWorker>& worker, const std::shared_ptr<_Socket_Udp>& other);
    ~_Socket_Udp() override;

    bool disconnect() override;
    bool bind(const NetAddr& addr, bool reuseaddr) override;
    bool getSocketBuffer(uint32_t& sendSize, uint32_t& recvSize) const override;
    bool setSocketBuffer(uint32_t sendSize, uint32_t recvSize) override;
    // Each call receives one datagram; to go on receiving, ask again, for instance from the
    // callback. False means that nothing was queued.
    bool async_recvfrom(const std::shared_ptr<RecvBuffer>& buffer, const RecvFromBufferCallback& callback) override;
    bool async_recvfrom(const RecvFromCallback& callback, int maxlen) override;
    int recvfrom(char* buffer, uint32_t length, NetAddr& from, uint32_t timeout) override;
    bool async_sendto(const Public::Base::SharedBuffer& data, const NetAddr& to, const SendedCallback& callback) override;
    bool async_sendto(const std::shared_ptr<SendBuffer>& buffer, const NetAddr& to,
                      const SendedBufferCallback& callback) override;
    bool async_sendto(const std::vector<SBuf>& parts, const NetAddr& to, const SendedSBufCallback& callback) override;
    bool async_sendto(const std::vector<std::shared_ptr<SendBuffer>>& parts, const NetAddr& to,
                      const SendedBufferVectorCallback& callback) override;
    bool async_sendto(const std::list<std::shared_ptr<SendBuffer>>& parts, const NetAddr& to,
                      const SendedBufferListCallback& callback) override;
    int sendto(const char* data, uint32_t length, const NetAddr& to, uint32_t timeout) override;
    Public::Network::NetStatus getStatus() const override;
    Public::Network::NetType getNetType() const override;
    NetAddr getMyAddr() const override;

    // Second half of startSend, called with the outcome of the resolution: stores the destination
    // and posts the send.
    void doAsyncSend(const Public::Base::ErrorInfo& err, const asio::ip::udp::endpoint& ep,
                     const std::shared_ptr<UdpSendCallback>& send);

    std::shared_ptr<asio::ip::udp::socket> nativeSocket() const { return native.getPtr(); }
    // Runs from UdpCloseCallback, so that it takes its turn with the operations posted before it.
    void closeOnStrand();

private:
    // Resolves to, then queues a send of data in any of the five forms;
    // false when there is nothing to send.
    template <class Data, class Callback>
    bool startSend(const Data& data, const NetAddr& to, const Callback& callback);
    void refreshHandle();

    SafeSharedPtr<IOWorker::IOWorkerContent> content;
    // Stays set after closeOnStrand, only closed, so an operation that starts later gets an error
    // from asio rather than a null pointer.
    SafeSharedPtr<asio::ip::udp::socket> native;
};

// One receive in either of two forms: into the caller's buffer, with callerBuffer and
// bufferCallback set, or into ownBuffer, with dataCallback set. The unused form's callback stays
// empty, which is how the completion picks the one to call. It must be owned by a shared_ptr,
// since doObject takes a reference to itself.
class UdpRecvCallback : public Public::Network::IOWorker::StrandObject,
                        public std::enable_shared_from_this<UdpRecvCallback> {
public:
    typedef Public::Network::Socket Socket;

    explicit UdpRecvCallback(const std::weak_ptr<_Socket_Udp>& sock) : socket(sock) {}

    void doObject() override;
    void recvCallbackPtr(const std::error_code& ec, size_t n);

    std::weak_ptr<_Socket_Udp> socket;
    char* area = nullptr;
    int32_t areaSize = 0;
    SafeSharedPtr<Socket::RecvBuffer> callerBuffer;
    Socket::RecvFromBufferCallback bufferCallback;
    Public::Base::SharedBuffer ownBuffer;
    Socket::RecvFromCallback dataCallback;
    // Filled in by asio when the datagram arrives, so it has to live as long as the operation.
    asio::ip::udp::endpoint sender;
};

class UdpSendCallback : public Public::Network::IOWorker::StrandObject,
                        public std::enable_shared_from_this<UdpSendCallback> {
public:
    typedef Public::Network::Socket Socket;

    explicit UdpSendCallback(const std::weak_ptr<_Socket_Udp>& sock) : socket(sock) {}

    void doObject() override;
    void sendCallbackPtr(const std::error_code& ec, size_t n);

    std::weak_ptr<_Socket_Udp> socket;
    // Unset until the resolution succeeds; doObject must not run before that.
    asio::ip::udp::endpoint destination;
    SocketSendData data;
};

// Carries a disconnect to the strand. Its strong reference is needed because the caller may drop
// the socket right after disconnect returns.
class UdpCloseCallback : public Public::Network::IOWorker::StrandObject {
public:
    explicit UdpCloseCallback(const std::shared_ptr<_Socket_Udp>& sock) : socket(sock) {}
    void doObject() override { socket->closeOnStrand(); }

private:
    std::shared_ptr<_Socket_Udp> socket;
};

#endif
