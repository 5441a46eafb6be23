#ifndef __QKBASE_SQLCALLSITES_H__
#define __QKBASE_SQLCALLSITES_H__

// Private: the process-wide records of the SQL layer: live connections and,
// per call site ("func:line"), how often and how long statements ran.

#include "Base/Defs.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace Public {
namespace Base {

class SqlDB_Connection;

struct SqlOptTimeInfo {
    uint64_t times = 0;
    uint64_t usedMs = 0;
};

BASE_HIDDEN extern std::mutex g_optMutex;
// Guarded by g_optMutex.
BASE_HIDDEN extern std::set<SqlDB_Connection*> g_connects;
BASE_HIDDEN extern std::map<std::string, SqlOptTimeInfo> g_optTimes;

}  // namespace Base
}  // namespace Public

#endif
