#ifndef __QKBASE_SOCKET_WEBSOCKETCLIENTMANAGER_H__
#define __QKBASE_SOCKET_WEBSOCKETCLIENTMANAGER_H__

#include "Base/Defs.h"

#include <memory>

namespace Public {
namespace Network {

class WebSocketClient;

// The registry of live WebSocket clients and its one timer,
// "WebSocketClientManager", which runs each client's periodic check once a
// second. There is one manager while some client holds it; the next
// clientManager() after the last holder let go makes a fresh one.
class BASE_API WebSocketClientManager {
public:
    static std::shared_ptr<WebSocketClientManager> clientManager();
    ~WebSocketClientManager();

    WebSocketClientManager(const WebSocketClientManager&) = delete;
    WebSocketClientManager& operator=(const WebSocketClientManager&) = delete;

    void add(const std::shared_ptr<WebSocketClient>& client);
    void remove(const WebSocketClient* client);
    // Registered entries, live or not yet swept.
    size_t size() const;

    void onPoolTimerProc(unsigned long unused);

private:
    WebSocketClientManager();

    struct WebSocketClientManagerInternal;
    WebSocketClientManagerInternal* internal;
};

}  // namespace Network
}  // namespace Public

#endif
