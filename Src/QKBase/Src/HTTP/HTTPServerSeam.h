#ifndef __QKBASE_HTTP_HTTPSERVERSEAM_H__
#define __QKBASE_HTTP_HTTPSERVERSEAM_H__

// Private: lets tests see what the embedded server's sweep has done, so that
// they wait for its passes rather than for a time, or hold it; and when
// connections have taken their clients' end.

#include "Base/Defs.h"
#include "Socket/HTTPServer.h"

#include <cstddef>
#include <cstdint>

namespace Public {
namespace Network {
namespace HTTPServerSeam {

// Sweep passes of server completed so far; a pass counted has ended the
// connections it found finished, idle or timed out.
BASE_API uint64_t sweepPasses(const HTTPServer& server);
// Sweep passes of server begun so far: one begun and not yet counted by
// sweepPasses is under way.
BASE_API uint64_t sweepPassesBegun(const HTTPServer& server);
// Connections server holds now (those a sweep looks at).
BASE_API size_t connectionCount(const HTTPServer& server);
// Stops server's sweep, waiting for a pass under way: from its return no
// pass runs, so what a test sees happen happened without one. start(0)
// starts the sweep again.
BASE_API void stopSweep(HTTPServer& server);
// Server connections of this process whose client's end of its side a
// receive pass has weighed, each counted once, when that pass is over: what
// the end called for at once is done by then.
BASE_API uint64_t peerEndsWeighed();

}  // namespace HTTPServerSeam
}  // namespace Network
}  // namespace Public

#endif
