/*
 * Builds the sockets behind the public create calls and moves an existing TCP or UDP socket to
 * another worker. New sockets need a worker: without one the answer is null. The moving calls
 * share one template, which builds a new object from the old one, so a caller must go on with the
 * returned socket and not with the one passed in.
 */
#include "Socket/RawSocket.h"
#include "Socket/TCP.h"
#include "Socket/TCPClient.h"
#include "Socket/TCPServer.h"
#include "Socket/UDP.h"

#include "SocketAcceptor.h"
#include "SocketTcp.h"
#include "SocketUdp.h"

namespace Public {
namespace Network {

namespace {

// Moves socket onto worker as a socket of class Impl (same steps for TCP and
// UDP): refusals give null, a failed take-over gives the socket back.
template <typename Impl>
std::shared_ptr<Socket> moveOnto(const std::shared_ptr<IOWorker>& worker, const std::shared_ptr<Socket>& socket)
{
    if (!socket) return nullptr;
    // Handed back unmoved, before the cast below could refuse it.
    if (socket->isSSLSocket()) return socket;
    std::shared_ptr<Impl> own = std::dynamic_pointer_cast<Impl>(socket);
    if (!own) return nullptr;
    if (own->getHandle() < 1) return nullptr;
    if (own->ioWorker() == worker) return socket;
    if (!worker) return nullptr;
    try {
        return std::make_shared<Impl>(worker, own);
    } catch (const std::exception&) {
        // For TCP the failed constructor has put the descriptor back into the old object, so the
        // caller's socket still works on its old worker.
        return socket;
    }
}

}  // namespace

std::shared_ptr<Socket> TCPClient::create(const std::shared_ptr<IOWorker>& worker, InetType inet)
{
    if (!worker) return nullptr;
    return std::make_shared<_Socket_Tcp>(worker, inet, false);
}

std::shared_ptr<Socket> TCPServer::create(const std::shared_ptr<IOWorker>& worker, const NetAddr& addr)
{
    if (!worker) return nullptr;
    std::shared_ptr<_Socket_Acceptor> listener = std::make_shared<_Socket_Acceptor>(worker);
    // With port 0 the test stops before bind and the listener is returned unbound; a failed bind
    // drops the listener.
    if (addr.getPort() != 0 && !listener->bind(addr, true)) return nullptr;
    return listener;
}

std::shared_ptr<Socket> TCP::create(const std::shared_ptr<IOWorker>& worker, const std::shared_ptr<Socket>& socket)
{
    return moveOnto<_Socket_Tcp>(worker, socket);
}

std::shared_ptr<Socket> UDP::create(const std::shared_ptr<IOWorker>& worker, InetType inet)
{
    if (!worker) return nullptr;
    return std::make_shared<_Socket_Udp>(worker, inet, false);
}

std::shared_ptr<Socket> UDP::create(const std::shared_ptr<IOWorker>& worker, const std::shared_ptr<Socket>& socket)
{
    return moveOnto<_Socket_Udp>(worker, socket);
}

std::shared_ptr<Socket> RawSocket::create(const std::shared_ptr<IOWorker>&, InetType)
{
    return nullptr;
}

}  // namespace Network
}  // namespace Public
