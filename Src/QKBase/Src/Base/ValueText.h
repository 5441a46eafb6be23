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
};

}  // namespace Base
}  // namespace Public

#endif
