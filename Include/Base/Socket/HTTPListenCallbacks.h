#ifndef __QKBASE_SOCKET_HTTPLISTENCALLBACKS_H__
#define __QKBASE_SOCKET_HTTPLISTENCALLBACKS_H__

#include "Base/Function.h"
#include "Socket/HTTPHeader.h"

#include <memory>

namespace Public {
namespace Network {

class HTTPServerSession;
class WebSocketSession;

// What the embedded server calls: a listener of requests, one of WebSocket
// upgrades, and a filter that tells whether its listener takes a request.
typedef Public::Base::Function<void(const std::shared_ptr<HTTPServerSession>&)> HTTPListenCallback;
typedef Public::Base::Function<void(const std::shared_ptr<WebSocketSession>&)> WebSocketListenCallback;
typedef Public::Base::Function<bool(const std::shared_ptr<HTTPHeader>&)> HTTPListenFilter;

}  // namespace Network
}  // namespace Public

#endif
