#ifndef __QKBASE_SHAREDBUFFERREGISTRY_H__
#define __QKBASE_SHAREDBUFFERREGISTRY_H__

// Private to the library (and its tests): the process-wide accounting of
// SharedBuffer storage blocks, charged to the call site that asked for them.

#include "Base/Defs.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace Public {
namespace Base {

// Guards gMemSize, gMemCount, the per-tag totals and the memory report's
// state. Taken with no other lock of the library held after it, except the
// console-log queue that the memory report feeds.
extern std::mutex gMemMutex;
// Total capacity of all live storage blocks.
extern uint64_t gMemSize;
// Live storage objects, those whose allocation failed included.
extern uint64_t gMemCount;

// Live bytes per call-site tag ("function_line"); an entry exists only while
// its total is above 0. Never destroyed, so buffers released by other static
// objects at process exit still find it.
std::map<std::string, uint64_t>& sharedBufferAllocInfo();

// Called under gMemMutex right after a successful allocation of blockSize
// bytes has been charged. Home of the periodic memory report; sourceFile is
// the buffer's own source file, for the report's log entry.
void sharedBufferAllocatedHook(uint64_t blockSize, const char* sourceFile);

// ---- for tests ----

struct SharedBufferRegistrySnapshot {
    uint64_t size = 0;
    uint64_t count = 0;
    std::map<std::string, uint64_t> perTag;
};

// A consistent copy of the registry, taken under gMemMutex.
BASE_API SharedBufferRegistrySnapshot sharedBufferRegistrySnapshot();

// Replaces the allocator of storage blocks (null restores malloc); returns
// the previous one. Lets tests make allocations fail.
typedef void* (*SharedBufferMalloc)(size_t size);
BASE_API SharedBufferMalloc setSharedBufferMalloc(SharedBufferMalloc allocator);

}  // namespace Base
}  // namespace Public

#endif
