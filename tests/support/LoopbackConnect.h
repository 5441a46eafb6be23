#pragma once
// Connects a socket of the test's own to 127.0.0.1.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>

namespace TestSupport {

// Connects fd (an IPv4 stream socket) to 127.0.0.1:port; what connect()
// returned.
inline int connectToLoopback(int fd, uint16_t port)
{
    sockaddr_in to;
    std::memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to));
}

}  // namespace TestSupport
