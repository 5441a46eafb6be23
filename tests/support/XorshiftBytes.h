#pragma once
// Test data whose bytes differ from part to part and inside a part, cheaply
// made for files of many MiB.

#include <cstddef>
#include <cstdint>
#include <string>

namespace TestSupport {

// size bytes of the xorshift32 sequence after state (not 0).
inline std::string xorshiftSequence(size_t size, uint32_t state)
{
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        data[i] = static_cast<char>(state);
    }
    return data;
}

// size bytes, the same for the same seed and apart for seeds near each other.
inline std::string xorshiftBytes(size_t size, unsigned seed)
{
    return xorshiftSequence(size, 2463534242u ^ (seed * 2654435761u));
}

}  // namespace TestSupport
