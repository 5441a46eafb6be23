#ifndef __QKBASE_SOCKET_SOCKETCLOCK_H__
#define __QKBASE_SOCKET_SOCKETCLOCK_H__

// Private: the millisecond clock the socket layer's timers read.

#include "Base/Defs.h"
#include "Base/ReplaceableClock.h"

namespace Public {
namespace Network {

BASE_API Public::Base::ReplaceableClock& socketClock();

}  // namespace Network
}  // namespace Public

#endif
