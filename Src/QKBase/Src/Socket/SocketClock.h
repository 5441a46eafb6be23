#ifndef __QKBASE_SOCKET_SOCKETCLOCK_H__
#define __QKBASE_SOCKET_SOCKETCLOCK_H__

// Private: the millisecond clock the socket layer's timers read.

#include "Base/ReplaceableClock.h"

namespace Public {
namespace Network {

Public::Base::ReplaceableClock& socketClock();

}  // namespace Network
}  // namespace Public

#endif
