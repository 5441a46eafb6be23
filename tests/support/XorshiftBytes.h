#pragma once
// Test data whose bytes differ from part to part and inside a part, cheaply
// made for files of many MiB.

#include <cstddef>
#include <cstdint>
#include <string>

namespace TestSupport {

// size bytes of a xorshift32 sequence, the same for the same seed.
inline std::string xorshiftBytes(size_t size, unsigned seed)
{
    std::string data(size, '\0');
    uint32_t x = 2463534242u ^ (seed * 2654435761u);
    for (size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        data[i] = static_cast<char>(x);
    }
    return data;
}

}  // namespace TestSupport
