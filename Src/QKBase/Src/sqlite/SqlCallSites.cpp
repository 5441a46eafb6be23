/*
 * Registers each connection in a process-wide set for its lifetime and adds up run counts and
 * milliseconds per call site, both under g_optMutex. A connection joins the shared statistics
 * reporter when constructed and leaves it when destroyed. That reporter clears the call-site map
 * with each report it makes, so the totals cover only the time since then.
 */
#include "SqlCallSites.h"

#include "Base/SqlDB_Connection.h"
#include "Base/SqlDB_Recordset.h"
#include "Base/SqlDB_Row.h"
#include "Base/SqlDB_RunCache.h"
#include "../Base/ReplaceableClock.h"
#include "SqlSeam.h"
#include "SqlitePrintObjectInstance.h"

namespace Public {
namespace Base {

std::mutex g_optMutex;
std::set<SqlDB_Connection*> g_connects;
std::map<std::string, SqlOptTimeInfo> g_optTimes;

namespace {
ReplaceableClock gSqlClock;
}

SqlDB_Connection::SqlDB_Connection()
{
    SqlitePrintObjectInstance::join();
    std::lock_guard<std::mutex> guard(g_optMutex);
    g_connects.insert(this);
}

SqlDB_Connection::~SqlDB_Connection()
{
    {
        // The lock ends with this block: leave() may wait for a running report step, and that step
        // takes g_optMutex itself.
        std::lock_guard<std::mutex> guard(g_optMutex);
        g_connects.erase(this);
    }
    SqlitePrintObjectInstance::leave();
}

bool SqlDB_Connection::connect(SQLiteConnectionError* error)
{
    if (error) error->code = 0;
    return true;
}

bool SqlDB_Connection::disconnect(SQLiteConnectionError* error)
{
    if (error) error->code = 0;
    return true;
}

bool SqlDB_Connection::doExecSqls(std::list<std::shared_ptr<SqlDB_Sql> >&)
{
    return false;
}

void SqlDB_Connection::_setRunCache(const std::shared_ptr<SqlDB_RunCache>& cache)
{
    if (!cache) return;
    // shared_from_this needs a shared_ptr that already owns the connection, so this cannot be
    // called from a constructor.
    cache->setDB(shared_from_this());
}

void SqlDB_Connection::SQLConnectionAddSqlOperation(const char* func, int line, uint64_t elapsedMs)
{
    if (func == nullptr) return;
    const std::string key = std::string(func) + ":" + std::to_string(line);
    std::lock_guard<std::mutex> guard(g_optMutex);
    SqlOptTimeInfo& info = g_optTimes[key];
    ++info.times;
    info.usedMs += elapsedMs;
}

SqlDB_Recordset::~SqlDB_Recordset() {}

namespace SqlSeam {

void setClock(Clock clock)
{
    gSqlClock.set(clock);
}

uint64_t now()
{
    return gSqlClock.now();
}

size_t liveConnectionCount()
{
    std::lock_guard<std::mutex> guard(g_optMutex);
    return g_connects.size();
}

uint64_t callSiteCalls(const std::string& key)
{
    std::lock_guard<std::mutex> guard(g_optMutex);
    // find, unlike operator[], leaves no empty record behind for an unknown key.
    auto found = g_optTimes.find(key);
    return found == g_optTimes.end() ? 0 : found->second.times;
}

}  // namespace SqlSeam
}  // namespace Base
}  // namespace Public
