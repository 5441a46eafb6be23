#ifndef __QKBASE_SOCKET_HTTPCACHETYPE_H__
#define __QKBASE_SOCKET_HTTPCACHETYPE_H__

namespace Public {
namespace Network {

// Where a message body keeps its bytes.
enum HTTPCacheType {
    HTTPCacheType_Mem = 0,
    HTTPCacheType_File = 1,
    HTTPCacheType_None = 2,
};

}  // namespace Network
}  // namespace Public

#endif
