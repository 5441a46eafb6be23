#ifndef __QKBASE_CRC_H__
#define __QKBASE_CRC_H__

#include "Base/Defs.h"

#include <cstddef>
#include <cstdint>

namespace Public {
namespace Base {

// Cyclic redundancy checks of a byte range. Both give 0 for a null pointer
// or a zero length.
class BASE_API Crc {
public:
    // CRC-16/ARC (polynomial 0x8005, reflected, initial 0, no final XOR).
    static uint16_t to16bit(const char* data, size_t len);
    // CRC-32 as zlib and Ethernet compute it (ISO-HDLC).
    static uint32_t to32bit(const char* data, size_t len);
};

}  // namespace Base
}  // namespace Public

#endif
