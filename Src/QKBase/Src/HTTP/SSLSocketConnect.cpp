/*
 * Passes a socket and a host name on to SSLSocket::create and returns its result.
 */
#include "Socket/SSLSocketConnect.h"

#include "Socket/SSLSocket.h"

namespace Public {
namespace Network {

std::shared_ptr<Socket> SSLSocketConnect(const std::shared_ptr<Socket>& socket, const std::string& host)
{
    return SSLSocket::create(socket, host);
}

}  // namespace Network
}  // namespace Public
