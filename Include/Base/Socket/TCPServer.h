#ifndef __QKBASE_SOCKET_TCPSERVER_H__
#define __QKBASE_SOCKET_TCPSERVER_H__

#include "Base/Defs.h"
#include "Socket/IOWorker.h"
#include "Socket/NetAddr.h"
#include "Socket/Socket.h"

#include <memory>

namespace Public {
namespace Network {

// Makes TCP listeners.
class BASE_API TCPServer {
public:
    // A listener, bound and listening when addr has a port; empty without a
    // worker or when the bind fails.
    static std::shared_ptr<Socket> create(const std::shared_ptr<IOWorker>& worker, const NetAddr& addr);
};

}  // namespace Network
}  // namespace Public

#endif
