#ifndef __QKBASE_JSONTEXT_H__
#define __QKBASE_JSONTEXT_H__

#include "JsonValueData.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

namespace Public {
namespace Base {

// Number and string texts shared by the JSON reader and writers; none of
// them depends on the process locale.

// Appends to a std::string through a raw pointer: the string grows in large
// steps, and the many small pieces of JSON text are stored directly rather
// than through string appends. The string gets its final length when the
// object goes.
class JsonOut {
public:
    explicit JsonOut(std::string& text) : text_(text), used_(text.size()) {}
    ~JsonOut() { text_.resize(used_); }
    JsonOut(const JsonOut&) = delete;
    JsonOut& operator=(const JsonOut&) = delete;

    // Room for n > 0 more bytes; commit() what was written there.
    char* room(size_t n)
    {
        if (text_.size() - used_ < n) text_.resize(std::max(text_.size() * 2, used_ + n + 256));
        return &text_[used_];
    }
    void commit(size_t n) { used_ += n; }

    void put(char c)
    {
        *room(1) = c;
        ++used_;
    }
    void put(const char* s, size_t n)
    {
        if (n == 0) return;
        std::memcpy(room(n), s, n);
        used_ += n;
    }
    void put(const std::string& s) { put(s.data(), s.size()); }

private:
    std::string& text_;
    size_t used_;
};

// Appends s[0, n) in double quotes with the JSON escapes.
void jsonAppendQuoted(JsonOut& out, const char* s, size_t n);

// Six decimals when that text reads back to d exactly and has at most 30
// characters; otherwise the shortest text that reads back exactly (always
// with a "." or an exponent, so it reads back as a double). Non-finite: null.
void jsonAppendDouble(JsonOut& out, double d);

// The text of a scalar kind (null, int, double, string, bool; codes outside
// 0..6 write null). quote64 quotes numbers whose Value holds a 64-bit
// integer (the compact writer's rule).
void jsonAppendScalar(JsonOut& out, const JsonValueData& data, bool quote64);

// The longest prefix of [begin, end) that reads as a number, as sscanf "%lf"
// would take it in the C locale (out-of-range values give infinity or zero).
// False when no prefix reads as a number.
bool jsonParseDouble(const char* begin, const char* end, double& out);

}  // namespace Base
}  // namespace Public

#endif
