#ifndef __QKBASE_SOCKET_HTTPCACHEMEM_H__
#define __QKBASE_SOCKET_HTTPCACHEMEM_H__

#include "Socket/HTTPCache.h"

namespace Public {
namespace Network {

// A body store in memory: a list of the pieces written, each copied once.
// pop hands out and removes the first piece. Every operation takes the
// store's mutex, so one thread may write while another pops; a write makes
// its copy before it takes the mutex, so a pop never waits for a copy.
class BASE_API HTTPCacheMem : public HTTPCache {
public:
    HTTPCacheMem();
    virtual ~HTTPCacheMem();

    // Refuses (0) what would take the total to 4 GiB or beyond, and a piece
    // whose copy cannot be made.
    virtual unsigned int write(const char* data, unsigned int len);
    virtual unsigned int read(unsigned int pos, char* buf, unsigned int len) const;
    virtual unsigned int totalsize() const;
    virtual Public::Base::SharedBuffer pop() const;

private:
    HTTPCacheMem(const HTTPCacheMem&) = delete;
    HTTPCacheMem& operator=(const HTTPCacheMem&) = delete;

    struct HTTPCacheMemInternal;
    HTTPCacheMemInternal* internal;
};

}  // namespace Network
}  // namespace Public

#endif
