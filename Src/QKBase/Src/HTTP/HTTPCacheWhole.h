#ifndef __QKBASE_HTTP_HTTPCACHEWHOLE_H__
#define __QKBASE_HTTP_HTTPCACHEWHOLE_H__

// Whole-body moves in and out of a body store, shared by the body streams.

#include "Socket/HTTPCache.h"

namespace Public {
namespace Network {

// Writes until every byte is taken; false when the store refuses some
// (the bytes not taken are then lost).
inline bool writeWhole(HTTPCache& store, const char* data, unsigned int len)
{
    while (len > 0) {
        unsigned int taken = store.write(data, len);
        if (taken == 0) return false;
        data += taken;
        len -= taken;
    }
    return true;
}

// The whole store in one buffer; empty when it delivers fewer bytes than
// its size.
inline Public::Base::SharedBuffer readWhole(const HTTPCache& store)
{
    unsigned int n = store.totalsize();
    if (n == 0) return Public::Base::SharedBuffer();
    Public::Base::SharedBuffer whole;
    char* room = whole.__reserve(n, __FUNCTION__, __LINE__);
    if (room == nullptr || store.read(0, room, n) != n) return Public::Base::SharedBuffer();
    whole.__resize(n, __FUNCTION__, __LINE__);
    return whole;
}

}  // namespace Network
}  // namespace Public

#endif
