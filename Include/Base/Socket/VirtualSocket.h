#ifndef __QKBASE_SOCKET_VIRTUALSOCKET_H__
#define __QKBASE_SOCKET_VIRTUALSOCKET_H__

#include "Base/Defs.h"
#include "Base/Function.h"
#include "Socket/Socket.h"
#include "Socket/ThreadUsed.h"
#include "Socket/VirtualRecvBuffer.h"
#include "Socket/VirtualSendBuffer.h"

#include <memory>

namespace Public {
namespace Network {

// A stream socket whose bytes travel over a transport the application
// supplies. Each receive and send becomes a request handed, on the worker's
// strand, to one of the two hand-offs; the transport fills and completes the
// requests and reports the link with updateStatus (0 up, anything else
// down). The socket connects at most once: after its loss it stays finished.
// Receives and sends are refused (false or 0) unless connected, and always
// on a socket built without a worker.
//
// Blocking calls wait whole seconds, at least one. Always owned by a
// shared_ptr.
class BASE_API VirtualSocket : public Socket, public ThreadUsed, public std::enable_shared_from_this<VirtualSocket> {
public:
    typedef Public::Base::Function<void(const std::shared_ptr<Socket>&, const std::shared_ptr<VirtualRecvBuffer>&)>
        RecvHandOff;
    typedef Public::Base::Function<void(const std::shared_ptr<Socket>&, const std::shared_ptr<VirtualSendBuffer>&)>
        SendHandOff;

    VirtualSocket(const std::shared_ptr<IOWorker>& worker, const NetAddr& peer, int handle,
                  const RecvHandOff& recvHandOff, const SendHandOff& sendHandOff);
    // Reports nothing; waits for receive and send callbacks running on
    // other threads.
    ~VirtualSocket() override;

    // Finishes the socket without calling the disconnect callback; handle 0.
    // Once it has returned no callback starts, and none runs on another
    // thread: one under way is waited for, except the caller's own and one
    // that itself waits, directly or through others, for a callback the
    // caller is inside (two sockets whose callbacks end each other).
    bool disconnect() override;
    // The address is not used: reports when the transport says the link is
    // up, or false once timeoutMs have passed (checked once a second).
    bool async_connect(const NetAddr& addr, const ConnectedCallback& callback, uint32_t timeoutMs) override;
    bool connect(const NetAddr& addr, uint32_t timeoutMs) override;
    bool setDisconnectCallback(const DisconnectedCallback& callback) override;
    bool async_recv(const std::shared_ptr<RecvBuffer>& buffer, const ReceivedBufferCallback& callback) override;
    bool async_recv(const ReceivedCallback& callback, int maxlen) override;
    // Bytes that arrive after the wait ended stay for the next receive.
    int recv(char* buffer, uint32_t length, uint32_t timeoutMs) override;
    bool async_send(const Public::Base::SharedBuffer& data, const SendedCallback& callback) override;
    bool async_send(const std::shared_ptr<SendBuffer>& buffer, const SendedBufferCallback& callback) override;
    bool async_send(const std::vector<SBuf>& parts, const SendedSBufCallback& callback) override;
    bool async_send(const std::vector<std::shared_ptr<SendBuffer>>& parts,
                    const SendedBufferVectorCallback& callback) override;
    bool async_send(const std::list<std::shared_ptr<SendBuffer>>& parts,
                    const SendedBufferListCallback& callback) override;
    // The bytes the transport reported as carried when the wait ended.
    int send(const char* data, uint32_t length, uint32_t timeoutMs) override;
    InetType inet() const override;
    int getHandle() const override;
    NetStatus getStatus() const override;
    // The transport's report of the link state.
    void updateStatus(NetStatus status) override;
    NetType getNetType() const override;
    NetAddr getMyAddr() const override;
    NetAddr getOtherAddr() const override;

    // The connect timer's body.
    void poolConnectTimerProc(unsigned long param);

    struct VirtualSocketInternal;

private:
    VirtualSocketInternal* internal;
};

}  // namespace Network
}  // namespace Public

#endif
