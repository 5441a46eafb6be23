/*
 * Wraps a connected socket in TLS and hands it back as another Socket. Both create() forms check
 * the carrier, get the shared context and open an SSLSocketImpl with it, returning null as soon as
 * one of these fails.
 */
#include "Socket/SSLSocket.h"

#include "SSLSocketImpl.h"

namespace Public {
namespace Network {

namespace {

// TLS runs over connected stream sockets only.
bool canCarryTLS(const std::shared_ptr<Socket>& socket)
{
    if (!socket) return false;
    const NetType type = socket->getNetType();
    if (type != NetType_TcpClient && type != NetType_TcpConnection) return false;
    return socket->getStatus() == NetStatus_connected;
}

}  // namespace

std::shared_ptr<Socket> SSLSocket::create(const std::shared_ptr<Socket>& socket, const std::string& host)
{
    if (!canCarryTLS(socket)) return nullptr;
    std::shared_ptr<SSLContext> context = SSLContext::client();
    if (!context) return nullptr;
    std::shared_ptr<SSLSocketImpl> tls = std::make_shared<SSLSocketImpl>(socket);
    if (!tls->open(context, false, host, Public::Base::SharedBuffer())) return nullptr;
    return tls;
}

// Server side. The context comes from the certificate and key texts, so connections using the same
// pair share one.
std::shared_ptr<Socket> SSLSocket::create(const std::shared_ptr<Socket>& socket, const std::string& cert,
                                          const std::string& key, const Public::Base::SharedBuffer& initialData)
{
    if (!canCarryTLS(socket)) return nullptr;
    std::shared_ptr<SSLContext> context = SSLContext::server(cert, key);
    if (!context) return nullptr;
    std::shared_ptr<SSLSocketImpl> tls = std::make_shared<SSLSocketImpl>(socket);
    if (!tls->open(context, true, "", initialData)) return nullptr;
    return tls;
}

// Recognises a TLS handshake record by its type byte 0x16 and major version 0x03: 16 03 01
// matches, while "GET" does not. Fewer than three bytes give false.
bool SSLSocket::isSSLProtocol(const char* data, uint32_t len)
{
    return data != nullptr && len >= 3 && static_cast<unsigned char>(data[0]) == 0x16 &&
           static_cast<unsigned char>(data[1]) == 0x03;
}

}  // namespace Network
}  // namespace Public
