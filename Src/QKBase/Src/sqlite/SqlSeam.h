#ifndef __QKBASE_SQLSEAM_H__
#define __QKBASE_SQLSEAM_H__

// Private: what tests of the SQL layer replace or look at: the millisecond
// clock of the busy-retry budgets (so a lock held past 30 s needs no
// waiting), the set of live connections and the call-site records.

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

}  // namespace SqlSeam
}  // namespace Base
}  // namespace Public

#endif
