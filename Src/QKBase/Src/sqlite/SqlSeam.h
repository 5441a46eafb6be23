#ifndef __QKBASE_SQLSEAM_H__
#define __QKBASE_SQLSEAM_H__

// Private: what tests of the SQL layer replace or look at: the millisecond
// clock of the busy-retry budgets, the statement cache's thresholds and the
// statistics reports (so long periods need no waiting), the set of live
// connections, the call-site records, and the allocator under SQLite's
// memory hooks (to make it refuse).

#include "Base/Defs.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace Public {
namespace Base {
namespace SqlSeam {

typedef uint64_t (*Clock)();
// nullptr restores Time::getCurrentMilliSecond.
BASE_API void setClock(Clock clock);
BASE_HIDDEN uint64_t now();

BASE_API size_t liveConnectionCount();
// Calls recorded for "func:line" so far.
BASE_API uint64_t callSiteCalls(const std::string& key);

typedef void* (*SystemMalloc)(size_t);
typedef void* (*SystemRealloc)(void*, size_t);
// What the memory hooks call instead of malloc and realloc; nullptr restores
// them. Blocks must still be ones free() takes.
BASE_API void setSystemAllocator(SystemMalloc malloc, SystemRealloc realloc);
// Bytes recorded by the memory hooks.
BASE_API uint64_t sqliteMemoryTotal();
BASE_API bool sqliteMemoryHooksInstalled();
// Bytes of released blocks the hooks keep for SQLite's next allocations.
BASE_API size_t sqliteMemoryKeptBytes();

// One step of the statistics reporter, now, on the caller's thread.
BASE_API void runStatisticsStep();
BASE_API bool statisticsReporterRunning();

}  // namespace SqlSeam
}  // namespace Base
}  // namespace Public

#endif
