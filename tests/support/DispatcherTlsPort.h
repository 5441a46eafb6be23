#pragma once
// An HTTP server reached over TLS on a dispatcher's port as well as on its
// own: the dispatcher, with the test CA's localhost certificate, hands it
// every HTTP/1.x request, HTTP/1.0 ones included, or what a check of the
// caller's picks (HTTPServer::isHTTPProtocol, as an application has it).
// Stopped when the object goes.

#include "Socket/HTTPServer.h"
#include "Socket/IOWorker.h"
#include "Socket/TCPDispatcher.h"

#include <cstdint>
#include <memory>

namespace TestSupport {

class DispatcherTlsPort {
public:
    DispatcherTlsPort(const std::shared_ptr<Public::Network::IOWorker>& worker,
                      const std::shared_ptr<Public::Network::HTTPServer>& server,
                      const Public::Network::TCPDispatcher::CheckCallback& check =
                          Public::Network::TCPDispatcher::CheckCallback());
    ~DispatcherTlsPort();
    DispatcherTlsPort(const DispatcherTlsPort&) = delete;
    DispatcherTlsPort& operator=(const DispatcherTlsPort&) = delete;

    // Listens (on every interface, as the dispatcher does) at port(); 0,
    // else the dispatcher's error code.
    int start();
    // A port free on loopback when the object was made.
    uint16_t port() const { return port_; }

private:
    std::weak_ptr<Public::Network::HTTPServer> server_;
    std::shared_ptr<Public::Network::TCPDispatcher> dispatcher_;
    Public::Network::TCPDispatcher::CheckCallback check_;
    const uint16_t port_;
};

}  // namespace TestSupport
