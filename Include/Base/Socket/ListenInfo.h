#ifndef __QKBASE_SOCKET_LISTENINFO_H__
#define __QKBASE_SOCKET_LISTENINFO_H__

#include "Socket/HTTPCacheType.h"
#include "Socket/HTTPListenCallbacks.h"

namespace Public {
namespace Network {

// A request listener registered by path or as a default. owner is only
// compared, never dereferenced.
struct ListenInfo {
    void* owner = nullptr;
    HTTPListenCallback callback;
    HTTPCacheType cacheType = HTTPCacheType_Mem;
};

}  // namespace Network
}  // namespace Public

#endif
