#ifndef __QKBASE_SOCKET_UDP_H__
#define __QKBASE_SOCKET_UDP_H__

#include "Base/Defs.h"
#include "Socket/IOWorker.h"
#include "Socket/NetAddr.h"
#include "Socket/Socket.h"

#include <memory>

namespace Public {
namespace Network {

// Makes UDP sockets and moves them onto another worker.
class BASE_API UDP {
public:
    // A new UDP socket of the family; empty without a worker.
    static std::shared_ptr<Socket> create(const std::shared_ptr<IOWorker>& worker, InetType inet);
    // The socket itself, or a UDP socket on worker carrying the same system
    // socket; empty for anything that is not an open UDP socket.
    static std::shared_ptr<Socket> create(const std::shared_ptr<IOWorker>& worker, const std::shared_ptr<Socket>& socket);
};

}  // namespace Network
}  // namespace Public

#endif
