#pragma once
// TCP sockets as the kernel lists them in /proc/net (of this process's
// network namespace): whether one is still held, and what waits in its
// queues.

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
    // The peer's window is shut with bytes still to send: the kernel probes
    // it (no byte leaves the send queue until the peer reads).
    bool probingZeroWindow = false;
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
            found.probingZeroWindow = timer.compare(0, 3, "04:") == 0;
            return found;
        }
    }
    return found;
}

}  // namespace TestSupport
