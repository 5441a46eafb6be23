#ifndef __QKBASE_SHAREDBUFFERREGISTRY_H__
#define __QKBASE_SHAREDBUFFERREGISTRY_H__

// Private to the library (and its tests): the process-wide accounting of
// SharedBuffer storage blocks, charged to the call site that asked for them.

#include "Base/Defs.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace Public {
namespace Base {

// Guards the list of call sites and the memory report's state; the totals
// themselves are atomics, so an allocation takes no lock once its site is
// known. Taken with no other lock of the library held after it, except the
// console-log queue that the memory report feeds.
extern std::mutex gMemMutex;
// Total capacity of all live storage blocks.
extern std::atomic<uint64_t> gMemSize;
// Live storage blocks.
extern std::atomic<uint64_t> gMemCount;

// Live bytes of one call-site tag ("function_line"). Sites are made once and
// never destroyed, so buffers released by other static objects at process
// exit still find theirs.
struct SharedBufferSite {
    std::string flag;
    std::string name;
    int line = 0;
    std::atomic<uint64_t> bytes{0};
};

// Calls visit(site) for every site ever used; gMemMutex must be held.
void forEachSharedBufferSite(const std::function<void(const SharedBufferSite&)>& visit);

// Called right after a successful allocation of blockSize bytes has been
// charged (no lock held). Home of the periodic memory report; sourceFile is
// the buffer's own source file, for the report's log entry.
void sharedBufferAllocatedHook(uint64_t blockSize, const char* sourceFile);

// ---- for tests ----

struct SharedBufferRegistrySnapshot {
    uint64_t size = 0;
    uint64_t count = 0;
    std::map<std::string, uint64_t> perTag;
};

// A copy of the registry (sites whose total is above 0), taken under
// gMemMutex; consistent when no other thread allocates meanwhile.
BASE_API SharedBufferRegistrySnapshot sharedBufferRegistrySnapshot();

// Replaces the allocator of storage blocks (null restores malloc); returns
// the previous one. Lets tests make allocations fail.
typedef void* (*SharedBufferMalloc)(size_t size);
BASE_API SharedBufferMalloc setSharedBufferMalloc(SharedBufferMalloc allocator);

}  // namespace Base
}  // namespace Public

#endif
