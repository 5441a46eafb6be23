#ifndef __QKBASE_SOCKET_HTTPCACHE_H__
#define __QKBASE_SOCKET_HTTPCACHE_H__

#include "Base/Defs.h"
#include "Base/SharedBuffer.h"

namespace Public {
namespace Network {

// Where a message body keeps its bytes: appended by write, taken out for
// sending piece by piece by pop, copied out by read. Sizes and positions
// are 32-bit: a store holds less than 4 GiB.
class BASE_API HTTPCache {
public:
    virtual ~HTTPCache() {}

    // Appends; the bytes taken (0 when the store refuses them).
    virtual unsigned int write(const char* data, unsigned int len) = 0;
    // Copies up to len bytes from pos into buf; the count. Changes nothing.
    virtual unsigned int read(unsigned int pos, char* buf, unsigned int len) const = 0;
    virtual unsigned int totalsize() const = 0;
    // The next piece to send; empty when there is none.
    virtual Public::Base::SharedBuffer pop() const = 0;
};

}  // namespace Network
}  // namespace Public

#endif
