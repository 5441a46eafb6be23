#ifndef __QKBASE_VALUETEXT_H__
#define __QKBASE_VALUETEXT_H__

// Private: a value's held text read in place.

#include "Base/Value.h"

#include <string>

namespace Public {
namespace Base {

struct ValueText {
    // The text a Type_String value holds (what toString gives), without a
    // copy; empty text for the other types.
    static const std::string& held(const Value& value) { return value.value_.get<std::string>(); }

    // What toString gives: the held text in place, any other value written
    // into scratch.
    static const std::string& text(const Value& value, std::string& scratch)
    {
        if (value.type() == Value::Type_String) return held(value);
        scratch = value.toString();
        return scratch;
    }
};

}  // namespace Base
}  // namespace Public

#endif
