#ifndef __QKBASE_TIMEINTERNAL_H__
#define __QKBASE_TIMEINTERNAL_H__

// Shared by the Time sources; not exported.

#include <sys/time.h>

#include <cstdint>

namespace Public {
namespace Base {
namespace TimeInternal {

// The system zone (minutes east) and daylight flag, refreshed at most once a
// second of the millisecond clock.
void systemZone(int32_t& zone, int32_t& isdst);

// The wall clock (gettimeofday or its test replacement).
int wallClock(struct timeval* tv, struct timezone* tz);

}  // namespace TimeInternal
}  // namespace Base
}  // namespace Public

#endif
