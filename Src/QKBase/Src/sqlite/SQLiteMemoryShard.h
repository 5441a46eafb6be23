#ifndef __QKBASE_SQLITEMEMORYSHARD_H__
#define __QKBASE_SQLITEMEMORYSHARD_H__

// Private: one shard of the allocator hooks' records, the live blocks whose
// addresses hash to it and their sizes.
//
// SQLite asks a block's size right after allocating it and again before
// releasing it, so lookups outnumber changes two to one. Changes take the
// shard's mutex; lookups take no lock: they read the table and try again when
// a change ran meanwhile. One sequence count is both the writers' lock and
// the lookups' check: a change makes it odd and then even again. The
// table is open addressing with linear probing, so recording a block
// allocates nothing. A table outgrown is kept, never freed, for lookups that
// may still be reading it (the kept tables add up to less than the current
// one).

#include "Base/Defs.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace Public {
namespace Base {

class alignas(64) SQLiteMemoryShard {
public:
    SQLiteMemoryShard() = default;
    SQLiteMemoryShard(const SQLiteMemoryShard&) = delete;
    SQLiteMemoryShard& operator=(const SQLiteMemoryShard&) = delete;

    // Records the block with size (replacing a record of the same address).
    void record(void* block, int size);
    // Removes the block's record; false when it had none.
    bool forget(void* block);
    // The recorded size; false when the block has no record.
    bool find(void* block, int* size) const;
    // Sum of the recorded sizes.
    uint64_t bytes() const { return recordedBytes.load(std::memory_order_relaxed); }

    // The hash that spreads blocks over shards and over a table's slots.
    static uint64_t hashOf(const void* block);

private:
    struct Slot {
        std::atomic<uintptr_t> key{0};  // 0: empty
        std::atomic<int> size{0};
    };
    struct Table {
        explicit Table(size_t capacity, Table* outgrown);
        size_t mask;
        Slot* slots;
        Table* outgrown;  // kept for lookups still reading it
    };

    // Waits for other changes to end; returns the odd count this one holds.
    uint32_t beginChange();
    void endChange(uint32_t held);
    void grow();

    std::atomic<uint32_t> sequence{0};
    std::atomic<Table*> table{nullptr};
    size_t used = 0;  // within changes
    std::atomic<uint64_t> recordedBytes{0};
};

}  // namespace Base
}  // namespace Public

#endif
