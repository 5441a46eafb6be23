#ifndef __QKBASE_CONNECTINFO_H__
#define __QKBASE_CONNECTINFO_H__

#include "Base/Defs.h"

#include <cstdint>

namespace Public {
namespace Base {

// The socket kind of the host's socket-table queries: 1 is TCP, every other
// value UDP.
enum SocketType : int32_t {
    SocketType_Tcp = 1,
    SocketType_Udp = 2,
};

// One IPv4 socket of the host's socket table. Addresses are in network byte
// order (as in a socket address), ports are plain numbers; a wildcard port
// ("*") is 0.
struct BASE_API ConnectInfo {
    uint32_t remoteIp = 0;
    uint32_t remotePort = 0;
    uint32_t localIp = 0;
    uint32_t localPort = 0;
};

}  // namespace Base
}  // namespace Public

#endif
