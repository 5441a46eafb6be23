#ifndef __QKBASE_MEMPOOLSEAM_H__
#define __QKBASE_MEMPOOLSEAM_H__

// Private: lets tests move the dynamic pool's clock and run its idle-release
// pass at once instead of waiting for the minute timer and five idle minutes.

#include "Base/Defs.h"
#include "Base/MemPool_Dynamic.h"

#include <cstddef>
#include <cstdint>

namespace Public {
namespace Base {
namespace MemPoolSeam {

// Millisecond clock of the last-use stamps and the idle test; by default
// Time::getCurrentMilliSecond. nullptr restores it.
typedef uint64_t (*Clock)();
BASE_API void setClock(Clock clock);

// One pass of the "MemPoolInternal free" timer, on the calling thread.
BASE_API void runFreeTimer(MemPool_Dynamic& pool);

// Pools the dynamic pool holds now.
BASE_API size_t poolCount(const MemPool_Dynamic& pool);

}  // namespace MemPoolSeam
}  // namespace Base
}  // namespace Public

#endif
