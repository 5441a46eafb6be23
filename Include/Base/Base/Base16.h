#ifndef __QKBASE_BASE16_H__
#define __QKBASE_BASE16_H__

#include "Base/Defs.h"

#include <string>

namespace Public {
namespace Base {

// Hex text: two upper-case digits per byte, high nibble first.
class BASE_API Base16 {
public:
    static std::string encode(const std::string& data);
    // Never fails: either case is read, characters outside the alphabet
    // count as 0 and a trailing odd character is ignored.
    static std::string decode(const std::string& text);
};

}  // namespace Base
}  // namespace Public

#endif
