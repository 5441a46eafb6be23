#ifndef __QKBASE_HTTP_EXCHANGEARENA_H__
#define __QKBASE_HTTP_EXCHANGEARENA_H__

// Private: one allocation the objects of a server exchange are carved from.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

namespace Public {
namespace Network {

// A block the objects of one exchange (session, request, response, their
// records, the response's head) are placed in. Each stays owned on its own:
// a shared object keeps its own count and is destroyed when its last holder
// lets go, as if made alone; the block is freed with the last piece given
// back. What does not fit is taken from the heap. Pieces are taken by one
// thread (the maker's) and given back by any.
class ExchangeArena {
public:
    // Sized so that the block stays among malloc's small sizes (a chunk
    // under 1024 bytes): a larger one, when the thread's cache has none,
    // takes the large-bin path, which sweeps the fast bins every time.
    // An exchange's objects take about 880 bytes.
    static const size_t BlockBytes = 1000;

    // The maker's hold on the new block; let go with release() once every
    // object is made.
    static ExchangeArena* create() { return new (takeBlock()) ExchangeArena(); }

    void release() { drop(); }

    // The maker's hold on a new block, let go once the objects in it are
    // made.
    struct Hold {
        Hold() : arena(create()) {}
        ~Hold() { arena->release(); }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

        ExchangeArena* const arena;
    };

    void* take(size_t bytes, size_t align)
    {
        char* const begin = reinterpret_cast<char*>(this) + sizeof(ExchangeArena);
        uintptr_t at = (reinterpret_cast<uintptr_t>(begin) + used + align - 1) & ~(uintptr_t)(align - 1);
        const size_t end = at - reinterpret_cast<uintptr_t>(begin) + bytes;
        if (end > BlockBytes - sizeof(ExchangeArena)) return ::operator new(bytes);
        used = end;
        users.fetch_add(1, std::memory_order_relaxed);
        return reinterpret_cast<void*>(at);
    }

    void give(void* piece)
    {
        const uintptr_t begin = reinterpret_cast<uintptr_t>(this);
        const uintptr_t at = reinterpret_cast<uintptr_t>(piece);
        if (at < begin || at >= begin + BlockBytes) {
            ::operator delete(piece);
            return;
        }
        drop();
    }

    // A record placed in arena (or on the heap without one), and its end.
    template <class T, class... Args>
    static T* place(ExchangeArena* arena, Args&&... args)
    {
        static_assert(alignof(T) <= alignof(std::max_align_t), "pieces are aligned as malloc aligns");
        if (arena == nullptr) return new T(std::forward<Args>(args)...);
        void* at = arena->take(sizeof(T), alignof(T));
        try {
            return new (at) T(std::forward<Args>(args)...);
        } catch (...) {
            arena->give(at);
            throw;
        }
    }
    template <class T>
    static void unplace(ExchangeArena* arena, T* record)
    {
        if (arena == nullptr) {
            delete record;
            return;
        }
        record->~T();
        arena->give(record);
    }

private:
    ExchangeArena() = default;

    void drop()
    {
        if (users.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
        this->~ExchangeArena();
        giveBlock(this);
    }

    // Blocks come from and go back to a few kept by the thread
    // (ExchangeArena.cpp), malloc's beyond them.
    static void* takeBlock();
    static void giveBlock(void* block);

    std::atomic<uint32_t> users{1};
    size_t used = 0;
};

// Hands out pieces of an arena, for std::allocate_shared.
template <class T>
struct ExchangeAllocator {
    static_assert(alignof(T) <= alignof(std::max_align_t), "pieces are aligned as malloc aligns");
    typedef T value_type;

    explicit ExchangeAllocator(ExchangeArena* owner) : arena(owner) {}
    template <class U>
    ExchangeAllocator(const ExchangeAllocator<U>& other) : arena(other.arena)
    {
    }

    T* allocate(size_t n) { return static_cast<T*>(arena->take(n * sizeof(T), alignof(T))); }
    void deallocate(T* piece, size_t) { arena->give(piece); }

    template <class U>
    bool operator==(const ExchangeAllocator<U>& other) const
    {
        return arena == other.arena;
    }
    template <class U>
    bool operator!=(const ExchangeAllocator<U>& other) const
    {
        return arena != other.arena;
    }

    ExchangeArena* arena;
};

// A shared object in arena, or made alone without one.
template <class T, class... Args>
std::shared_ptr<T> makeShared(ExchangeArena* arena, Args&&... args)
{
    if (arena == nullptr) return std::make_shared<T>(std::forward<Args>(args)...);
    return std::allocate_shared<T>(ExchangeAllocator<T>(arena), std::forward<Args>(args)...);
}

}  // namespace Network
}  // namespace Public

#endif
