#ifndef __QKBASE_SOCKET_SOCKETSEAM_H__
#define __QKBASE_SOCKET_SOCKETSEAM_H__

// Private: lets tests move the clock of the resolution cache, the lookup
// time-outs, the connect time-outs and the closing keeper, and look at the
// managers.

#include "Base/Defs.h"

#include <cstdint>

namespace Public {
namespace Network {
namespace SocketSeam {

typedef uint64_t (*Clock)();
// nullptr restores the real clock.
BASE_API void setClock(Clock clock);

// Whether a connect time-out manager exists now.
BASE_API bool connectManagerAlive();
// Pending entries of the connect time-out manager (0 without one).
BASE_API size_t connectManagerPending();
// Pending name conversions, and entries of the resolution cache.
BASE_API size_t pendingConversions();
BASE_API size_t cachedResolutions();
// Connections the closing keeper holds or watches now, and the passes it
// has made over them so far.
BASE_API size_t closingHeld();
BASE_API uint64_t closingPasses();
// The time a closing peer may take no byte (0 restores the default).
BASE_API void setClosingStallLimit(uint32_t milliseconds);

}  // namespace SocketSeam
}  // namespace Network
}  // namespace Public

#endif
