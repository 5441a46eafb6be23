#ifndef __QKBASE_TIMESEAM_H__
#define __QKBASE_TIMESEAM_H__

// Private: the operating-system sources behind Time, replaceable so tests can
// drive the clocks and the clock setting without touching the machine.
// Passing nullptr restores the real source.

#include "Base/Defs.h"

#include <sys/time.h>

#include <cstdint>
#include <string>

namespace Public {
namespace Base {
namespace TimeSeam {

// Low 32 bits of a monotonic count of 10 ms ticks.
typedef uint32_t (*TickSource)();
// gettimeofday: wall clock and, when tz is not null, the system zone.
typedef int (*WallClockSource)(struct timeval* tv, struct timezone* tz);
// settimeofday without a zone; 0 on success, -1 with errno on failure.
typedef int (*ClockSetter)(const struct timeval* tv);
// Runs a shell command line; returns its wait status.
typedef int (*CommandRunner)(const std::string& command);
// Receives the warnings of setCurrentTime (what failed, errno or status).
typedef void (*WarningSink)(const std::string& what, int code);

BASE_API void setTickSource(TickSource source);
// The real tick source, for a replacement that starts from it.
BASE_API uint32_t systemTicks();
// Also forgets the cached system zone, so the next query reads the new source.
BASE_API void setWallClockSource(WallClockSource source);
BASE_API void setClockSetter(ClockSetter setter);
BASE_API void setCommandRunner(CommandRunner runner);
BASE_API void setWarningSink(WarningSink sink);

}  // namespace TimeSeam
}  // namespace Base
}  // namespace Public

#endif
