#ifndef __QKBASE_PROCESSFIGURES_H__
#define __QKBASE_PROCESSFIGURES_H__

// Private: the readers of /proc behind ProcessInfo, open to tests.

#include "Base/Defs.h"

#include <cstdint>
#include <string>

namespace Public {
namespace Base {
namespace ProcessFigures {

// First line of /proc/stat ("cpu user nice system idle ..."): the sum of the
// four first counters, cut to 32 bits. False when the line has not that form.
BASE_API bool machineTicks(const std::string& line, uint32_t& total);

// A line of /proc/<pid>/stat: utime + stime + cutime + cstime, cut to 32
// bits. The fields are counted after the last ')' because the command name
// before it may hold blanks and parentheses. False when the line has not
// that form.
BASE_API bool processTicks(const std::string& line, uint32_t& total);

// Figures of a /proc/<pid>/status text; 0xFFFFFFFF where a key is missing.
struct StatusFigures {
    uint32_t vmSizeMiB = 0xFFFFFFFF;
    uint32_t vmRssMiB = 0xFFFFFFFF;
    uint32_t threads = 0xFFFFFFFF;
};
BASE_API void readStatusLine(const char* line, StatusFigures& figures);

}  // namespace ProcessFigures
}  // namespace Base
}  // namespace Public

#endif
