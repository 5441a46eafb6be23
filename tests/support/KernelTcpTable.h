#pragma once
// TCP sockets as the kernel lists them in /proc/net (of this process's
// network namespace): whether one is still held, and what waits in its
// queues.

#include "TestSupport.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace TestSupport {

struct KernelTcpSocket {
    unsigned long sendQueue = 0;     // bytes sent and not yet taken by the peer
    unsigned long receiveQueue = 0;  // bytes received and not yet read
    unsigned long inode = 0;         // 0: no descriptor holds it any more
};

// The socket from localPort to remotePort (all zero once it is gone).
inline KernelTcpSocket kernelTcpSocket(uint16_t localPort, uint16_t remotePort)
{
    KernelTcpSocket found;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
            unsigned long inode = 0;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            const auto portOf = [](const std::string& address) {
                return (uint16_t)std::strtoul(address.substr(address.rfind(':') + 1).c_str(), nullptr, 16);
            };
            if (portOf(local) != localPort || portOf(remote) != remotePort) continue;
            found.sendQueue = std::strtoul(queues.substr(0, queues.find(':')).c_str(), nullptr, 16);
            found.receiveQueue = std::strtoul(queues.substr(queues.find(':') + 1).c_str(), nullptr, 16);
            found.inode = inode;
            return found;
        }
    }
    return found;
}

// The socket from localPort to remotePort has as many bytes queued as its
// send buffer takes: a write to it waits until the peer takes bytes (ss
// tells the buffer's use and size; /proc/net/tcp does not).
inline bool kernelTcpSendBufferFull(uint16_t localPort, uint16_t remotePort)
{
    const std::string out = runCommand("ss -tmHn state established 'sport = :" + std::to_string(localPort) +
                                       " and dport = :" + std::to_string(remotePort) + "'");
    const auto field = [&out](const char* name) -> long {
        const size_t at = out.find(name);
        return at == std::string::npos ? -1 : std::strtol(out.c_str() + at + std::string(name).size(), nullptr, 10);
    };
    const long queued = field(",w"), size = field(",tb");
    return queued >= 0 && size > 0 && queued >= size;
}

}  // namespace TestSupport
