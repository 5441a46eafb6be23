#ifndef __QKBASE_GLOBALTIMERSEAM_H__
#define __QKBASE_GLOBALTIMERSEAM_H__

// Private: lets tests drive the global timer objects' tick with their own
// clock instead of waiting for the 1-second timer.

#include "Base/Defs.h"

#include <cstdint>

namespace Public {
namespace Base {
namespace GlobalTimerSeam {

// Monotonic milliseconds read once per tick; nullptr restores
// Time::getCurrentMilliSecond.
typedef uint64_t (*MilliSecondSource)();
BASE_API void setMilliSecondSource(MilliSecondSource source);

// Runs one tick of globalTimerObjectManager::instance() on the calling thread.
BASE_API void runTick();

}  // namespace GlobalTimerSeam
}  // namespace Base
}  // namespace Public

#endif
