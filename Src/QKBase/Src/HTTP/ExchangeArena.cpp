#include "HTTP/ExchangeArena.h"

#include <cstdlib>

namespace Public {
namespace Network {

namespace {

// Under the address checker every block goes back to malloc, so that a
// piece used after its exchange is still seen.
#if defined(__SANITIZE_ADDRESS__)
#define QK_EXCHANGE_KEPT_BLOCKS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QK_EXCHANGE_KEPT_BLOCKS 0
#endif
#endif
#ifndef QK_EXCHANGE_KEPT_BLOCKS
#define QK_EXCHANGE_KEPT_BLOCKS 1
#endif

// A thread serving many connections takes a block for each of a burst of
// requests before the first goes back: past the few that malloc keeps per
// thread and size, every block would take malloc's slow path and go back
// to its shared bins. The blocks a thread gives back are kept for the ones
// it takes next, up to a bound.
struct KeptBlocks {
    static const unsigned Most = 64;
    void* blocks[Most];
    unsigned count;
    // The thread is ending: blocks go back to malloc.
    bool ended;
    bool releaseArmed;
};
// Without a destructor, so still usable by objects destroyed while the
// thread ends.
thread_local KeptBlocks kept;

struct KeptBlocksRelease {
    ~KeptBlocksRelease()
    {
        while (kept.count > 0) std::free(kept.blocks[--kept.count]);
        kept.ended = true;
    }
};

void* allocateBlock()
{
    void* block = std::malloc(ExchangeArena::BlockBytes);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}

}  // namespace

void* ExchangeArena::takeBlock()
{
    if (QK_EXCHANGE_KEPT_BLOCKS && kept.count > 0) return kept.blocks[--kept.count];
    return allocateBlock();
}

void ExchangeArena::giveBlock(void* block)
{
    // One look-up of the thread's record.
    KeptBlocks& blocks = kept;
    if (!QK_EXCHANGE_KEPT_BLOCKS || blocks.ended || blocks.count == KeptBlocks::Most) {
        std::free(block);
        return;
    }
    if (!blocks.releaseArmed) {
        // Made on first use: the thread frees what it keeps as it ends.
        static thread_local KeptBlocksRelease release;
        (void)release;
        blocks.releaseArmed = true;
    }
    blocks.blocks[blocks.count++] = block;
}

}  // namespace Network
}  // namespace Public
