#include "Base/MemPool_Static.h"

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>

namespace Public {
namespace Base {

namespace {

const uint32_t kUnitShift = 8;  // a unit is 256 bytes

uint32_t floorLog2(uint64_t v) { return 63 - static_cast<uint32_t>(__builtin_clzll(v)); }

// Smallest L with 2^L >= v, for v >= 2.
uint32_t ceilLog2(uint64_t v) { return 64 - static_cast<uint32_t>(__builtin_clzll(v - 1)); }

}  // namespace

struct MemPool_Static::StaticMemPoolInternal {
    // One per unit. Only the node of a block's first unit means anything
    // while the block exists; order is log2 of the block's byte size.
    struct _ChunkNode {
        uint32_t unitIndex;
        uint32_t order;
        _ChunkNode* next;
    };

    explicit StaticMemPoolInternal(uint32_t poolSize) { layOut(poolSize); }
    ~StaticMemPoolInternal() { ::free(buffer); }

    void layOut(uint32_t poolSize)
    {
        // Computed in 64 bits: near 4 GiB the 32-bit sum would wrap to a
        // small buffer that the layout below then overruns.
        const uint64_t size = poolSize;
        const uint64_t wanted = size + 16 * (size >> kUnitShift) + 16;
        if (wanted > UINT32_MAX) return;

        uint64_t n = size >> kUnitShift;
        while (n > 0) {
            const uint64_t levels = floorLog2(n) + 1;
            const uint64_t needed = 8 * levels + 16 * n + (n << kUnitShift);
            if (needed <= wanted) break;
            const uint64_t excess = (needed - wanted) >> kUnitShift;
            n = excess >= n ? 0 : n - (excess == 0 ? 1 : excess);
        }
        if (n == 0) return;

        buffer = ::malloc(static_cast<size_t>(wanted));
        if (buffer == nullptr) return;
        bufferSize = static_cast<uint32_t>(wanted);
        units = static_cast<uint32_t>(n);
        topLevel = floorLog2(n);

        char* at = static_cast<char*>(buffer);
        heads = reinterpret_cast<_ChunkNode**>(at);
        for (uint32_t level = 0; level <= topLevel; ++level) new (at + 8 * level) _ChunkNode*(nullptr);
        at += 8 * (topLevel + 1);
        nodes = reinterpret_cast<_ChunkNode*>(at);
        for (uint32_t i = 0; i < units; ++i) new (nodes + i) _ChunkNode{i, 0, nullptr};
        data = at + 16 * static_cast<uint64_t>(units);

        // The binary decomposition of the unit count, largest block first.
        uint32_t placed = 0;
        while (placed < units) {
            const uint32_t level = floorLog2(units - placed);
            _ChunkNode* node = &nodes[placed];
            node->order = kUnitShift + level;
            heads[level] = node;
            placed += 1u << level;
        }
    }

    // Frees the block of 2^level units at unit: it joins the free block that
    // starts right after it when that block heads its list, and so on up.
    void place(uint32_t unit, uint32_t level)
    {
        for (;;) {
            _ChunkNode* head = heads[level];
            if (level < topLevel && head != nullptr && head->unitIndex == unit + (1u << level)) {
                heads[level] = head->next;
                ++level;
                continue;
            }
            _ChunkNode* node = &nodes[unit];
            node->order = kUnitShift + level;
            node->next = head;
            heads[level] = node;
            return;
        }
    }

    void unlink(_ChunkNode* node, uint32_t level)
    {
        for (_ChunkNode** link = &heads[level]; *link != nullptr; link = &(*link)->next) {
            if (*link == node) {
                *link = node->next;
                node->next = nullptr;
                return;
            }
        }
    }

    void* malloc(unsigned int size, unsigned int& realSize)
    {
        const uint64_t wanted = size < (1u << kUnitShift) ? (1u << kUnitShift) : size;
        const uint32_t level = ceilLog2(wanted) - kUnitShift;

        std::lock_guard<std::mutex> guard(lock);
        if (units == 0 || level > topLevel) return nullptr;

        _ChunkNode* block = heads[level];
        if (block != nullptr) {
            heads[level] = block->next;
            block->next = nullptr;
        } else {
            uint32_t from = level + 1;
            while (from <= topLevel && heads[from] == nullptr) ++from;
            if (from > topLevel) return nullptr;
            block = heads[from];
            // The block stays at the head of its list while its halves are
            // placed, so a right half that joins back up to that level goes
            // in front of it rather than joining whatever follows it.
            for (uint32_t j = from; j > level; --j) place(block->unitIndex + (1u << (j - 1)), j - 1);
            unlink(block, from);
        }
        block->order = kUnitShift + level;
        realSize = (1u << kUnitShift) << level;
        return data + (static_cast<uint64_t>(block->unitIndex) << kUnitShift);
    }

    void free(void* address)
    {
        char* at = static_cast<char*>(address);
        std::lock_guard<std::mutex> guard(lock);
        if (units == 0 || at < data || at >= data + (static_cast<uint64_t>(units) << kUnitShift)) return;

        const uint32_t unit = static_cast<uint32_t>(static_cast<uint64_t>(at - data) >> kUnitShift);
        const uint32_t order = nodes[unit].order;
        // A unit that starts no block has no level; keep the lists intact.
        if (order < kUnitShift || order - kUnitShift > topLevel) return;
        place(unit, order - kUnitShift);
    }

    void* buffer = nullptr;
    char* data = nullptr;
    uint32_t bufferSize = 0;
    uint32_t units = 0;
    uint32_t topLevel = 0;
    uint32_t unitShift = kUnitShift;
    std::mutex lock;
    _ChunkNode** heads = nullptr;
    _ChunkNode* nodes = nullptr;
};

MemPool_Static::MemPool_Static(unsigned int poolSize) : internal(new StaticMemPoolInternal(poolSize)) {}

MemPool_Static::~MemPool_Static() { delete internal; }

void* MemPool_Static::Malloc(unsigned int size, unsigned int& realSize) { return internal->malloc(size, realSize); }

bool MemPool_Static::Free(void* address)
{
    internal->free(address);
    return true;
}

}  // namespace Base
}  // namespace Public
