#ifndef __QKBASE_WWW_AUTHENTICATESEAM_H__
#define __QKBASE_WWW_AUTHENTICATESEAM_H__

// Private: lets tests move the clock that Digest nonce ages are read from.

#include "Base/Defs.h"

#include <cstdint>

namespace Public {
namespace Base {
namespace WWW_AuthenticateSeam {

// Millisecond clock; nullptr restores Time::getCurrentMilliSecond.
typedef uint64_t (*Clock)();
BASE_API void setClock(Clock clock);

}  // namespace WWW_AuthenticateSeam
}  // namespace Base
}  // namespace Public

#endif
