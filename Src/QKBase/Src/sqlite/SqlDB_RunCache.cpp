/*
 * Queues copies of SQL statements and runs them in batches on a bound connection. A one-second
 * timer tries each cache and flushes it once the time or the count threshold is reached; forced
 * and closing flushes skip the thresholds but wait for a running batch. A flush swaps the queue
 * and flag map out under the cache's mutex, marks the cache as running and executes without the
 * lock, so callers can go on adding. Statements once taken are not put back when execution fails.
 */
#include "Base/SqlDB_RunCache.h"

#include "Base/PrintLog.h"
#include "Base/SqlDB_Connection.h"
#include "Base/Thread.h"
#include "Base/Timer.h"
#include "SQLiteConnectionInternal.h"
#include "SqlRunCacheRegistry.h"
#include "SqlSeam.h"

#include <unordered_map>
#include <vector>

namespace Public {
namespace Base {

std::mutex g_cacheMutex;
std::set<SqlDB_RunCache*> g_cacheSet;

namespace {

const uint32_t kTimerPeriodMs = 1000;
// Shared by all caches: with ten timer flushes in progress, a further cache skips its tick and
// tries again on the next one.
const size_t kMostTimerFlushesAtOnce = 10;
const int kForcedFlushPauseMs = 1;

// One queued statement. A flagged statement is held only by the flag map, so
// the entry's weak reference dies once a later statement takes its flag.
struct SqlDBSQLInfo {
    std::shared_ptr<SqlDB_Sql> owned;
    std::weak_ptr<SqlDB_Sql> sql;
};

std::mutex sRunCacheMutex;
std::set<SqlDB_RunCache::SQLiteSqlsCacheInternal*> sRunCacheSet;

// Tells a reference that was never set or was reset from one whose connection has expired. An
// expired weak_ptr still has its control block, so owner_before orders it apart from an empty one;
// expired() is true for both.
bool isEmptyReference(const std::weak_ptr<SqlDB_Connection>& reference)
{
    const std::weak_ptr<SqlDB_Connection> none;
    return !reference.owner_before(none) && !none.owner_before(reference);
}

// Compares control blocks, which also works when the shared count is already zero, as it is while
// a connection is being destroyed.
bool sameOwner(const std::weak_ptr<SqlDB_Connection>& a, const std::weak_ptr<SqlDB_Connection>& b)
{
    return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

void logDroppedStatements(const std::string& owner, const char* reason,
                          const std::list<std::shared_ptr<SqlDB_Sql> >& sqls)
{
    for (const std::shared_ptr<SqlDB_Sql>& sql : sqls) {
        printerArgs(LOG_Level_ERROR, __FILE__, "poolRunSqls", __LINE__, "dropped statement of %s (%s): %s", owner,
                    std::string(reason), templateForLog(sql->templateText()));
    }
}

// The mutex guards the queue, flags, binding, counters and running mark. The name, thresholds and
// timer are set before the timer starts.
struct SqlDB_RunCache::SQLiteSqlsCacheInternal {
    std::mutex mutex;
    std::vector<SqlDBSQLInfo> queue;
    std::unordered_map<std::string, std::shared_ptr<SqlDB_Sql> > flags;
    uint32_t timeThreshold = 0;
    uint64_t lastFlush = 0;
    uint32_t countThreshold = 0;
    // Set while a batch executes outside the mutex; it keeps two batches of one cache from
    // overlapping.
    bool running = false;
    std::string name;
    std::shared_ptr<Timer> timer;
    std::weak_ptr<SqlDB_Connection> connection;
    uint64_t added = 0;

    // Caller holds mutex.
    void _addSql(const SqlDB_Sql& sql)
    {
        SqlDBSQLInfo entry;
        std::shared_ptr<SqlDB_Sql> copy = std::make_shared<SqlDB_Sql>(sql);
        entry.sql = copy;
        const std::string flag = copy->sqlFlag();
        // With flag "pos" queued twice, the second assignment frees the first statement. Its queue
        // entry stays but no longer locks, so only the second runs, at its own later place in the
        // queue.
        if (flag.empty())
            entry.owned = std::move(copy);
        else
            flags[flag] = std::move(copy);
        // Counts replaced statements too, so it can exceed the number that run.
        ++added;
        queue.push_back(std::move(entry));
    }

    // closing: the connection closing or being destroyed, which runs the
    // batch itself (its shared pointers may be gone); only when bound to it.
    bool poolRunSqls(bool force, SqlDB_Connection* closing = nullptr, bool unbind = false)
    {
        const uint64_t now = SqlSeam::now();
        std::vector<SqlDBSQLInfo> taken;
        std::unordered_map<std::string, std::shared_ptr<SqlDB_Sql> > takenFlags;
        std::shared_ptr<SqlDB_Connection> bound;
        bool unbound = false;
        {
            std::unique_lock<std::mutex> lock(mutex);
            if (force) {
                while (running) {
                    // The running flush needs this mutex to clear its mark, so it is released
                    // during the pause.
                    lock.unlock();
                    Thread::sleep(kForcedFlushPauseMs);
                    lock.lock();
                }
            } else {
                if (running) return true;
                // The first test keeps the unsigned subtraction from wrapping when another flush
                // stored a later time after now was read. With timeThreshold 5000 and lastFlush
                // 10000, the flush is due from 15000 on.
                const bool timeDue = now > lastFlush && now - lastFlush >= timeThreshold;
                if (!timeDue && queue.size() < countThreshold) return true;
            }
            if (closing != nullptr) {
                // A cache since bound to another connection keeps its queue, and the closing one
                // has nothing to do.
                if (!sameOwner(connection, closing->weak_from_this())) return true;
                // Done under the same lock as the swap: a statement added later finds no binding
                // and cannot reach the closing connection.
                if (unbind) connection.reset();
            } else {
                // The shared pointer keeps the connection alive until the batch has run.
                bound = connection.lock();
                // Bound to a connection whose destructor is starting: it
                // flushes this queue itself.
                if (!bound && !isEmptyReference(connection)) return !force;
                unbound = !bound;
            }
            // Taking the flags along with the queue means that a statement added during the batch
            // cannot replace one already taken.
            taken.swap(queue);
            takenFlags.swap(flags);
            lastFlush = now;
            running = true;
        }

        std::list<std::shared_ptr<SqlDB_Sql> > runList;
        for (const SqlDBSQLInfo& entry : taken) {
            // Replaced statements fail to lock and drop out; the rest keep their queue order.
            if (std::shared_ptr<SqlDB_Sql> sql = entry.sql.lock()) runList.push_back(std::move(sql));
        }
        bool ok = true;
        if (runList.empty()) {
        } else if (closing != nullptr) {
            ok = closing->doExecSqls(runList);
        } else if (unbound) {
            logDroppedStatements("cache " + name, "no connection bound", runList);
            ok = false;
        } else {
            ok = bound->doExecSqls(runList);
        }
        runList.clear();
        taken.clear();
        takenFlags.clear();
        {
            std::lock_guard<std::mutex> guard(mutex);
            // Cleared before bound is released: if that destroys the connection, a forced flush
            // during its teardown would otherwise wait here forever.
            running = false;
        }
        // Last: this may destroy the connection, and with it this cache.
        bound.reset();
        return ok;
    }

    void onPoolTimerProc(unsigned long)
    {
        {
            std::lock_guard<std::mutex> guard(sRunCacheMutex);
            if (sRunCacheSet.size() >= kMostTimerFlushesAtOnce) return;
            sRunCacheSet.insert(this);
        }
        SQLiteSqlsCacheInternal* self = this;
        poolRunSqls(false);
        // self may be gone by now: only its address is used.
        std::lock_guard<std::mutex> guard(sRunCacheMutex);
        sRunCacheSet.erase(self);
    }
};

SqlDB_RunCache::SqlDB_RunCache(const std::string& name, uint32_t countThreshold, uint32_t timeThresholdMs)
    : internal(new SQLiteSqlsCacheInternal())
{
    internal->name = name;
    internal->countThreshold = countThreshold;
    internal->timeThreshold = timeThresholdMs;
    internal->timer = std::make_shared<Timer>("SqlDB_RunCache");
    SQLiteSqlsCacheInternal* state = internal;
    internal->timer->start([state](unsigned long param) { state->onPoolTimerProc(param); }, 0, kTimerPeriodMs, 0);
    std::lock_guard<std::mutex> guard(g_cacheMutex);
    g_cacheSet.insert(this);
}

SqlDB_RunCache::~SqlDB_RunCache()
{
    {
        std::lock_guard<std::mutex> guard(g_cacheMutex);
        // Statistics reports read caches from this set under the same mutex, so erasing first
        // keeps them off a cache being destroyed.
        g_cacheSet.erase(this);
    }
    std::shared_ptr<Timer> timer = internal->timer;
    // The timer callback holds a raw pointer to internal, so it has to be finished before the
    // delete.
    timer->stopAndWait();
    internal->timer.reset();
    timer.reset();
    // Statements still queued are freed without being run or logged; a caller that needs them
    // flushes first.
    delete internal;
}

void SqlDB_RunCache::setDB(const std::shared_ptr<SqlDB_Connection>& connection)
{
    std::lock_guard<std::mutex> guard(internal->mutex);
    // Statements already queued go to the new connection. A null pointer unbinds the cache.
    internal->connection = connection;
}

void SqlDB_RunCache::addSql(const SqlDB_Sql& sql)
{
    std::lock_guard<std::mutex> guard(internal->mutex);
    internal->_addSql(sql);
}

void SqlDB_RunCache::addSqls(const std::vector<SqlDB_Sql>& sqls)
{
    std::lock_guard<std::mutex> guard(internal->mutex);
    // One lock for the whole loop keeps the statements adjacent and in a single batch.
    for (const SqlDB_Sql& sql : sqls) internal->_addSql(sql);
}

void SqlDB_RunCache::addSqls(const std::list<SqlDB_Sql>& sqls)
{
    std::lock_guard<std::mutex> guard(internal->mutex);
    for (const SqlDB_Sql& sql : sqls) internal->_addSql(sql);
}

bool SqlDB_RunCache::poolRunSqls(bool force)
{
    return internal->poolRunSqls(force);
}

bool SqlDB_RunCache::flushForClosing(SqlDB_Connection& connection, bool unbind)
{
    return internal->poolRunSqls(true, &connection, unbind);
}

void SqlDB_RunCache::clear()
{
    // Declared before the guard and so destroyed after it: the statements are freed with the mutex
    // already released. A batch already running is not affected.
    std::vector<SqlDBSQLInfo> dropped;
    std::unordered_map<std::string, std::shared_ptr<SqlDB_Sql> > droppedFlags;
    std::lock_guard<std::mutex> guard(internal->mutex);
    dropped.swap(internal->queue);
    droppedFlags.swap(internal->flags);
}

bool SqlDB_RunCache::isEmpty()
{
    std::lock_guard<std::mutex> guard(internal->mutex);
    // A batch taken but not yet finished still counts as content.
    return internal->queue.empty() && !internal->running;
}

std::string SqlDB_RunCache::name()
{
    return internal->name;
}

uint64_t SqlDB_RunCache::runCount()
{
    std::lock_guard<std::mutex> guard(internal->mutex);
    // Reading resets the counter: after five additions the first call returns 5 and the next 0.
    const uint64_t count = internal->added;
    internal->added = 0;
    return count;
}

uint64_t SqlDB_RunCache::cacheCount()
{
    std::lock_guard<std::mutex> guard(internal->mutex);
    // Includes entries whose statement was replaced, but not a batch being run.
    return internal->queue.size();
}

}  // namespace Base
}  // namespace Public
