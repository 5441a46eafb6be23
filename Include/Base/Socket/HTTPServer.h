#ifndef __QKBASE_SOCKET_HTTPSERVER_H__
#define __QKBASE_SOCKET_HTTPSERVER_H__

#include "Base/SharedBuffer.h"
#include "Socket/HTTPCacheType.h"
#include "Socket/HTTPCommunicationHandler.h"
#include "Socket/HTTPListenCallbacks.h"
#include "Socket/IOWorker.h"
#include "Socket/Socket.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Public {
namespace Network {

// The embedded HTTP/1.1 server. It serves connections it accepts on its own
// port, or connected sockets handed over with the bytes already read from
// them, one connection engine each, and hands each request to a listener
// chosen by filter, path pattern and method. Own it by a shared_ptr: start
// with a port and inputSocket throw std::bad_weak_ptr otherwise.
//
// Routing: filters in registration order first, then path patterns in byte
// order of their text (first whole-path match, without regard to case, that
// has the method wins; "*" matches every path), then the default of the
// method. Patterns and methods are stored lower-cased, so "\D" in a pattern
// acts as "\d". A pattern that is not a valid ECMAScript expression is
// refused at registration (false and an ERROR line). Filters run with the
// server's lock held and must not register or remove listeners.
//
// Paths are confined under the executable's folder: "." and ".." segments
// and symbolic links are resolved, and a request whose path leaves the
// folder, or has a segment that is "." or ".." or holds "/", "\" or NUL only
// once percent-decoded, gets 400 "Bad Request". Listeners see the resolved
// path, relative to the folder. No listener: 405 "Method Not Allowed".
//
// A request whose "Connection" lists the option "upgrade" (any case) and
// that names a protocol in "Upgrade" goes to a WebSocket listener (filters,
// then patterns, then the default), which gets a WebSocketSession to keep
// and start; the server holds it only weakly. No listener: 405; not a valid
// upgrade request: 400.
//
// A connection is kept for the next request as HTTP/1.1 has it: unless the
// request or the answer has a "close" token in "Connection"; an HTTP/1.0
// request only with a "keep-alive" token. Otherwise the answer carries
// "Connection: close" and the connection ends once it is written. Once a
// second the server closes connections silent for 180 s, idle without a
// request for 120 s, or over plain TCP while only HTTPS is accepted; a
// listener's session then hears "socket disconnect".
class BASE_API HTTPServer : public HTTPCommunicationHandler, public std::enable_shared_from_this<HTTPServer> {
public:
    HTTPServer(const std::shared_ptr<IOWorker>& worker, const std::string& useragent);
    virtual ~HTTPServer();

    HTTPServer(const HTTPServer&) = delete;
    HTTPServer& operator=(const HTTPServer&) = delete;

    // Listens on every interface when port is not 0 (false when the port
    // cannot be bound or the server was stopped), and starts the sweep.
    bool start(uint32_t port);
    // Stops the sweep and the listener, ends every connection (sessions
    // hear "socket disconnect") and lets the worker go. Returns once no
    // listener call runs (10 s at most), and none starts afterwards; a
    // listener may stop its own server. True.
    bool stop();
    uint32_t listenPort() const;
    void setAcceptOnlyHttps(bool only);

    // A dispatcher's check: the first bytes of a connection hold an HTTP/1.0
    // or 1.1 request line (or one already longer than the server reads).
    static bool isHTTPProtocol(const char* data, int len);
    // Serves a connected socket; data holds the bytes already read from it.
    void inputSocket(const std::shared_ptr<Socket>& socket, const Public::Base::SharedBuffer& data);

    bool httpListen(void* owner, const std::string& path, const std::string& method,
                    const HTTPListenCallback& callback, HTTPCacheType cacheType);
    bool httpListen(void* owner, const std::string& path, const WebSocketListenCallback& callback);
    bool defaultHttpListen(void* owner, const std::string& method, const HTTPListenCallback& callback,
                           HTTPCacheType cacheType);
    bool defaultWebsocketListen(void* owner, const WebSocketListenCallback& callback);
    bool httpListenEx(void* owner, const HTTPListenFilter& filter, const HTTPListenCallback& callback,
                      HTTPCacheType cacheType);
    bool httpListenEx(void* owner, const HTTPListenFilter& filter, const WebSocketListenCallback& callback);

    // Path and method: that method of the path; path only: the path;
    // method only: that default; neither: every default.
    bool cleanHttpListen(const std::string& path, const std::string& method);
    // The path's WebSocket listener; an empty path: the default one.
    bool cleanWebsocketListen(const std::string& path);
    // Every registration of owner.
    bool cleanHttpListenEx(void* owner);

    struct ServerInternal;

private:
    bool onRecvHeaderOk(Communication* communication) override;
    void onRecvContentOk(Communication* communication) override;
    void onDisconnect(Communication* communication) override;
    void onSessionFinish(Communication* communication) override;

    void onAcceptCallback(const Socket::WeakSocket& listener, const std::shared_ptr<Socket>& socket);
    void acceptNext();
    void serve(const std::shared_ptr<Socket>& socket, const Public::Base::SharedBuffer& data);

    ServerInternal* internal;
};

}  // namespace Network
}  // namespace Public

#endif
