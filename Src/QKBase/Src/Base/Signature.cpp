#include "Base/Signature.h"

namespace Public {
namespace Base {

bool Signature::Verify(const std::wstring&, const std::wstring&, const std::wstring&)
{
    return false;
}

}  // namespace Base
}  // namespace Public
