#ifndef __QKBASE_JSONTEXT_H__
#define __QKBASE_JSONTEXT_H__

#include "JsonValueData.h"

#include <cstddef>
#include <string>

namespace Public {
namespace Base {

// Number and string texts shared by the JSON reader and writers; none of
// them depends on the process locale.

// Appends s[0, n) in double quotes with the JSON escapes.
void jsonAppendQuoted(std::string& out, const char* s, size_t n);

// Six decimals when that text reads back to d exactly and has at most 30
// characters; otherwise the shortest text that reads back exactly (always
// with a "." or an exponent, so it reads back as a double). Non-finite: null.
void jsonAppendDouble(std::string& out, double d);

// The text of a scalar kind (null, int, double, string, bool; codes outside
// 0..6 write null). quote64 quotes numbers whose Value holds a 64-bit
// integer (the compact writer's rule).
void jsonAppendScalar(std::string& out, const JsonValueData& data, bool quote64);

// The longest prefix of [begin, end) that reads as a number, as sscanf "%lf"
// would take it in the C locale (out-of-range values give infinity or zero).
// False when no prefix reads as a number.
bool jsonParseDouble(const char* begin, const char* end, double& out);

}  // namespace Base
}  // namespace Public

#endif
