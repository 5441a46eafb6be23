#pragma once
// TCP sockets as the kernel lists them in /proc/net (of this process's
// network namespace): whether one is still held, and what waits in its
// queues.

#include "Eventually.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace TestSupport {

struct KernelTcpSocket {
    uint16_t localPort = 0;
    uint16_t remotePort = 0;
    bool listening = false;
    unsigned long sendQueue = 0;     // bytes sent and not yet taken by the peer
    unsigned long receiveQueue = 0;  // bytes received and not yet read
    unsigned long inode = 0;         // 0: no descriptor holds it any more
    // The peer's window is shut with bytes still to send: the kernel probes
    // it (no byte leaves the send queue until the peer reads).
    bool probingZeroWindow = false;
};

// Calls visit with every TCP socket of both tables until it returns true.
template <typename Visit>
void forEachKernelTcpSocket(Visit visit)
{
    const auto portOf = [](const std::string& address) {
        return (uint16_t)std::strtoul(address.substr(address.rfind(':') + 1).c_str(), nullptr, 16);
    };
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
            KernelTcpSocket row;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> row.inode;
            row.localPort = portOf(local);
            row.remotePort = portOf(remote);
            row.listening = state == "0A";
            row.sendQueue = std::strtoul(queues.substr(0, queues.find(':')).c_str(), nullptr, 16);
            row.receiveQueue = std::strtoul(queues.substr(queues.find(':') + 1).c_str(), nullptr, 16);
            row.probingZeroWindow = timer.compare(0, 3, "04:") == 0;
            if (visit(row)) return;
        }
    }
}

// The socket from localPort to remotePort (all zero once it is gone).
inline KernelTcpSocket kernelTcpSocket(uint16_t localPort, uint16_t remotePort)
{
    KernelTcpSocket found;
    forEachKernelTcpSocket([&](const KernelTcpSocket& row) {
        if (row.localPort != localPort || row.remotePort != remotePort) return false;
        found = row;
        return true;
    });
    return found;
}

// Whether the writes to the socket from localPort to remotePort have
// stopped: the peer's window is shut and the send queue stays the same
// over ten looks 200 ms apart (false after a bound only a hang reaches).
inline bool writesStopped(uint16_t localPort, uint16_t remotePort)
{
    unsigned long queued = 0;
    int unchanged = 0;
    return eventually(
        [&] {
            const KernelTcpSocket now = kernelTcpSocket(localPort, remotePort);
            unchanged = now.probingZeroWindow && now.sendQueue == queued ? unchanged + 1 : 0;
            queued = now.sendQueue;
            return unchanged >= 10;
        },
        120000, 200);
}

}  // namespace TestSupport
