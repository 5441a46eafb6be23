#ifndef __QKBASE_DISPATCH_DISPATCHCLOCK_H__
#define __QKBASE_DISPATCH_DISPATCHCLOCK_H__

// Private: the millisecond clock the dispatcher's idle sweep and the virtual
// sockets' connect time-outs read.

#include "Base/Defs.h"
#include "Base/ReplaceableClock.h"

namespace Public {
namespace Network {

BASE_API Public::Base::ReplaceableClock& dispatchClock();

}  // namespace Network
}  // namespace Public

#endif
