#ifndef __QKBASE_PACKBITS_H__
#define __QKBASE_PACKBITS_H__

#include "Base/Defs.h"

#include <string>

namespace Public {
namespace Base {

// PackBits run-length coding (Apple, TIFF compression 32773). A packet is
// a header h (signed) and data: 0..127 copies the next h + 1 bytes,
// -1..-127 repeats the next byte 1 - h times, -128 is a no-op.
class BASE_API Packbits {
public:
    static std::string encode(const std::string& data);
    // Expands the complete packets; a truncated last packet is dropped.
    static std::string decode(const std::string& packed);
};

// Appends len bytes at buf to str; throws std::logic_error for a null buf
// with a non-zero len. A negative len appends nothing.
BASE_API void copyBufferToString(std::string& str, unsigned char* buf, int len);
// Appends len copies of c to str; a negative len appends nothing.
BASE_API void setBufferToString(std::string& str, unsigned char c, int len);

}  // namespace Base
}  // namespace Public

#endif
