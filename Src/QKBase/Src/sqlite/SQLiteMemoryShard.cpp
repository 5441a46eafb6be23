/*
 * Maps block addresses to sizes in a probing hash table guarded by one sequence count. record and
 * forget bracket their work with beginChange and endChange, so writers shut one another out while
 * the count is odd; grow runs inside such a bracket and publishes a larger table. find stays
 * outside that exclusion: it probes the table it loads and keeps the answer only if the count was
 * even before the probe and the same after it. Each return from a change must pass endChange, or
 * later changes and lookups would spin without end.
 */
#include "SQLiteMemoryShard.h"

#include <thread>

namespace Public {
namespace Base {
namespace {

// Must be a power of two: slot indexes are cut with mask = capacity - 1. grow only doubles, so 64
// gives mask 63, then 128 gives 127.
const size_t kFirstCapacity = 64;

}  // namespace

SQLiteMemoryShard::Table::Table(size_t capacity, Table* outgrown)
    : mask(capacity - 1), slots(new Slot[capacity]), outgrown(outgrown)
{
}

uint64_t SQLiteMemoryShard::hashOf(const void* block)
{
    // Blocks are at least 16-byte aligned: the low bits say nothing.
    return (reinterpret_cast<uintptr_t>(block) >> 4) * 0x9E3779B97F4A7C15ull;
}

uint32_t SQLiteMemoryShard::beginChange()
{
    uint32_t even = sequence.load(std::memory_order_relaxed);
    for (unsigned attempt = 1;; ++attempt) {
        // An odd count means a change is running, so only an even one is tried: 6 becomes 7 for
        // the winner. Acquire makes the previous change's slots and its plain field used visible
        // here.
        if ((even & 1) == 0 &&
            sequence.compare_exchange_weak(even, even + 1, std::memory_order_acquire, std::memory_order_relaxed)) {
            break;
        }
        // Another thread's change: blocks are held only for a table update.
        if (attempt % 64 == 0) std::this_thread::yield();
        even = sequence.load(std::memory_order_relaxed);
    }
    return even + 1;
}

void SQLiteMemoryShard::endChange(uint32_t held)
{
    // The even count admits the next writer and makes a lookup that began before the change retry.
    sequence.store(held + 1, std::memory_order_release);
}

// Inside a change.
void SQLiteMemoryShard::grow()
{
    Table* old = table.load(std::memory_order_relaxed);
    const size_t capacity = old ? (old->mask + 1) * 2 : kFirstCapacity;
    Table* grown = new Table(capacity, old);
    if (old) {
        // Entries are placed anew because the wider mask changes their home: a shifted hash ending
        // in 70 means slot 6 of 64 but slot 70 of 128. Keys are unique, so the first empty slot
        // will do.
        for (size_t i = 0; i <= old->mask; ++i) {
            const uintptr_t key = old->slots[i].key.load(std::memory_order_relaxed);
            if (key == 0) continue;
            size_t at = (hashOf(reinterpret_cast<void*>(key)) >> 16) & grown->mask;
            while (grown->slots[at].key.load(std::memory_order_relaxed) != 0) at = (at + 1) & grown->mask;
            grown->slots[at].size.store(old->slots[i].size.load(std::memory_order_relaxed), std::memory_order_relaxed);
            grown->slots[at].key.store(key, std::memory_order_relaxed);
        }
    }
    // Release pairs with the acquire load in find, so whoever sees the new pointer also sees the
    // relaxed stores above.
    table.store(grown, std::memory_order_release);
}

void SQLiteMemoryShard::record(void* block, int size)
{
    const uintptr_t key = reinterpret_cast<uintptr_t>(block);
    const uint32_t held = beginChange();
    Table* current = table.load(std::memory_order_relaxed);
    // At most three quarters of the slots fill up: with 64 slots the 48th entry still fits (192 >
    // 192 is false) and the 49th grows the table (196 > 192). The empty slots left over are what
    // end the unbounded probe loops here and in forget.
    if (current == nullptr || (used + 1) * 4 > (current->mask + 1) * 3) {
        grow();
        current = table.load(std::memory_order_relaxed);
    }
    size_t at = (hashOf(block) >> 16) & current->mask;
    uint64_t total = recordedBytes.load(std::memory_order_relaxed);
    for (;;) {
        const uintptr_t found = current->slots[at].key.load(std::memory_order_relaxed);
        if (found == key) {
            // Replacing swaps the sizes and leaves used alone: a total of 500 with 100 recorded
            // and 40 new goes to 400, then 440.
            total -= static_cast<uint64_t>(current->slots[at].size.load(std::memory_order_relaxed));
            break;
        }
        if (found == 0) {
            ++used;
            break;
        }
        at = (at + 1) & current->mask;
    }
    current->slots[at].size.store(size, std::memory_order_release);
    current->slots[at].key.store(key, std::memory_order_release);
    recordedBytes.store(total + static_cast<uint64_t>(size), std::memory_order_relaxed);
    endChange(held);
}

bool SQLiteMemoryShard::forget(void* block)
{
    const uintptr_t key = reinterpret_cast<uintptr_t>(block);
    const uint32_t held = beginChange();
    Table* current = table.load(std::memory_order_relaxed);
    if (current == nullptr) {
        endChange(held);
        return false;
    }
    size_t hole = (hashOf(block) >> 16) & current->mask;
    for (;;) {
        const uintptr_t found = current->slots[hole].key.load(std::memory_order_relaxed);
        if (found == 0) {
            endChange(held);
            return false;
        }
        if (found == key) break;
        hole = (hole + 1) & current->mask;
    }
    const int recorded = current->slots[hole].size.load(std::memory_order_relaxed);
    // Backward shift: later entries of the same run move into the hole unless
    // their home slot lies after it (cyclically), so no probe meets a gap.
    size_t next = hole;
    for (;;) {
        next = (next + 1) & current->mask;
        const uintptr_t moving = current->slots[next].key.load(std::memory_order_relaxed);
        if (moving == 0) break;
        const size_t home = (hashOf(reinterpret_cast<void*>(moving)) >> 16) & current->mask;
        // With mask 63, hole 62 and next 1, homes 63, 0 and 1 stay while home 61 moves. Without
        // wrapping, hole 5 and next 7 keep home 6 and move home 5.
        const bool stays = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
        if (stays) continue;
        current->slots[hole].size.store(current->slots[next].size.load(std::memory_order_relaxed),
                                        std::memory_order_release);
        current->slots[hole].key.store(moving, std::memory_order_release);
        hole = next;
    }
    // The last hole still holds the forgotten key or one already copied to an earlier slot.
    current->slots[hole].key.store(0, std::memory_order_release);
    --used;
    recordedBytes.store(recordedBytes.load(std::memory_order_relaxed) - static_cast<uint64_t>(recorded),
                        std::memory_order_relaxed);
    endChange(held);
    return true;
}

bool SQLiteMemoryShard::find(void* block, int* size) const
{
    const uintptr_t key = reinterpret_cast<uintptr_t>(block);
    const uint64_t hash = hashOf(block) >> 16;
    for (unsigned attempt = 0;; ++attempt) {
        const uint32_t before = sequence.load(std::memory_order_acquire);
        if ((before & 1) == 0) {
            bool known = false;
            int recorded = 0;
            if (const Table* current = table.load(std::memory_order_acquire)) {
                // Bounded: a table read mid-change may have no empty slot left
                // on the way.
                size_t at = hash & current->mask;
                for (size_t probes = 0; probes <= current->mask; ++probes) {
                    const uintptr_t found = current->slots[at].key.load(std::memory_order_acquire);
                    if (found == key) {
                        recorded = current->slots[at].size.load(std::memory_order_acquire);
                        known = true;
                        break;
                    }
                    if (found == 0) break;
                    at = (at + 1) & current->mask;
                }
            }
            // A slot read here that a change wrote makes the change's odd
            // count visible (its stores release, these loads acquire).
            if (sequence.load(std::memory_order_relaxed) == before) {
                // Written for an unknown block too, as 0, so only the return value tells whether a
                // record exists.
                if (size) *size = recorded;
                return known;
            }
        }
        // A change is running: let its thread finish it.
        if (attempt % 64 == 63) std::this_thread::yield();
    }
}

}  // namespace Base
}  // namespace Public
