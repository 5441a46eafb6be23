#ifndef __QKBASE_HTTP_FIELDNAME_H__
#define __QKBASE_HTTP_FIELDNAME_H__

// Private: header field names compared as HTTP compares them.

#include "Base/AsciiCase.h"

#include <cstring>
#include <string>

namespace Public {
namespace Network {

// Without regard to ASCII case. Lengths first: most fields differ there and
// need no byte compared; then the bytes as they are, which is how peers and
// callers mostly write a name, before the compare that folds case.
inline bool sameFieldName(const std::string& field, const char* name, size_t length)
{
    return field.size() == length &&
           (::memcmp(field.data(), name, length) == 0 || Public::Base::asciiEqualsFolded(field.data(), name, length));
}

}  // namespace Network
}  // namespace Public

#endif
