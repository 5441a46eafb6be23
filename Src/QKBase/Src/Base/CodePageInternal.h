#ifndef __QKBASE_CODEPAGEINTERNAL_H__
#define __QKBASE_CODEPAGEINTERNAL_H__

#include "Base/Defs.h"

#include <stdint.h>

namespace Public {
namespace Base {

// The GBK converters behind gb2312_mbtowc / gb2312_wctomb, with the source
// bounded by a length as well as by its terminator (NUL byte, zero unit).
// Return the units / bytes written, CODEPAGE_EILSEQ or CODEPAGE_E2BIG.
BASE_HIDDEN int gbkToUnits(const unsigned char* src, uint64_t len, uint32_t* dst, int capacity);
BASE_HIDDEN int unitsToGbk(const uint32_t* src, uint64_t count, unsigned char* dst, int size);

// Bytes the UTF-8 form of these units takes (units above U+10FFFF take none).
BASE_HIDDEN uint64_t utf8Length(const uint32_t* src, uint64_t count);

}  // namespace Base
}  // namespace Public

#endif
