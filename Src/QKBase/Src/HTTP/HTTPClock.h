#ifndef __QKBASE_HTTP_HTTPCLOCK_H__
#define __QKBASE_HTTP_HTTPCLOCK_H__

// Private: the millisecond clock the HTTP engine's pauses and idle test read.

#include "Base/Defs.h"
#include "Base/ReplaceableClock.h"

namespace Public {
namespace Network {

BASE_API Public::Base::ReplaceableClock& httpClock();

}  // namespace Network
}  // namespace Public

#endif
