#include "Base/SQLiteMemoryHooks.h"

#include "SQLiteMemoryLiveSet.h"
#include "SQLiteMemoryTotal.h"
#include "SqlSeam.h"

#include <sqlite3.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace Public {
namespace Base {
namespace {

// Each block starts with a header holding the size SQLite asked for; SQLite
// gets the address behind it. 16 bytes keep the system allocator's
// alignment.
const size_t kHeaderBytes = 16;

// Who calls a hook. SQLite calls it under its memory mutex (memory
// statistics are switched on with the hooks), so its changes to the total
// need no locked instruction, which costs more than the rest of a hook;
// calls from elsewhere change the total atomically.
enum class Caller { Engine, Direct };

struct MemoryRecords {
    // The total is the sum of the two (modulo 2^64: a block counted by one
    // may be released through the other).
    std::atomic<uint64_t> engineBytes{0};
    std::atomic<uint64_t> directBytes{0};
    std::atomic<SqlSeam::SystemMalloc> systemMalloc{&std::malloc};
    std::atomic<SqlSeam::SystemRealloc> systemRealloc{&std::realloc};
    bool installed = false;
};

// Constant-initialised, so ready for calls from other libraries' static
// constructors, and never destroyed: SQLite may give blocks back from static
// destructors or atexit handlers that run after this file's would.
template <typename T>
union NeverDestroyed {
    constexpr NeverDestroyed() : value() {}
    ~NeverDestroyed() {}
    T value;
};

NeverDestroyed<MemoryRecords> gRecords;
// The blocks handed out and not taken back, so that an address the hooks do
// not own is never read. All zero: it takes no room in the library's file.
NeverDestroyed<SQLiteMemoryLiveSet> gLiveBlocks;

MemoryRecords& records()
{
    return gRecords.value;
}

SQLiteMemoryLiveSet& liveBlocks()
{
    return gLiveBlocks.value;
}

void* baseOf(void* block)
{
    return static_cast<char*>(block) - kHeaderBytes;
}

void* blockAt(void* base)
{
    return static_cast<char*>(base) + kHeaderBytes;
}

int headerSize(void* block)
{
    int size = 0;
    std::memcpy(&size, baseOf(block), sizeof(size));
    return size;
}

void addBytes(Caller caller, uint64_t bytes)
{
    if (caller == Caller::Engine) {
        std::atomic<uint64_t>& counter = records().engineBytes;
        counter.store(counter.load(std::memory_order_relaxed) + bytes, std::memory_order_relaxed);
    } else {
        records().directBytes.fetch_add(bytes, std::memory_order_relaxed);
    }
}

// Writes the header of a block laid out by the hooks and adds it to the live
// blocks and the total; false when no memory was left to note it.
bool recordBlock(void* block, int size, Caller caller)
{
    std::memcpy(baseOf(block), &size, sizeof(size));
    if (!liveBlocks().insert(block)) return false;
    addBytes(caller, static_cast<uint64_t>(size));
    return true;
}

// A block the system already resized or moved must be recorded: without a
// record it could never be given back correctly.
void recordResized(void* block, int size, Caller caller)
{
    if (!recordBlock(block, size, caller)) std::abort();
}

// Removes a live block's record; false for an address that has none.
bool forgetBlock(void* block, int* size, Caller caller)
{
    if (block == nullptr || !liveBlocks().erase(block)) return false;
    const int recorded = headerSize(block);
    addBytes(caller, -static_cast<uint64_t>(recorded));
    if (size) *size = recorded;
    return true;
}

bool findBlock(void* block, int* size)
{
    const bool known = block != nullptr && liveBlocks().contains(block);
    if (size) *size = known ? headerSize(block) : 0;
    return known;
}

void* allocateBlock(int size, Caller caller)
{
    if (size < 0) return nullptr;
    void* base = records().systemMalloc.load(std::memory_order_relaxed)(static_cast<size_t>(size) + kHeaderBytes);
    if (base == nullptr) return nullptr;
    if (!recordBlock(blockAt(base), size, caller)) {
        std::free(base);
        return nullptr;
    }
    return blockAt(base);
}

void releaseBlock(void* block, Caller caller)
{
    if (block == nullptr) return;
    // A block that is not one of ours has no header to step over.
    std::free(forgetBlock(block, nullptr, caller) ? baseOf(block) : block);
}

// A block from another allocator resized into one of ours: its bytes move
// behind the header.
void* adoptForeign(void* block, int size, Caller caller)
{
    const size_t kept = std::min(malloc_usable_size(block), static_cast<size_t>(size));
    void* base = records().systemRealloc.load(std::memory_order_relaxed)(block, static_cast<size_t>(size) + kHeaderBytes);
    if (base == nullptr) return nullptr;
    std::memmove(blockAt(base), base, kept);
    recordResized(blockAt(base), size, caller);
    return blockAt(base);
}

// The record goes first and the result is recorded after, as for a release.
void* resizeBlock(void* block, int oldSize, int size, Caller caller)
{
    if (size < 0) return nullptr;
    if (!forgetBlock(block, nullptr, caller)) return adoptForeign(block, size, caller);
    void* base =
        records().systemRealloc.load(std::memory_order_relaxed)(baseOf(block), static_cast<size_t>(size) + kHeaderBytes);
    if (base == nullptr) {
        // The old block is still allocated: it keeps its record.
        recordResized(block, oldSize, caller);
        return nullptr;
    }
    recordResized(blockAt(base), size, caller);
    return blockAt(base);
}

void* resizeAny(void* block, int size, Caller caller)
{
    if (size < 0) return nullptr;
    if (block == nullptr) return allocateBlock(size, caller);
    int oldSize = 0;
    // Not one of ours: it becomes one.
    if (!findBlock(block, &oldSize)) return adoptForeign(block, size, caller);
    return resizeBlock(block, oldSize, size, caller);
}

void* hookMalloc(int size)
{
    void* block = allocateBlock(size, Caller::Engine);
    if (block == nullptr) sqlite3_log(SQLITE_NOMEM, "failed to allocate %u bytes of memory", size);
    return block;
}

void* hookRealloc(void* block, int size)
{
    void* resized = resizeAny(block, size, Caller::Engine);
    // A refused resize leaves the old block and its record.
    if (resized == nullptr) {
        int oldSize = 0;
        findBlock(block, &oldSize);
        sqlite3_log(SQLITE_NOMEM, "failed memory resize %u to %u bytes", oldSize, size);
    }
    return resized;
}

void hookFree(void* block)
{
    releaseBlock(block, Caller::Engine);
}

// SQLite asks only for blocks it got from the hooks and still holds: the
// header needs no check.
int hookSize(void* block)
{
    return block == nullptr ? 0 : headerSize(block);
}

int hookRoundup(int size)
{
    return (size + 7) & ~7;
}

int hookInit(void*)
{
    return SQLITE_OK;
}

void hookShutdown(void*) {}

// Runs while the library loads, before any caller can reach SQLite through it.
struct HooksInstaller {
    HooksInstaller()
    {
        static const sqlite3_mem_methods methods = {&hookMalloc,  &hookFree, &hookRealloc,  &hookSize,
                                                    &hookRoundup, &hookInit, &hookShutdown, nullptr};
        // The statistics make SQLite hold its memory mutex around every
        // call of the hooks (and keep sqlite3_memory_used).
        sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 1);
        records().installed = sqlite3_config(SQLITE_CONFIG_MALLOC, &methods) == SQLITE_OK;
    }
} gHooksInstaller;

}  // namespace

uint64_t sqliteMemoryTotal()
{
    return records().engineBytes.load(std::memory_order_relaxed) +
           records().directBytes.load(std::memory_order_relaxed);
}

bool sqliteMemoryHooksInstalled()
{
    return records().installed;
}

namespace SqlSeam {

void setSystemAllocator(SystemMalloc malloc, SystemRealloc realloc)
{
    records().systemMalloc = malloc ? malloc : &std::malloc;
    records().systemRealloc = realloc ? realloc : &std::realloc;
}

uint64_t sqliteMemoryTotal()
{
    return Base::sqliteMemoryTotal();
}

bool sqliteMemoryHooksInstalled()
{
    return Base::sqliteMemoryHooksInstalled();
}

}  // namespace SqlSeam
}  // namespace Base
}  // namespace Public

using namespace Public::Base;

extern "C" {

void addMemSize(void* block, int size, int)
{
    if (block != nullptr) recordBlock(block, size, Caller::Direct);
}

void freeMemPtr(void* block)
{
    forgetBlock(block, nullptr, Caller::Direct);
}

bool getMemPtrRealSize(void* block, int* size, int* realSize)
{
    int recorded = 0;
    const bool known = findBlock(block, &recorded);
    if (size) *size = recorded;
    if (realSize) *realSize = recorded;
    return known;
}

void* mem_malloc(int size, int* outSize)
{
    if (outSize) *outSize = size;
    return allocateBlock(size, Caller::Direct);
}

void mem_free(void* block)
{
    releaseBlock(block, Caller::Direct);
}

void* mem_remalloc(void* block, int oldSize, int size, int* outSize)
{
    if (outSize) *outSize = size;
    return resizeBlock(block, oldSize, size, Caller::Direct);
}

void* _Base_Sqlite_MemMalloc(int size)
{
    return allocateBlock(size, Caller::Direct);
}

void _Base_Sqlite_MemFree(void* block)
{
    releaseBlock(block, Caller::Direct);
}

void* _Base_Sqlite_MemRealloc(void* block, int size)
{
    return resizeAny(block, size, Caller::Direct);
}

int _Base_Sqlite_MallocSize(void* block)
{
    int size = 0;
    findBlock(block, &size);
    return size;
}
}
