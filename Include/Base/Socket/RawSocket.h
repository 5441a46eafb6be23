#ifndef __QKBASE_SOCKET_RAWSOCKET_H__
#define __QKBASE_SOCKET_RAWSOCKET_H__

#include "Base/Defs.h"
#include "Socket/IOWorker.h"
#include "Socket/NetAddr.h"
#include "Socket/Socket.h"

#include <memory>

namespace Public {
namespace Network {

// Raw sockets (not offered).
class BASE_API RawSocket {
public:
    // Raw sockets are not offered: always empty.
    static std::shared_ptr<Socket> create(const std::shared_ptr<IOWorker>& worker, InetType inet);
};

}  // namespace Network
}  // namespace Public

#endif
