#ifndef __QKBASE_VALUETEXT_H__
#define __QKBASE_VALUETEXT_H__

// Private: a value's held text read in place.

#include "Base/Value.h"

#include <charconv>
#include <string>

namespace Public {
namespace Base {

struct ValueText {
    // The text a Type_String value holds (what toString gives), without a
    // copy; empty text for the other types.
    static const std::string& held(const Value& value) { return value.value_.get<std::string>(); }

    // Room integerDigits needs.
    static const size_t DigitsRoom = 24;

    // The digits toString gives for an integer value (int, 32 and 64-bit,
    // signed or not), written at out without a string; null for the other
    // types. Returns the end of the digits.
    static char* integerDigits(const Value& value, char (&out)[DigitsRoom])
    {
        switch (static_cast<int>(value.type())) {
            case Value::Type_Int: return write(out, value.value_.get<int>());
            case Value::Type_Uint32:
                return write(out, static_cast<unsigned int>(value.value_.get<unsigned long>()));
            case Value::Type_Int64: return write(out, value.value_.get<long long>());
            case Value::Type_Uint64: return write(out, value.value_.get<unsigned long long>());
            default: return nullptr;
        }
    }

    // What toString gives: the held text in place, any other value written
    // into scratch.
    static const std::string& text(const Value& value, std::string& scratch)
    {
        if (value.type() == Value::Type_String) return held(value);
        scratch = value.toString();
        return scratch;
    }

private:
    template <typename Integer>
    static char* write(char (&out)[DigitsRoom], Integer number)
    {
        return std::to_chars(out, out + DigitsRoom, number).ptr;
    }
};

}  // namespace Base
}  // namespace Public

#endif
