#ifndef __QKBASE_SQLITEMEMORYBLOCKCACHE_H__
#define __QKBASE_SQLITEMEMORYBLOCKCACHE_H__

// Private: small blocks SQLite released, kept for its next allocations of
// the same size class. A parse makes dozens of small allocations a
// statement and releases them all at its end, more than glibc's per-thread
// cache holds, so without this most of them go through glibc's shared bins.
//
// Classes are 16 bytes apart up to 512 bytes (the hooks' header included),
// then 256 bytes apart up to 4 KB (a statement's program and its cursor
// space, made once per statement). Each kept block is a whole block of the
// system allocator, of its class's size, so free() and realloc() still take
// any block of the hooks; it holds the link to the next kept one in its
// first bytes. A class keeps at most 64 KB (about 3 MB in all): a burst's
// blocks beyond that go back to the system.
//
// Not locked: the hooks use it only for SQLite's own calls, which SQLite
// makes under its memory mutex.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace Public {
namespace Base {

class SQLiteMemoryBlockCache {
public:
    static constexpr size_t kSmallStep = 16;
    static constexpr size_t kLargestSmall = 512;
    static constexpr size_t kLargeStep = 256;
    static constexpr size_t kLargestBlock = 4096;
    static constexpr size_t kKeptBytesPerClass = 64 * 1024;
    static constexpr unsigned kSmallClasses = kLargestSmall / kSmallStep;
    static constexpr unsigned kClasses = kSmallClasses + (kLargestBlock - kLargestSmall) / kLargeStep;

    // Constant: a cache with static storage is ready before any constructor runs.
    constexpr SQLiteMemoryBlockCache() = default;
    SQLiteMemoryBlockCache(const SQLiteMemoryBlockCache&) = delete;
    SQLiteMemoryBlockCache& operator=(const SQLiteMemoryBlockCache&) = delete;
    ~SQLiteMemoryBlockCache()
    {
        releaseAll();
    }

    // The class of a block of this many bytes: 1 to kClasses, 0 when it is
    // too large to keep.
    static unsigned classOf(size_t bytes)
    {
        if (bytes <= kLargestSmall) return static_cast<unsigned>((bytes + kSmallStep - 1) / kSmallStep);
        if (bytes <= kLargestBlock) {
            return kSmallClasses + static_cast<unsigned>((bytes - kLargestSmall + kLargeStep - 1) / kLargeStep);
        }
        return 0;
    }

    static size_t bytesOf(unsigned blockClass)
    {
        if (blockClass <= kSmallClasses) return blockClass * kSmallStep;
        return kLargestSmall + (blockClass - kSmallClasses) * kLargeStep;
    }

    // A kept block of the class, or null when it has none.
    void* take(unsigned blockClass)
    {
        Kept& kept = classes[blockClass - 1];
        void* block = kept.first;
        if (block != nullptr) {
            std::memcpy(&kept.first, block, sizeof(void*));
            kept.bytes -= bytesOf(blockClass);
        }
        return block;
    }

    // Keeps a released block of the class; false when the class already
    // keeps its share (the caller frees the block).
    bool keep(void* block, unsigned blockClass)
    {
        Kept& kept = classes[blockClass - 1];
        const size_t bytes = kept.bytes + bytesOf(blockClass);
        if (bytes > kKeptBytesPerClass) return false;
        std::memcpy(block, &kept.first, sizeof(void*));
        kept.first = block;
        kept.bytes = bytes;
        return true;
    }

    // Gives every kept block back to the system.
    void releaseAll()
    {
        for (unsigned blockClass = 1; blockClass <= kClasses; ++blockClass) {
            while (void* block = take(blockClass)) std::free(block);
        }
    }

    size_t keptBytes() const
    {
        size_t bytes = 0;
        for (const Kept& kept : classes) bytes += kept.bytes;
        return bytes;
    }

private:
    struct Kept {
        void* first = nullptr;
        size_t bytes = 0;
    };
    Kept classes[kClasses] = {};
};

}  // namespace Base
}  // namespace Public

#endif
