#include "Base/MemPool_Dynamic.h"
#include "Base/MemPool_Static.h"
#include "Base/PrintLog.h"
#include "Base/Time.h"
#include "Base/Timer.h"

#include "MemPoolSeam.h"
#include "ReplaceableClock.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace Public {
namespace Base {

namespace {

const uint32_t kPoolSize = 0x10000000;
// The largest block a pool of kPoolSize bytes can make (its top level).
// Anything larger could never be served by a pool, so it goes to the heap
// before a pool is tried or added.
const uint32_t kLargestBlock = 0x8000000;
// A pool with nothing handed out for longer than this is released.
const uint64_t kIdleMs = 299999;
const uint32_t kFreeTimerPeriodMs = 60000;

ReplaceableClock gClock;

uint64_t now()
{
    return gClock.now();
}

}  // namespace

struct MemPool_Dynamic::MemPoolInternal {
    struct MemPoolUsedInfo {
        explicit MemPoolUsedInfo(uint64_t lastUse) : pool(kPoolSize), lastUse(lastUse) {}

        MemPool_Static pool;
        uint64_t lastUse;
        uint32_t freeSize = kPoolSize;
        uint32_t usedCount = 0;
    };

    struct MemAddrInfo {
        std::shared_ptr<MemPoolUsedInfo> pool;
        uint32_t size;
        uint32_t realSize;
    };

    static MemPoolInternal* of(const MemPool_Dynamic& owner) { return owner.internal; }

    // Called with the lock held.
    void* allocFrom(const std::shared_ptr<MemPoolUsedInfo>& entry, unsigned int size, unsigned int& realSize)
    {
        unsigned int blockSize = 0;
        void* block = entry->pool.Malloc(size, blockSize);
        if (block == nullptr) return nullptr;

        entry->freeSize -= blockSize;
        entry->lastUse = now();
        ++entry->usedCount;
        blocks[block] = std::shared_ptr<MemAddrInfo>(new MemAddrInfo{entry, size, blockSize});
        realSize = blockSize;
        return block;
    }

    void* malloc(unsigned int size, unsigned int& realSize)
    {
        std::lock_guard<std::mutex> guard(mutex);
        for (const std::shared_ptr<MemPoolUsedInfo>& entry : pools) {
            if (entry->freeSize < size) continue;
            void* block = allocFrom(entry, size, realSize);
            if (block != nullptr) return block;
        }

        std::shared_ptr<MemPoolUsedInfo> entry = std::make_shared<MemPoolUsedInfo>(now());
        pools.push_back(entry);
        // Fails only when the new pool's buffer could not be allocated; the
        // empty entry then waits for the idle rule like any other.
        return allocFrom(entry, size, realSize);
    }

    // False when no pool handed the address out.
    bool free(void* address)
    {
        std::lock_guard<std::mutex> guard(mutex);
        auto found = blocks.find(address);
        if (found == blocks.end()) return false;
        MemPoolUsedInfo& entry = *found->second->pool;
        entry.freeSize += found->second->realSize;
        entry.pool.Free(address);
        --entry.usedCount;
        entry.lastUse = now();
        blocks.erase(found);
        return true;
    }

    void freeTimerProc(unsigned long)
    {
        size_t poolTotal = 0;
        {
            std::lock_guard<std::mutex> guard(mutex);
            poolTotal = pools.size();
        }

        std::vector<Value> values;
        values.push_back(Value(static_cast<const void*>(this)));
        values.push_back(Value(name));
        values.push_back(Value(static_cast<unsigned long long>(poolTotal) * 256));
        values.push_back(Value(static_cast<int>(poolTotal)));
        printer(LOG_Level_INFO, __FILE__, "freeTimerProc", 165,
                "Base DynamicMemPool:%x %s totalmemsize:%lluM totalpoolsize:%d", values);

        // Destroyed after the lock is released: freeing a 272 MiB buffer
        // should not hold up Malloc and Free.
        std::list<std::shared_ptr<MemPoolUsedInfo>> released;
        {
            std::lock_guard<std::mutex> guard(mutex);
            const uint64_t current = now();
            for (auto it = pools.begin(); it != pools.end();) {
                auto next = std::next(it);
                const MemPoolUsedInfo& entry = **it;
                if (entry.usedCount == 0 && entry.lastUse < current && current - entry.lastUse > kIdleMs)
                    released.splice(released.end(), pools, it);
                it = next;
            }
        }
    }

    std::list<std::shared_ptr<MemPoolUsedInfo>> pools;  // oldest first
    std::map<void*, std::shared_ptr<MemAddrInfo>> blocks;
    std::mutex mutex;
    std::shared_ptr<Timer> timer;
    std::string name;
};

MemPool_Dynamic::MemPool_Dynamic(const std::string& name) : internal(new (std::nothrow) MemPoolInternal)
{
    if (internal == nullptr) return;
    internal->name = name;
    internal->timer = std::make_shared<Timer>("MemPoolInternal free");
    internal->timer->start(Timer::Proc(&MemPoolInternal::freeTimerProc, internal), 0, kFreeTimerPeriodMs, 0);
}

MemPool_Dynamic::~MemPool_Dynamic()
{
    if (internal == nullptr) return;
    internal->timer->stopAndWait();
    internal->timer.reset();
    delete internal;
}

void* MemPool_Dynamic::Malloc(unsigned int size, unsigned int& realSize)
{
    // Without its state the pool is a plain front to the process heap.
    if (internal != nullptr && size <= kLargestBlock) {
        void* block = internal->malloc(size, realSize);
        if (block != nullptr) return block;
    }
    realSize = size;
    return ::malloc(size);
}

bool MemPool_Dynamic::Free(void* address)
{
    if (address == nullptr) return true;
    if (internal == nullptr || !internal->free(address)) ::free(address);
    return true;
}

bool MemPool_Dynamic::getMemInfo(void* address, int& size, int& realSize)
{
    if (internal == nullptr) return true;
    std::lock_guard<std::mutex> guard(internal->mutex);
    auto found = internal->blocks.find(address);
    if (found != internal->blocks.end()) {
        size = static_cast<int>(found->second->size);
        realSize = static_cast<int>(found->second->realSize);
    }
    return true;
}

namespace MemPoolSeam {

void setClock(Clock clock) { gClock.set(clock); }

void runFreeTimer(MemPool_Dynamic& pool)
{
    MemPool_Dynamic::MemPoolInternal* state = MemPool_Dynamic::MemPoolInternal::of(pool);
    if (state != nullptr) state->freeTimerProc(0);
}

size_t poolCount(const MemPool_Dynamic& pool)
{
    MemPool_Dynamic::MemPoolInternal* state = MemPool_Dynamic::MemPoolInternal::of(pool);
    if (state == nullptr) return 0;
    std::lock_guard<std::mutex> guard(state->mutex);
    return state->pools.size();
}

}  // namespace MemPoolSeam

}  // namespace Base
}  // namespace Public
