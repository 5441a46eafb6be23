#ifndef __QKBASE_BASE32_H__
#define __QKBASE_BASE32_H__

#include "Base/Defs.h"

#include <string>

namespace Public {
namespace Base {

// RFC 4648 base32, padded with "=" to a multiple of 8 characters.
class BASE_API Base32 {
public:
    static std::string encode(const std::string& data);
    // Lenient: never fails. Characters outside the alphabet count as 0,
    // lower case as upper case, and only whole 8-character groups are read
    // (an input shorter than 16 characters is read as one final group).
    static std::string decode(const std::string& text);
};

}  // namespace Base
}  // namespace Public

#endif
