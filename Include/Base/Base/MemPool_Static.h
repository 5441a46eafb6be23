#ifndef __QKBASE_MEMPOOL_STATIC_H__
#define __QKBASE_MEMPOOL_STATIC_H__

#include "Base/Defs.h"
#include "Base/IMempoolInterface.h"

namespace Public {
namespace Base {

// A buddy allocator over one buffer allocated at construction.
//
// The data area is cut into 256-byte units; blocks are 256 x 2^L bytes with
// one free list per level L, split on demand. A freed block joins only with
// the free block that starts right after it, and only when that block heads
// its list, so some fragmentation can stay. All bookkeeping sits in front of
// the data in the same buffer: Malloc and Free allocate nothing. A pool whose
// bookkeeping and data would not fit in 32 bits, or smaller than one unit,
// has no units and serves nothing. Malloc and Free may be called from any
// thread.
class BASE_API MemPool_Static : public IMempoolInterface {
public:
    explicit MemPool_Static(unsigned int poolSize);
    // Blocks still handed out become invalid.
    ~MemPool_Static() override;

    MemPool_Static(const MemPool_Static&) = delete;
    MemPool_Static& operator=(const MemPool_Static&) = delete;

    // Null when no block of the size class can be made; realSize is then
    // left as it was.
    void* Malloc(unsigned int size, unsigned int& realSize) override;
    // The address must be one Malloc returned and not freed since (any
    // pointer into the block's first unit works). Pointers outside the data
    // area are ignored. Always true.
    bool Free(void* address) override;

    struct StaticMemPoolInternal;

private:
    StaticMemPoolInternal* internal;
};

}  // namespace Base
}  // namespace Public

#endif
