#include "Base/Hash.h"

namespace Public {
namespace Base {

uint64_t Hash::bkdr(const std::string& text)
{
    uint64_t h = 0;
    for (char c : text) {
        // Bytes 0x80..0xFF count as -128..-1; unsigned arithmetic wraps
        // modulo 2^64 as the hash wants.
        h = h * 131 + static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(c)));
    }
    return h;
}

}  // namespace Base
}  // namespace Public
