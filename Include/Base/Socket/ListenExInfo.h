#ifndef __QKBASE_SOCKET_LISTENEXINFO_H__
#define __QKBASE_SOCKET_LISTENEXINFO_H__

#include "Socket/HTTPCacheType.h"
#include "Socket/HTTPListenCallbacks.h"

namespace Public {
namespace Network {

// A request listener chosen by its filter.
struct ListenExInfo {
    void* owner = nullptr;
    HTTPListenCallback callback;
    HTTPCacheType cacheType = HTTPCacheType_Mem;
    HTTPListenFilter filter;
};

}  // namespace Network
}  // namespace Public

#endif
