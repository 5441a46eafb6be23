#ifndef __QKBASE_WEBSOCKET_WEBSOCKETCLOCK_H__
#define __QKBASE_WEBSOCKET_WEBSOCKETCLOCK_H__

// Private: the millisecond clock the WebSocket client's connect time-out reads.

#include "Base/Defs.h"
#include "Base/ReplaceableClock.h"

namespace Public {
namespace Network {

BASE_API Public::Base::ReplaceableClock& webSocketClock();

}  // namespace Network
}  // namespace Public

#endif
