#ifndef __QKBASE_HOSTPORTSSEAM_H__
#define __QKBASE_HOSTPORTSSEAM_H__

// Private: what the port and connection queries of Host read, replaceable so
// tests can feed a fake tool and drive the refresh clock.

#include "Base/ConnectInfo.h"
#include "Base/Defs.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Public {
namespace Base {
namespace HostPortsSeam {

// The records of a netstat listing (its whole standard output).
BASE_API std::vector<ConnectInfo> parseSocketTable(const std::string& output);

// The tool to run (the text must stay valid while set); nullptr restores
// "/bin/netstat".
BASE_API void setNetstatPath(const char* path);

// The millisecond clock of getAvailablePort; nullptr restores the real one.
typedef uint64_t (*Clock)();
BASE_API void setClock(Clock clock);

// Forgets the used-port sets, refresh times and counters of both types.
BASE_API void resetAvailablePorts();

}  // namespace HostPortsSeam
}  // namespace Base
}  // namespace Public

#endif
