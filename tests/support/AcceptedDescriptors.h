#pragma once
// Connections on a port of this process's listeners: those accepted that
// it still holds, and those still waiting to be accepted.

#include "KernelTcpTable.h"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace TestSupport {

// Descriptors this process holds of TCP connections accepted on port (its
// own clients' ends, whose local port is another, are not counted); -1
// when /proc/self/fd cannot be read. Asked of each descriptor itself: the
// kernel's table no longer lists a connection it has closed (a reset), nor
// does ss.
inline int acceptedDescriptors(uint16_t port)
{
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    int count = 0;
    while (const dirent* entry = ::readdir(dir)) {
        char target[64] = {};
        const std::string path = std::string("/proc/self/fd/") + entry->d_name;
        if (::readlink(path.c_str(), target, sizeof(target) - 1) <= 0 || std::strncmp(target, "socket:[", 8) != 0) continue;
        const int fd = std::atoi(entry->d_name);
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
    ::closedir(dir);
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
