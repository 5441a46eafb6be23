#ifndef __QKBASE_SQLDB_RUNCACHE_H__
#define __QKBASE_SQLDB_RUNCACHE_H__

#include "Base/Defs.h"
#include "Base/SqlDB_Sql.h"

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace Public {
namespace Base {

class SqlDB_Connection;

// Write-behind statement cache of one connection: statements queue here and
// run later as one batch on the bound connection, once countThreshold of them
// wait, once timeThresholdMs have passed since the previous batch (checked
// once a second by the cache's timer; at most ten caches of the process flush
// from their timers at once), or when a caller forces it. Of queued
// statements sharing a non-empty flag only the latest runs, at the place of
// its own entry. Queries do not see queued statements.
//
// A connection binds the cache it is given (setRunCache, or its constructor
// followed by connect), and flushes it before it disconnects, is destroyed
// or lets the cache go (setRunCache with an empty one, which also unbinds). Statements a flush cannot run (no connection bound, the
// connection gone, the statement failing) are dropped, each logged at ERROR
// with its template. clear and the destructor drop what waits, unlogged.
// Shared through shared pointers; not copied.
class BASE_API SqlDB_RunCache {
public:
    struct SQLiteSqlsCacheInternal;

    SqlDB_RunCache(const std::string& name, uint32_t countThreshold, uint32_t timeThresholdMs);
    // Stops the timer (waiting for a running flush); queued statements are
    // not run.
    virtual ~SqlDB_RunCache();

    SqlDB_RunCache(const SqlDB_RunCache&) = delete;
    SqlDB_RunCache& operator=(const SqlDB_RunCache&) = delete;

    // The connection batches run on (held weakly); empty unbinds.
    void setDB(const std::shared_ptr<SqlDB_Connection>& connection);

    void addSql(const SqlDB_Sql& sql);
    void addSqls(const std::vector<SqlDB_Sql>& sqls);
    void addSqls(const std::list<SqlDB_Sql>& sqls);

    // Flushes when a threshold is reached (force false; true at once while
    // another flush runs) or now, after waiting for a running flush (force
    // true). False when a statement was dropped.
    bool poolRunSqls(bool force);
    // Drops every queued statement; a running flush goes on.
    void clear();
    // Nothing queued and no flush running.
    bool isEmpty();
    std::string name();
    // Statements added since the previous call (replaced ones too).
    uint64_t runCount();
    // Statements queued now (replaced ones too).
    uint64_t cacheCount();

    // Forced flush for a connection that is closing or being destroyed (its
    // shared pointers may already be gone): runs the queue on it when this
    // cache is bound to it, otherwise does nothing. With unbind the cache is
    // unbound afterwards.
    bool flushForClosing(SqlDB_Connection& connection, bool unbind);

private:
    SQLiteSqlsCacheInternal* internal;
};

}  // namespace Base
}  // namespace Public

#endif
