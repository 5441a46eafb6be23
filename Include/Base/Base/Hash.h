#ifndef __QKBASE_HASH_H__
#define __QKBASE_HASH_H__

#include "Base/Defs.h"

#include <cstdint>
#include <string>

namespace Public {
namespace Base {

class BASE_API Hash {
public:
    // BKDR string hash: h = h * 131 + c over every byte (embedded zeros
    // included), c read as a signed char, modulo 2^64. 0 for "".
    static uint64_t bkdr(const std::string& text);
};

}  // namespace Base
}  // namespace Public

#endif
