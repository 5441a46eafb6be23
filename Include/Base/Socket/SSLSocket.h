#ifndef __QKBASE_SOCKET_SSLSOCKET_H__
#define __QKBASE_SOCKET_SSLSOCKET_H__

#include "Base/Defs.h"
#include "Base/SharedBuffer.h"
#include "Socket/Socket.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Public {
namespace Network {

// Makes TLS sockets over connected stream sockets and recognises TLS by its
// first bytes. The TLS socket is an ordinary Socket: run handshake or
// asyncHandshake on a client, then send and receive plaintext.
class BASE_API SSLSocket {
public:
    // A TLS client over a connected socket. host is the name or address the
    // caller meant to reach: the server's certificate must match it (and a
    // name is sent as the server name). The chain is always verified against
    // the system's trust anchors. Null for a missing, unconnected or
    // non-stream socket.
    static std::shared_ptr<Socket> create(const std::shared_ptr<Socket>& socket, const std::string& host = "");

    // A TLS server over a connected socket, with PEM texts of a certificate
    // (any further certificates are sent as its chain) and of an RSA key
    // that needs no pass phrase. initialData: bytes already read from the
    // connection. The handshake is under way on return. Null for a bad
    // socket, certificate or key, or a key that does not belong to the
    // certificate.
    static std::shared_ptr<Socket> create(const std::shared_ptr<Socket>& socket, const std::string& cert,
                                          const std::string& key, const Public::Base::SharedBuffer& initialData);

    // True when data starts a TLS handshake record (0x16 0x03, len >= 3).
    static bool isSSLProtocol(const char* data, uint32_t len);
};

}  // namespace Network
}  // namespace Public

#endif
