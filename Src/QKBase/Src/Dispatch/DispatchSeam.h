#ifndef __QKBASE_DISPATCH_DISPATCHSEAM_H__
#define __QKBASE_DISPATCH_DISPATCHSEAM_H__

// Private: lets tests set the process-wide virtual socket handle counter and
// count the dispatcher's failed accepts.

#include "Base/Defs.h"

#include <cstdint>

namespace Public {
namespace Network {
namespace DispatchSeam {

// The value the next AllocSocketHandle call starts from.
BASE_API void setSocketHandleCounter(int32_t value);

// Accepts of every dispatcher that handed over no connection.
BASE_API uint64_t failedAccepts();

}  // namespace DispatchSeam
}  // namespace Network
}  // namespace Public

#endif
