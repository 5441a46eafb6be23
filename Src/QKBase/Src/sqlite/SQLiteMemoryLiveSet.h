#ifndef __QKBASE_SQLITEMEMORYLIVESET_H__
#define __QKBASE_SQLITEMEMORYLIVESET_H__

// Private: the addresses of the blocks the allocator hooks handed out and
// have not taken back. It tells whether an address is one of those without
// reading the memory at that address, so a size asked for a foreign or an
// already released address reads nothing the hooks do not own.
//
// One byte per 16 bytes of address space (the system allocator's
// alignment), in three levels like a page table: a fixed top table, middle
// tables of 32 GB and leaves of 2 MB (128 KB each, whose pages the system
// provides only once touched), made on first use and kept while the process
// lives. A byte of its own per address is set and cleared with a plain store:
// no locked instruction and no lock, where bits sharing a word would need an
// atomic read-modify-write. Addresses that are not 16-byte aligned or lie
// above the 48-bit user space, and any address whose tables could not be
// allocated, go into a small set under a mutex.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <unordered_set>

namespace Public {
namespace Base {

class SQLiteMemoryLiveSet {
public:
    // Constant: a set with static storage is ready before any constructor runs.
    constexpr SQLiteMemoryLiveSet() = default;
    SQLiteMemoryLiveSet(const SQLiteMemoryLiveSet&) = delete;
    SQLiteMemoryLiveSet& operator=(const SQLiteMemoryLiveSet&) = delete;
    ~SQLiteMemoryLiveSet()
    {
        for (std::atomic<Middle*>& top : tops) {
            Middle* middle = top.load(std::memory_order_relaxed);
            if (middle == nullptr) continue;
            for (std::atomic<Leaf*>& leaf : middle->leaves) std::free(leaf.load(std::memory_order_relaxed));
            std::free(middle);
        }
        delete overflow;
    }

    // Adds an address; false only when no memory was left to note it.
    bool insert(const void* block)
    {
        const uintptr_t address = reinterpret_cast<uintptr_t>(block);
        if (address < kAddressLimit && (address & kGrainMask) == 0) {
            if (std::atomic<uint8_t>* mark = markOf(address, true)) {
                // Release: a reader that finds the mark sees what was written
                // into the block before.
                mark->store(1, std::memory_order_release);
                return true;
            }
        }
        std::lock_guard<std::mutex> guard(overflowMutex);
        try {
            if (overflow == nullptr) overflow = new std::unordered_set<uintptr_t>();
            overflow->insert(address);
        } catch (const std::bad_alloc&) {
            return false;
        }
        overflowUsed.store(true, std::memory_order_release);
        return true;
    }

    // Removes an address; false when it was not there. An address is
    // inserted and erased by whoever owns the block at the time, never by two
    // threads at once.
    bool erase(const void* block)
    {
        const uintptr_t address = reinterpret_cast<uintptr_t>(block);
        if (address < kAddressLimit && (address & kGrainMask) == 0) {
            if (std::atomic<uint8_t>* mark = markOf(address, false)) {
                if (mark->load(std::memory_order_relaxed) != 0) {
                    mark->store(0, std::memory_order_relaxed);
                    return true;
                }
            }
        }
        if (!overflowUsed.load(std::memory_order_acquire)) return false;
        std::lock_guard<std::mutex> guard(overflowMutex);
        return overflow->erase(address) != 0;
    }

    bool contains(const void* block) const
    {
        const uintptr_t address = reinterpret_cast<uintptr_t>(block);
        if (address < kAddressLimit && (address & kGrainMask) == 0) {
            if (const std::atomic<uint8_t>* mark = markOf(address, false)) {
                if (mark->load(std::memory_order_acquire) != 0) return true;
            }
        }
        if (!overflowUsed.load(std::memory_order_acquire)) return false;
        std::lock_guard<std::mutex> guard(overflowMutex);
        return overflow->count(address) != 0;
    }

private:
    static constexpr unsigned kGrainBits = 4;
    static constexpr uintptr_t kGrainMask = (uintptr_t(1) << kGrainBits) - 1;
    static constexpr unsigned kLeafBits = 17;    // addresses of a leaf: 2 MB
    static constexpr unsigned kMiddleBits = 14;  // leaves of a middle table
    static constexpr unsigned kAddressBits = 48;
    static constexpr unsigned kTopBits = kAddressBits - kGrainBits - kLeafBits - kMiddleBits;
    static constexpr uintptr_t kAddressLimit = uintptr_t(1) << kAddressBits;

    struct Leaf {
        std::atomic<uint8_t> marks[size_t(1) << kLeafBits];
    };
    struct Middle {
        std::atomic<Leaf*> leaves[size_t(1) << kMiddleBits];
    };

    // The table slot's table, made (zeroed) when missing and make is true;
    // null when missing and not made.
    template <typename Table>
    static Table* tableIn(std::atomic<Table*>& slot, bool make)
    {
        Table* table = slot.load(std::memory_order_acquire);
        if (table != nullptr || !make) return table;
        // Zeroed bytes are zero atomics; calloc, since operator new could
        // throw through SQLite's C frames.
        Table* made = static_cast<Table*>(std::calloc(1, sizeof(Table)));
        if (made == nullptr) return nullptr;
        if (slot.compare_exchange_strong(table, made, std::memory_order_acq_rel, std::memory_order_acquire)) {
            return made;
        }
        std::free(made);  // another thread made it first
        return table;
    }

    std::atomic<uint8_t>* markOf(uintptr_t address, bool make) const
    {
        const uintptr_t grain = address >> kGrainBits;
        Middle* middle = tableIn(tops[grain >> (kLeafBits + kMiddleBits)], make);
        if (middle == nullptr) return nullptr;
        Leaf* leaf = tableIn(middle->leaves[(grain >> kLeafBits) & ((uintptr_t(1) << kMiddleBits) - 1)], make);
        if (leaf == nullptr) return nullptr;
        return &leaf->marks[grain & ((uintptr_t(1) << kLeafBits) - 1)];
    }

    // Mutable: lookups read through the same slots that inserts fill.
    mutable std::atomic<Middle*> tops[size_t(1) << kTopBits] = {};
    mutable std::mutex overflowMutex;
    std::unordered_set<uintptr_t>* overflow = nullptr;  // made on first use
    std::atomic<bool> overflowUsed{false};
};

}  // namespace Base
}  // namespace Public

#endif
