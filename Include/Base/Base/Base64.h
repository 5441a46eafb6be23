#ifndef __QKBASE_BASE64_H__
#define __QKBASE_BASE64_H__

#include "Base/Defs.h"

#include <string>

namespace Public {
namespace Base {

// RFC 4648 base64 with "=" padding and no line breaks.
class BASE_API Base64 {
public:
    static std::string encode(const std::string& data);
    // Strict: the text must be a whole number of 4-character groups (more
    // than 3 characters), "=" only in the last two places, and nothing
    // outside the alphabet (no whitespace). Anything else gives "".
    static std::string decode(const std::string& text);
};

}  // namespace Base
}  // namespace Public

#endif
