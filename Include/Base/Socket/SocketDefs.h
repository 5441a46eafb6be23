/*
 * Gives sockets their address family, connection state and role codes, each an int32_t.
 */
#ifndef __QKBASE_SOCKET_SOCKETDEFS_H__
#define __QKBASE_SOCKET_SOCKETDEFS_H__

#include <cstdint>

namespace Public {
namespace Network {

enum InetType : int32_t {
    INET_IPV4 = 0,
    INET_IPV6 = 1,
};

enum NetStatus : int32_t {
    // Connected is zero, so a bare truth test on the status reads backwards.
    NetStatus_connected = 0,
    NetStatus_notconnected = -1,
};

enum NetType : int32_t {
    NetType_TcpServer = 0,
    NetType_TcpClient = 1,
    NetType_TcpConnection = 2,
    NetType_Udp = 3,
};

}  // namespace Network
}  // namespace Public

#endif
