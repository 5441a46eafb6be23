/*
 * Puts an HTTP server behind a TCPDispatcher that listens with the test CA's certificate. The
 * constructor settles the port and the check, start() listens and then registers the server's
 * inputSocket for the connections the check accepts, and the destructor stops the dispatcher. The
 * server is held weakly, so this object does not keep it alive.
 */
#include "DispatcherTlsPort.h"

#include "SocketPeers.h"
#include "TlsTestCA.h"

#include <string>

using namespace Public::Network;

namespace TestSupport {

namespace {

// An HTTP/1.x request line (HTTP/1.0 ones included).
bool isHttpRequest(const char* data, int len)
{
    const std::string text(data, len > 0 ? (size_t)len : 0);
    // Both parts must be there: "GET / HTTP/1.0" is refused until its "\r\n" has come too.
    return text.find(" HTTP/1.") != std::string::npos && text.find("\r\n") != std::string::npos;
}

}  // namespace

DispatcherTlsPort::DispatcherTlsPort(const std::shared_ptr<IOWorker>& worker, const std::shared_ptr<HTTPServer>& server,
                                     const TCPDispatcher::CheckCallback& check)
    : server_(server),
      dispatcher_(std::make_shared<TCPDispatcher>(worker)),
      check_(check.empty() ? TCPDispatcher::CheckCallback(&isHttpRequest) : check),
      port_(freeLoopbackPort())
{
}

DispatcherTlsPort::~DispatcherTlsPort() { dispatcher_->stop(); }

int DispatcherTlsPort::start()
{
    TlsTestCA& ca = TlsTestCA::instance();
    const int error = dispatcher_->start(port_, ca.text("localhost.pem"), ca.text("leaf.key")).errorCode();
    if (error != 0) return error;
    // After start(): asked once the TLS check has unwrapped the connection.
    std::shared_ptr<HTTPServer> server = server_.lock();
    if (server)
        dispatcher_->registeSocketCallback(server.get(), check_,
                                           TCPDispatcher::HandlerCallback(&HTTPServer::inputSocket, server_));
    return 0;
}

}  // namespace TestSupport
