#ifndef __QKBASE_SOCKET_TCP_H__
#define __QKBASE_SOCKET_TCP_H__

#include "Base/Defs.h"
#include "Socket/IOWorker.h"
#include "Socket/NetAddr.h"
#include "Socket/Socket.h"

#include <memory>

namespace Public {
namespace Network {

// Moves a TCP connection onto another worker.
class BASE_API TCP {
public:
    // The socket itself, or a TCP socket on worker carrying the same
    // connection; empty for anything that is not a live TCP socket.
    static std::shared_ptr<Socket> create(const std::shared_ptr<IOWorker>& worker, const std::shared_ptr<Socket>& socket);
};

}  // namespace Network
}  // namespace Public

#endif
