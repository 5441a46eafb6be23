#include "Base/SQLiteMemoryHooks.h"

#include "SQLiteMemoryBlockCache.h"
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

// Each block starts with a header holding the size SQLite asked for and the
// block's size class (0: a block of its own size); SQLite gets the address
// behind it. 16 bytes keep the system allocator's alignment.
const size_t kHeaderBytes = 16;

// Whether SQLite's own calls use the kept blocks: checked on their first
// calls. Under the address checker every block stays a block of its own
// size, so that it still sees a read past the end of one.
enum CacheState { CacheChecking, CacheOn, CacheOff };
#if defined(__SANITIZE_ADDRESS__)
#define QK_SQLITE_BLOCK_CACHE 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QK_SQLITE_BLOCK_CACHE 0
#endif
#endif
#ifndef QK_SQLITE_BLOCK_CACHE
#define QK_SQLITE_BLOCK_CACHE 1
#endif
// SQLite's calls that must find its memory mutex held before the kept blocks
// are used.
const int kMutexChecks = 64;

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
    std::atomic<int> cacheState{QK_SQLITE_BLOCK_CACHE ? CacheChecking : CacheOff};
    std::atomic<int> mutexChecks{0};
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
// Blocks SQLite released, for its next allocations.
NeverDestroyed<SQLiteMemoryBlockCache> gKeptBlocks;

MemoryRecords& records()
{
    return gRecords.value;
}

SQLiteMemoryLiveSet& liveBlocks()
{
    return gLiveBlocks.value;
}

SQLiteMemoryBlockCache& keptBlocks()
{
    return gKeptBlocks.value;
}

// The kept blocks serve one thread at a time: handed from thread to thread
// they moved between cores (4 threads inserting at once ran at 0.68 of
// SQLite's own allocator's speed). Other threads' blocks are of their own
// size and go to the system, as without the cache. Each thread counts its
// own calls as another's; every kHandOverCalls of them it looks whether the
// owner called meanwhile, and if not, the kept blocks go back to the system
// and its thread takes the cache over. The owner's count has a cache line of
// its own, which other threads read seldom, so the owner's calls write
// nothing another core reads at each call. Under SQLite's memory mutex, as
// the kept blocks themselves.
const unsigned kHandOverCalls = 4096;
// The owner's thread pointer (one instruction to read, unlike pthread_self).
const void* gKeptOwner = nullptr;
struct alignas(64) OwnerCalls {
    uint64_t count = 0;
};
OwnerCalls gOwnerCalls;

struct ForeignCalls {
    unsigned count = 0;
    uint64_t ownerCallsSeen = 0;
};
thread_local ForeignCalls tForeignCalls;

__attribute__((noinline)) SQLiteMemoryBlockCache* foreignKeptBlocks(const void* self)
{
    ForeignCalls& mine = tForeignCalls;
    if (gKeptOwner != nullptr && ++mine.count < kHandOverCalls) return nullptr;
    mine.count = 0;
    if (gKeptOwner != nullptr && gOwnerCalls.count != mine.ownerCallsSeen) {
        mine.ownerCallsSeen = gOwnerCalls.count;
        return nullptr;
    }
    keptBlocks().releaseAll();
    gKeptOwner = self;
    return &keptBlocks();
}

inline SQLiteMemoryBlockCache* ownKeptBlocks()
{
    const void* self = __builtin_thread_pointer();
    if (gKeptOwner == self) {
        ++gOwnerCalls.count;
        return &keptBlocks();
    }
    return foreignKeptBlocks(self);
}

bool keepReleased(void* base, unsigned blockClass)
{
    SQLiteMemoryBlockCache* kept = ownKeptBlocks();
    return kept != nullptr && kept->keep(base, blockClass);
}

// The kept blocks are not locked: they rely on SQLite calling the hooks
// under its memory mutex, which it does while memory statistics are on (the
// installer switches them on, but a program could switch them off before
// SQLite starts). The first calls after SQLite starts check that the mutex
// is held, by failing to take it; a mutex found free switches the cache off
// until SQLite stops. Kept out of line: the callers' common path stays
// small enough to inline.
__attribute__((noinline)) void checkEngineMutex()
{
    MemoryRecords& all = records();
    sqlite3_mutex* mutex = sqlite3_mutex_alloc(SQLITE_MUTEX_STATIC_MEM);
    int checking = CacheChecking;
    if (mutex == nullptr || sqlite3_mutex_try(mutex) == SQLITE_OK) {
        if (mutex != nullptr) sqlite3_mutex_leave(mutex);
        all.cacheState.compare_exchange_strong(checking, CacheOff, std::memory_order_relaxed);
    } else if (all.mutexChecks.fetch_add(1, std::memory_order_relaxed) + 1 >= kMutexChecks) {
        all.cacheState.compare_exchange_strong(checking, CacheOn, std::memory_order_relaxed);
    }
}

bool cacheOn()
{
    return records().cacheState.load(std::memory_order_relaxed) == CacheOn;
}

// The size class a block of this size gets: 0 (its own size) for calls from
// elsewhere, for large blocks, and until the cache is on.
template <Caller caller>
unsigned classFor(int size)
{
    if (caller != Caller::Engine) return 0;
    const int state = records().cacheState.load(std::memory_order_relaxed);
    if (state != CacheOn) {
        if (state == CacheChecking) checkEngineMutex();
        return 0;
    }
    // Other threads' blocks are of their own size, as without the cache.
    if (ownKeptBlocks() == nullptr) return 0;
    return SQLiteMemoryBlockCache::classOf(static_cast<size_t>(size) + kHeaderBytes);
}

size_t systemBytes(int size, unsigned blockClass)
{
    return blockClass != 0 ? SQLiteMemoryBlockCache::bytesOf(blockClass) : static_cast<size_t>(size) + kHeaderBytes;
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

unsigned headerClass(void* block)
{
    unsigned blockClass = 0;
    std::memcpy(&blockClass, static_cast<char*>(baseOf(block)) + sizeof(int), sizeof(blockClass));
    return blockClass;
}

template <Caller caller>
void addBytes(uint64_t bytes)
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
template <Caller caller>
bool recordBlock(void* block, int size, unsigned blockClass)
{
    std::memcpy(baseOf(block), &size, sizeof(size));
    std::memcpy(static_cast<char*>(baseOf(block)) + sizeof(size), &blockClass, sizeof(blockClass));
    if (!liveBlocks().insert(block)) return false;
    addBytes<caller>(static_cast<uint64_t>(size));
    return true;
}

// A block the system already resized or moved must be recorded: without a
// record it could never be given back correctly.
template <Caller caller>
void recordResized(void* block, int size, unsigned blockClass)
{
    if (!recordBlock<caller>(block, size, blockClass)) std::abort();
}

// Removes a live block's record; false for an address that has none.
template <Caller caller>
bool forgetBlock(void* block, int* size)
{
    if (block == nullptr || !liveBlocks().erase(block)) return false;
    const int recorded = headerSize(block);
    addBytes<caller>(-static_cast<uint64_t>(recorded));
    if (size) *size = recorded;
    return true;
}

bool findBlock(void* block, int* size)
{
    const bool known = block != nullptr && liveBlocks().contains(block);
    if (size) *size = known ? headerSize(block) : 0;
    return known;
}

template <Caller caller>
void* allocateBlock(int size)
{
    if (size < 0) return nullptr;
    const unsigned blockClass = classFor<caller>(size);
    // A class is given only to the cache's owner, under SQLite's memory mutex.
    void* base = blockClass != 0 ? keptBlocks().take(blockClass) : nullptr;
    if (base == nullptr) base = records().systemMalloc.load(std::memory_order_relaxed)(systemBytes(size, blockClass));
    if (base == nullptr) return nullptr;
    if (!recordBlock<caller>(blockAt(base), size, blockClass)) {
        std::free(base);
        return nullptr;
    }
    return blockAt(base);
}

template <Caller caller>
void releaseBlock(void* block)
{
    if (block == nullptr) return;
    // A block that is not one of ours has no header to step over.
    if (!forgetBlock<caller>(block, nullptr)) {
        std::free(block);
        return;
    }
    // Every block is the system's, so calls from elsewhere free any of them.
    const unsigned blockClass = headerClass(block);
    if (blockClass != 0 && caller == Caller::Engine && cacheOn() && keepReleased(baseOf(block), blockClass)) return;
    std::free(baseOf(block));
}

// A block from another allocator resized into one of ours: its bytes move
// behind the header.
template <Caller caller>
void* adoptForeign(void* block, int size)
{
    const size_t kept = std::min(malloc_usable_size(block), static_cast<size_t>(size));
    void* base = records().systemRealloc.load(std::memory_order_relaxed)(block, static_cast<size_t>(size) + kHeaderBytes);
    if (base == nullptr) return nullptr;
    std::memmove(blockAt(base), base, kept);
    recordResized<caller>(blockAt(base), size, 0);
    return blockAt(base);
}

// The record goes first and the result is recorded after, as for a release.
template <Caller caller>
void* resizeBlock(void* block, int oldSize, int size)
{
    if (size < 0) return nullptr;
    if (!forgetBlock<caller>(block, nullptr)) return adoptForeign<caller>(block, size);
    const unsigned oldClass = headerClass(block);
    const unsigned blockClass = classFor<caller>(size);
    // Still fits its class: stays where it is.
    if (blockClass != 0 && blockClass == oldClass) {
        recordResized<caller>(block, size, blockClass);
        return block;
    }
    void* base = nullptr;
    if (blockClass != 0 && oldClass != 0) {
        // Between two kept classes: moved by hand, so that both classes'
        // blocks come back to the cache.
        base = keptBlocks().take(blockClass);
        if (base == nullptr) base = records().systemMalloc.load(std::memory_order_relaxed)(systemBytes(size, blockClass));
        if (base != nullptr) {
            std::memcpy(blockAt(base), block, static_cast<size_t>(std::min(headerSize(block), size)));
            if (!keptBlocks().keep(baseOf(block), oldClass)) std::free(baseOf(block));
        }
    } else {
        base = records().systemRealloc.load(std::memory_order_relaxed)(baseOf(block), systemBytes(size, blockClass));
    }
    if (base == nullptr) {
        // The old block is still allocated: it keeps its record.
        recordResized<caller>(block, oldSize, oldClass);
        return nullptr;
    }
    recordResized<caller>(blockAt(base), size, blockClass);
    return blockAt(base);
}

template <Caller caller>
void* resizeAny(void* block, int size)
{
    if (size < 0) return nullptr;
    if (block == nullptr) return allocateBlock<caller>(size);
    int oldSize = 0;
    // Not one of ours: it becomes one.
    if (!findBlock(block, &oldSize)) return adoptForeign<caller>(block, size);
    return resizeBlock<caller>(block, oldSize, size);
}

void* hookMalloc(int size)
{
    void* block = allocateBlock<Caller::Engine>(size);
    if (block == nullptr) sqlite3_log(SQLITE_NOMEM, "failed to allocate %u bytes of memory", size);
    return block;
}

void* hookRealloc(void* block, int size)
{
    void* resized = resizeAny<Caller::Engine>(block, size);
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
    releaseBlock<Caller::Engine>(block);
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

// SQLite has stopped and nothing calls the hooks until it starts again,
// maybe with memory statistics off: the kept blocks go back to the system
// and the next start is checked again.
void hookShutdown(void*)
{
    keptBlocks().releaseAll();
    gKeptOwner = nullptr;
    records().mutexChecks.store(0, std::memory_order_relaxed);
    records().cacheState.store(QK_SQLITE_BLOCK_CACHE ? CacheChecking : CacheOff, std::memory_order_relaxed);
}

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

size_t sqliteMemoryKeptBytes()
{
    // Under SQLite's memory mutex, as the hooks change it.
    sqlite3_mutex* mutex = sqlite3_mutex_alloc(SQLITE_MUTEX_STATIC_MEM);
    sqlite3_mutex_enter(mutex);
    const size_t bytes = keptBlocks().keptBytes();
    sqlite3_mutex_leave(mutex);
    return bytes;
}

}  // namespace SqlSeam
}  // namespace Base
}  // namespace Public

using namespace Public::Base;

extern "C" {

void addMemSize(void* block, int size, int)
{
    if (block != nullptr) recordBlock<Caller::Direct>(block, size, 0);
}

void freeMemPtr(void* block)
{
    forgetBlock<Caller::Direct>(block, nullptr);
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
    return allocateBlock<Caller::Direct>(size);
}

void mem_free(void* block)
{
    releaseBlock<Caller::Direct>(block);
}

void* mem_remalloc(void* block, int oldSize, int size, int* outSize)
{
    if (outSize) *outSize = size;
    return resizeBlock<Caller::Direct>(block, oldSize, size);
}

void* _Base_Sqlite_MemMalloc(int size)
{
    return allocateBlock<Caller::Direct>(size);
}

void _Base_Sqlite_MemFree(void* block)
{
    releaseBlock<Caller::Direct>(block);
}

void* _Base_Sqlite_MemRealloc(void* block, int size)
{
    return resizeAny<Caller::Direct>(block, size);
}

int _Base_Sqlite_MallocSize(void* block)
{
    int size = 0;
    findBlock(block, &size);
    return size;
}
}
