#ifndef __QKBASE_SOCKET_RECVBLOCKPOOL_H__
#define __QKBASE_SOCKET_RECVBLOCKPOOL_H__

// Receive areas kept per thread: a keep-alive connection asks for a large
// area per receive and uses a few bytes of it; taking it from malloc each
// time costs more than the exchange (heap consolidation, trims, page faults).
// Only a few areas are kept, so idle connections still hold fresh, untouched
// ones.

#include <cstddef>
#include <memory>
#include <vector>

namespace RecvBlockPool {

struct Block {
    std::unique_ptr<char[]> bytes;
    size_t size = 0;
};

const size_t KeptPerThread = 8;

inline std::vector<Block>& kept()
{
    thread_local std::vector<Block> blocks;
    return blocks;
}

inline Block take(size_t size)
{
    std::vector<Block>& blocks = kept();
    for (size_t i = blocks.size(); i > 0; --i) {
        if (blocks[i - 1].size != size) continue;
        Block block = std::move(blocks[i - 1]);
        blocks.erase(blocks.begin() + (long)(i - 1));
        return block;
    }
    Block block;
    block.bytes.reset(new (std::nothrow) char[size]);
    if (block.bytes) block.size = size;
    return block;
}

inline void give(Block&& block)
{
    if (!block.bytes) return;
    std::vector<Block>& blocks = kept();
    if (blocks.size() >= KeptPerThread) return;
    blocks.push_back(std::move(block));
}

}  // namespace RecvBlockPool

#endif
