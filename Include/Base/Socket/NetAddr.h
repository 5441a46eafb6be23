#ifndef __QKBASE_SOCKET_NETADDR_H__
#define __QKBASE_SOCKET_NETADDR_H__

#include "Base/Defs.h"
#include "Socket/SocketDefs.h"

#include <cstdint>
#include <string>

struct sockaddr;
struct sockaddr_in;
struct sockaddr_in6;

namespace Public {
namespace Network {


// An address as given (ip text or host name, and a port); the system socket
// address is worked out on first request (possibly a blocking lookup) and
// kept until the address changes.
class BASE_API NetAddr {
public:
    NetAddr();
    NetAddr(unsigned short port);
    NetAddr(const std::string& addr, int port);
    // "host:port"; IPv6 literals cannot be given this way.
    NetAddr(const std::string& addr);
    NetAddr(const NetAddr& other);
    NetAddr(const sockaddr_in& addr);
    NetAddr(const sockaddr_in6& addr);
    NetAddr(const sockaddr& addr);
    ~NetAddr();

    NetAddr& operator=(const NetAddr& other);
    NetAddr& operator=(const sockaddr_in& addr);
    NetAddr& operator=(const sockaddr_in6& addr);

    void reset();
    int setAddr(const std::string& addr, unsigned short port);
    int setAddr(const sockaddr_in& addr);
    int setAddr(const sockaddr_in6& addr);
    int setAddr(const sockaddr& addr);
    int setPort(unsigned short port);

    std::string getIP() const;
    unsigned short getPort() const;
    // Text not empty and port not 0; looks nothing up.
    bool isValid() const;
    InetType getNetType() const;

    const sockaddr* getAddr() const;
    const sockaddr_in* getAddrV4() const;
    const sockaddr_in6* getAddrV6() const;
    // 28 with an IPv6 socket address, else 16.
    uint32_t getAddrLen() const;

    // ip, then ":port" when the port is not 0; no IPv6 brackets.
    std::string toString() const;

    bool operator==(const NetAddr& other) const;
    // By toString text, case ignored.
    bool operator<(const NetAddr& other) const;

    static bool addrIsV6(const std::string& text);
    // Host-order value of an IPv4 text (missing parts are 0 at the end).
    static uint32_t ipAddrVal(const std::string& text);
    // Classful type: 0 none, 1 A, 2 B, 3 C, 4 D, 5 E.
    static int ipAddrType(const std::string& text);
    // Local end of this host's TCP connection to remote, or an empty address.
    static NetAddr getLocalConnectAddr(const NetAddr& remote);

    struct NetAddrInternal;

private:
    NetAddrInternal* internal;
};

}  // namespace Network
}  // namespace Public

#endif
