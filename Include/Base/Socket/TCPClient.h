#ifndef __QKBASE_SOCKET_TCPCLIENT_H__
#define __QKBASE_SOCKET_TCPCLIENT_H__

#include "Base/Defs.h"
#include "Socket/IOWorker.h"
#include "Socket/NetAddr.h"
#include "Socket/Socket.h"

#include <memory>

namespace Public {
namespace Network {

// Makes outgoing TCP sockets.
class BASE_API TCPClient {
public:
    // A new unconnected TCP socket of the family; empty without a worker.
    static std::shared_ptr<Socket> create(const std::shared_ptr<IOWorker>& worker, InetType inet);
};

}  // namespace Network
}  // namespace Public

#endif
