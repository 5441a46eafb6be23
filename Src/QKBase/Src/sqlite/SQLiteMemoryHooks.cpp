#include "Base/SQLiteMemoryHooks.h"

#include "SQLiteMemoryShard.h"
#include "SQLiteMemoryTotal.h"
#include "SqlSeam.h"

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

namespace Public {
namespace Base {
namespace {

// Blocks are spread over shards by address, so threads allocating at once
// rarely change the same shard; size lookups take no lock.
const size_t kShards = 64;

// Never destroyed: SQLite may give blocks back from other static destructors
// or atexit handlers after this file's statics would be gone.
struct MemoryRecords {
    SQLiteMemoryShard shards[kShards];
    std::atomic<SqlSeam::SystemMalloc> systemMalloc{&std::malloc};
    std::atomic<SqlSeam::SystemRealloc> systemRealloc{&std::realloc};
    bool installed = false;
};

MemoryRecords& records()
{
    static MemoryRecords* const all = new MemoryRecords();
    return *all;
}

SQLiteMemoryShard& shardOf(void* block)
{
    return records().shards[SQLiteMemoryShard::hashOf(block) >> 58];
}

void* hookMalloc(int size)
{
    void* block = _Base_Sqlite_MemMalloc(size);
    if (block == nullptr) sqlite3_log(SQLITE_NOMEM, "failed to allocate %u bytes of memory", size);
    return block;
}

void* hookRealloc(void* block, int size)
{
    const int oldSize = _Base_Sqlite_MallocSize(block);
    void* resized = _Base_Sqlite_MemRealloc(block, size);
    if (resized == nullptr) sqlite3_log(SQLITE_NOMEM, "failed memory resize %u to %u bytes", oldSize, size);
    return resized;
}

int hookSize(void* block)
{
    return _Base_Sqlite_MallocSize(block);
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
        static const sqlite3_mem_methods methods = {&hookMalloc, &_Base_Sqlite_MemFree, &hookRealloc, &hookSize,
                                                    &hookRoundup, &hookInit, &hookShutdown, nullptr};
        records().installed = sqlite3_config(SQLITE_CONFIG_MALLOC, &methods) == SQLITE_OK;
    }
} gHooksInstaller;

}  // namespace

uint64_t sqliteMemoryTotal()
{
    uint64_t total = 0;
    for (const SQLiteMemoryShard& shard : records().shards) total += shard.bytes();
    return total;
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

using Public::Base::records;
using Public::Base::shardOf;

extern "C" {

void addMemSize(void* block, int size, int)
{
    if (block != nullptr) shardOf(block).record(block, size);
}

void freeMemPtr(void* block)
{
    shardOf(block).forget(block);
}

bool getMemPtrRealSize(void* block, int* size, int* realSize)
{
    int recorded = 0;
    const bool known = block != nullptr && shardOf(block).find(block, &recorded);
    if (size) *size = recorded;
    if (realSize) *realSize = recorded;
    return known;
}

void* mem_malloc(int size, int* outSize)
{
    if (outSize) *outSize = size;
    if (size < 0) return nullptr;
    void* block = records().systemMalloc.load()(static_cast<size_t>(size));
    addMemSize(block, size, size);
    return block;
}

void mem_free(void* block)
{
    freeMemPtr(block);
    std::free(block);
}

void* mem_remalloc(void* block, int oldSize, int size, int* outSize)
{
    if (outSize) *outSize = size;
    if (size < 0) return nullptr;
    freeMemPtr(block);
    void* resized = records().systemRealloc.load()(block, static_cast<size_t>(size));
    if (resized == nullptr) {
        // The old block is still allocated: it keeps its record.
        addMemSize(block, oldSize, oldSize);
        return nullptr;
    }
    addMemSize(resized, size, size);
    return resized;
}

void* _Base_Sqlite_MemMalloc(int size)
{
    return mem_malloc(size, nullptr);
}

void _Base_Sqlite_MemFree(void* block)
{
    if (block != nullptr) mem_free(block);
}

void* _Base_Sqlite_MemRealloc(void* block, int size)
{
    if (size < 0) return nullptr;
    if (block == nullptr) return mem_malloc(size, nullptr);
    int oldSize = 0;
    if (!getMemPtrRealSize(block, &oldSize, nullptr)) {
        // Not one of ours: resize it without a record to drop.
        void* resized = records().systemRealloc.load()(block, static_cast<size_t>(size));
        addMemSize(resized, size, size);
        return resized;
    }
    return mem_remalloc(block, oldSize, size, nullptr);
}

int _Base_Sqlite_MallocSize(void* block)
{
    int size = 0;
    getMemPtrRealSize(block, &size, nullptr);
    return size;
}
}
