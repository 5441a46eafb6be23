#ifndef __QKBASE_STRINGEXFORMAT_H__
#define __QKBASE_STRINGEXFORMAT_H__

#include "Base/Defs.h"
#include "Base/Value.h"

#include <cstdint>
#include <vector>

namespace Public {
namespace Base {

// The printf engine over Value lists behind StringEx::_snprintf_x. Writes at
// most size bytes into buf, always NUL-terminated when size > 0, and returns
// the bytes stored: the text length, or size when a literal byte filled the
// last byte (which is then replaced by the NUL).
BASE_API int portable_vsnprintf1(char* buf, uint64_t size, const char* fmt, const std::vector<Value>& args);

}  // namespace Base
}  // namespace Public

#endif
