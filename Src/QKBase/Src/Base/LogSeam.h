#ifndef __QKBASE_LOGSEAM_H__
#define __QKBASE_LOGSEAM_H__

// Private: the clocks read by the log-file writer and the shared-buffer
// memory report, replaceable so tests can move "now" (hours, days, the
// ten-minute report period) without waiting. Passing nullptr restores the
// real clock.

#include "Base/Defs.h"
#include "Base/Time.h"

#include <cstdint>

namespace Public {
namespace Base {
namespace LogSeam {

// Monotonic milliseconds (Time::getCurrentMilliSecond by default).
typedef uint64_t (*MilliSecondSource)();
// The current calendar time (Time::getCurrentTime by default).
typedef Time (*CurrentTimeSource)();

BASE_API void setMilliSecondSource(MilliSecondSource source);
BASE_API void setCurrentTimeSource(CurrentTimeSource source);

// What the log writer and the memory report read.
BASE_HIDDEN uint64_t currentMilliSecond();
BASE_HIDDEN Time currentTime();

}  // namespace LogSeam
}  // namespace Base
}  // namespace Public

#endif
