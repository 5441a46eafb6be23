#ifndef __QKBASE_IMEMPOOLINTERFACE_H__
#define __QKBASE_IMEMPOOLINTERFACE_H__

#include "Base/Defs.h"

namespace Public {
namespace Base {

// What a memory pool offers: blocks of at least the asked size, and their
// return. MemPool_Static and MemPool_Dynamic implement it.
class BASE_API IMempoolInterface {
public:
    virtual ~IMempoolInterface() {}

    // A block of at least size bytes, or null; realSize receives the block's
    // own size on success.
    virtual void* Malloc(unsigned int size, unsigned int& realSize) = 0;
    // Gives a block back.
    virtual bool Free(void* address) = 0;

    // Not tracked by the pools here: always 0.
    virtual unsigned int maxBufferSize() { return 0; }
    virtual unsigned int usedBufferSize() { return 0; }
};

}  // namespace Base
}  // namespace Public

#endif
