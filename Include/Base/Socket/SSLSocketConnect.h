#ifndef __QKBASE_SOCKET_SSLSOCKETCONNECT_H__
#define __QKBASE_SOCKET_SSLSOCKETCONNECT_H__

#include "Base/Defs.h"
#include "Socket/Socket.h"

#include <memory>
#include <string>

namespace Public {
namespace Network {

// A TLS client over a connected socket for host (the certificate must
// match it); null when the socket cannot be wrapped. Run its handshake
// before sending.
BASE_API std::shared_ptr<Socket> SSLSocketConnect(const std::shared_ptr<Socket>& socket, const std::string& host);

}  // namespace Network
}  // namespace Public

#endif
