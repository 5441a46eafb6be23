#ifndef __QKBASE_SOCKET_WEBSOCKETLISTENINFO_H__
#define __QKBASE_SOCKET_WEBSOCKETLISTENINFO_H__

#include "Socket/HTTPListenCallbacks.h"

namespace Public {
namespace Network {

// A WebSocket listener, chosen by its filter, its path or as the default.
struct WebsocketListenInfo {
    void* owner = nullptr;
    HTTPListenFilter filter;
    WebSocketListenCallback callback;
};

}  // namespace Network
}  // namespace Public

#endif
