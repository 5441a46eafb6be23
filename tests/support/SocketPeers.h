#pragma once
// Real peers for the socket tests: free loopback ports, socat and nc
// processes, and the python peers of tcp_peer.py. Everything listens on
// 127.0.0.1 or ::1 only.

#include "Eventually.h"

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace TestSupport {

// A loopback port nobody listens on right now (TCP or UDP), never handed
// out twice while this process lives.
uint16_t freeLoopbackPort(bool udp = false);

// True once something accepts TCP connections on 127.0.0.1:port.
bool waitForTcpListen(uint16_t port, int timeoutMs = kHangMs);

// A program started in the background (argv form, no shell), stopped when
// the object goes.
class PeerProcess {
public:
    explicit PeerProcess(const std::vector<std::string>& argv);
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Waits for the program to end by itself (at most timeoutMs); its exit
    // status, or -1.
    int wait(int timeoutMs);
    void stop();

private:
    pid_t pid_ = -1;
};

// socat echo servers on 127.0.0.1:port.
std::vector<std::string> socatTcpEcho(uint16_t port);
std::vector<std::string> socatUdpEcho(uint16_t port);

// The python peers of tcp_peer.py: the program's argv for one mode.
std::vector<std::string> pythonPeer(const std::vector<std::string>& args);

// Debian's python3 (it carries dnspython).
const char* systemPython();

// The start of a shell command line that runs one of tests/support's python
// scripts, its path quoted (the clone's path may hold spaces).
std::string pythonSupportCommand(const std::string& script);

}  // namespace TestSupport
