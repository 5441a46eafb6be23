#ifndef __QKBASE_SIGNATURE_H__
#define __QKBASE_SIGNATURE_H__

#include "Base/Defs.h"

#include <string>

namespace Public {
namespace Base {

// Code-signature check. Linux has no signed binaries to check, so it always
// answers false and does nothing else.
class BASE_API Signature {
public:
    static bool Verify(const std::wstring& a, const std::wstring& b, const std::wstring& c);
};

}  // namespace Base
}  // namespace Public

#endif
