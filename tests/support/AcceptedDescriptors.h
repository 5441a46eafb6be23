#pragma once
// Connections on a port of this process's listeners: those accepted that
// it still holds, and those still waiting to be accepted.

#include "KernelTcpTable.h"
#include "OpenDescriptors.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace TestSupport {

// Descriptors this process holds of TCP connections accepted on port (its
// own clients' ends, whose local port is another, are not counted); -1
// when /proc/self/fd cannot be read. Asked of each descriptor itself: the
// kernel's table no longer lists a connection it has closed (a reset), nor
// does ss.
inline int acceptedDescriptors(uint16_t port)
{
    const OpenDescriptors open = openDescriptors();
    if (open.empty()) return -1;
    int count = 0;
    for (const auto& entry : open) {
        if (entry.second.compare(0, 8, "socket:[") != 0) continue;
        const int fd = entry.first;
        int type = 0, listening = 0;
        socklen_t size = sizeof(type);
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM) continue;
        size = sizeof(listening);
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening != 0) continue;
        sockaddr_storage local{};
        socklen_t length = sizeof(local);
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) continue;
        uint16_t localPort = 0;
        if (local.ss_family == AF_INET) localPort = ntohs(reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
        if (local.ss_family == AF_INET6) localPort = ntohs(reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port);
        if (localPort == port) count++;
    }
    return count;
}

// Connections waiting in the queues of the listeners on port (the kernel
// lists a listener's queue where other sockets have their received bytes).
inline unsigned long notYetAccepted(uint16_t port)
{
    unsigned long waiting = 0;
    forEachKernelTcpSocket([&](const KernelTcpSocket& row) {
        if (row.listening && row.localPort == port) waiting += row.receiveQueue;
        return false;
    });
    return waiting;
}

}  // namespace TestSupport
