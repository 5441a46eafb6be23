#ifndef __QKBASE_RECOURCEPROCSEAM_H__
#define __QKBASE_RECOURCEPROCSEAM_H__

// Private: lets tests drive the delayed-deletion service without waiting for
// its timer.

#include "Base/Defs.h"

#include <cstdint>

namespace Public {
namespace Base {
namespace RecourceProcSeam {

// The millisecond clock of the service; nullptr restores the real one.
typedef uint64_t (*Clock)();
BASE_API void setClock(Clock clock);

// One pass of the service, as its timer makes it, on the calling thread.
BASE_API void runOnce();

// True while the monitor manager is held (between the first createMonitor
// and HostResource::uninit).
BASE_API bool monitorManagerHeld();

}  // namespace RecourceProcSeam
}  // namespace Base
}  // namespace Public

#endif
