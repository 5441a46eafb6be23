#ifndef __QKBASE_SQLRUNCACHEREGISTRY_H__
#define __QKBASE_SQLRUNCACHEREGISTRY_H__

// Private: every live statement cache of the process (the statistics report
// reads their counters), and the log line of a statement a flush drops.

#include "Base/Defs.h"
#include "Base/SqlDB_Sql.h"

#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace Public {
namespace Base {

class SqlDB_RunCache;

// Lock order: g_cacheMutex, then a cache's own lock; never the reverse.
BASE_HIDDEN extern std::mutex g_cacheMutex;
BASE_HIDDEN extern std::set<SqlDB_RunCache*> g_cacheSet;

// One ERROR line per statement, with its template (never its values).
BASE_HIDDEN void logDroppedStatements(const std::string& owner, const char* reason,
                                      const std::list<std::shared_ptr<SqlDB_Sql> >& sqls);

}  // namespace Base
}  // namespace Public

#endif
