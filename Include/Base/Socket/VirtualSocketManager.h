#ifndef __QKBASE_SOCKET_VIRTUALSOCKETMANAGER_H__
#define __QKBASE_SOCKET_VIRTUALSOCKETMANAGER_H__

#include "Base/Defs.h"
#include "Base/SharedBuffer.h"
#include "Socket/IOWorker.h"
#include "Socket/NetAddr.h"
#include "Socket/VirtualSocket.h"

#include <memory>

namespace Public {
namespace Network {

// Makes virtual sockets and stands at their transport end: it queues the
// bytes the transport delivers for each socket, matches them with the
// sockets' receives, and passes every send to doSocketSendData, which a
// subclass overrides to carry the bytes over its own link. Framing and how
// a link maps to a socket are the subclass's business.
//
// Always owned by a shared_ptr; it holds no socket alive and no socket
// holds it.
class BASE_API VirtualSocketManager : public std::enable_shared_from_this<VirtualSocketManager> {
public:
    explicit VirtualSocketManager(const std::shared_ptr<IOWorker>& worker);
    virtual ~VirtualSocketManager();

    VirtualSocketManager(const VirtualSocketManager&) = delete;
    VirtualSocketManager& operator=(const VirtualSocketManager&) = delete;

    // Process-wide handles 1, 2, ...; never 0; wraps to negative values.
    static int AllocSocketHandle();

    // A new registered socket on this manager's worker.
    std::shared_ptr<VirtualSocket> createSocket1(const NetAddr& peer, int handle);
    // Registers a socket made elsewhere; a socket registered before loses
    // its queued bytes and waiting receives.
    std::shared_ptr<VirtualSocket> setSocket1(const std::shared_ptr<VirtualSocket>& socket);

    // Bytes that arrived for the socket; dropped unless it is connected.
    // Each call is one unit: a receive never gets bytes of two calls.
    void inputSocketRecvData(const std::shared_ptr<Socket>& socket, const Public::Base::SharedBuffer& data);

    // The hand-offs given to the sockets this manager makes.
    void socketRcvCallback(const std::shared_ptr<Socket>& socket, const std::shared_ptr<VirtualRecvBuffer>& request);
    void socketSendCallback(const std::shared_ptr<Socket>& socket, const std::shared_ptr<VirtualSendBuffer>& request);

    // Forgets sockets the application has released.
    void onPoolTimerProc();
    // Reports every registered live socket lost and forgets all of them. The
    // disconnect callbacks run after the registry was emptied and unlocked,
    // so they may call back into the manager.
    void disconnect();

    std::shared_ptr<IOWorker> ioWorker() const;

    // Carries one send: take bufferlen() bytes at bufferaddr(), record what
    // was carried with appendBufferReadPos, then call doSendResult() once,
    // now or later from any thread. The base version carries nothing.
    virtual void doSocketSendData(const std::shared_ptr<Socket>& socket,
                                  const std::shared_ptr<VirtualSendBuffer>& request);

    struct VirtualSocketManagerInternal;

private:
    // Fills and completes the socket's waiting receives with its queued bytes.
    void drain(const Socket* socket);

    VirtualSocketManagerInternal* internal;
};

}  // namespace Network
}  // namespace Public

#endif
