// A WebSocket echo server, plain on the HTTP server's own port and over TLS
// on two dispatchers' ports (one hands over every HTTP/1.x request, one asks
// the server's own check), for tools/ws-half-close-check.py, which runs it
// in a network namespace of its own since they listen on every interface:
//   ws_echo_server
// Each session on /echo is started by its listener and echoes text and
// binary messages and answers a ping with a pong. Prints the plain port, the
// two TLS ports and the CA file, a line each, once it listens, and serves
// until its input ends.
#include "DispatcherTlsPort.h"
#include "SocketPeers.h"
#include "TlsTestCA.h"

#include "Socket/HTTPServer.h"
#include "Socket/IOWorker.h"
#include "Socket/WebSocketSession.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

using namespace Public::Network;
using Public::Base::SharedBuffer;

int main()
{
    std::shared_ptr<IOWorker> worker = std::make_shared<IOWorker>("ws echo server", IOWorker::ThreadNum(2));
    std::shared_ptr<HTTPServer> server = std::make_shared<HTTPServer>(worker, "");
    const uint16_t port = TestSupport::freeLoopbackPort();
    if (!server->start(port)) {
        fprintf(stderr, "port %u could not be bound\n", port);
        return 1;
    }
    // The server holds its sessions only weakly; a check's few hundred stay.
    std::mutex mutex;
    std::vector<std::shared_ptr<WebSocketSession>> sessions;
    int owner = 0;
    server->httpListen(&owner, "/echo", WebSocketListenCallback([&](const std::shared_ptr<WebSocketSession>& session) {
                           {
                               std::lock_guard<std::mutex> guard(mutex);
                               sessions.push_back(session);
                           }
                           session->start(WebSocketSession::RecvDataCallback(
                                              [](WebSocketSession* s, WebSocketDataType type, const SharedBuffer& data) {
                                                  if (type == WebSocketDataType_Text || type == WebSocketDataType_Binary)
                                                      s->send(type, data);
                                                  if (type == WebSocketDataType_Ping) s->send(WebSocketDataType_Pong, data);
                                              }),
                                          WebSocketSession::DisconnectCallback());
                       }));
    {  // the dispatchers stop before the server
        TestSupport::DispatcherTlsPort tls(worker, server);
        TestSupport::DispatcherTlsPort serverCheck(worker, server, &HTTPServer::isHTTPProtocol);
        for (TestSupport::DispatcherTlsPort* dispatcher : {&tls, &serverCheck}) {
            if (dispatcher->start() != 0) {
                fprintf(stderr, "port %u could not be bound\n", dispatcher->port());
                return 1;
            }
        }
        printf("%u\n%u\n%u\n%s\n", port, tls.port(), serverCheck.port(),
               TestSupport::TlsTestCA::instance().file("ca.pem").c_str());
        fflush(stdout);
        while (getchar() != EOF) {
        }
    }
    // No listener call runs once it returns: the sessions go after it.
    server->stop();
    return 0;
}
