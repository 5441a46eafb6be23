#ifndef __QKBASE_MEMPOOL_DYNAMIC_H__
#define __QKBASE_MEMPOOL_DYNAMIC_H__

#include "Base/Defs.h"
#include "Base/IMempoolInterface.h"

#include <string>

namespace Public {
namespace Base {

// A growing set of 256 MiB MemPool_Static pools.
//
// Requests go to the oldest pool that can serve them, a new pool is added
// when none can, and sizes above a pool's largest block (128 MiB) go to the
// process heap without touching the pools. A timer, "MemPoolInternal free",
// logs the pool count once a minute and releases pools that have stood empty
// for more than five minutes. Malloc, Free and getMemInfo may be called from
// any thread; all of them must have returned before the destructor runs.
class BASE_API MemPool_Dynamic : public IMempoolInterface {
public:
    // The name appears in the timer's log line.
    explicit MemPool_Dynamic(const std::string& name);
    // Stops the timer and waits for a running pass, then releases every
    // pool: blocks they handed out become invalid. Heap blocks stay.
    ~MemPool_Dynamic() override;

    MemPool_Dynamic(const MemPool_Dynamic&) = delete;
    MemPool_Dynamic& operator=(const MemPool_Dynamic&) = delete;

    // Null only when the process heap fails. A heap block has realSize equal
    // to size.
    void* Malloc(unsigned int size, unsigned int& realSize) override;
    // Null is ignored; a pool's block goes back to its pool; any other
    // pointer is passed to the process heap's free. Always true.
    bool Free(void* address) override;

    // For exactly the address of a block handed out by a pool: the size
    // asked for and the block's size. Other addresses leave both unchanged.
    // Always true.
    bool getMemInfo(void* address, int& size, int& realSize);

    struct MemPoolInternal;

private:
    MemPoolInternal* internal;
};

}  // namespace Base
}  // namespace Public

#endif
