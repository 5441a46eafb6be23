/*
 * Logs periodic statistics about SQLite memory, call sites and statement caches from one timer
 * shared by all connections. join() creates the reporter for the first user and leave() gives it
 * up with the last. Each timer step runs the three reports in turn under gStepMutex, and each
 * report keeps its own time of last output. Figures are copied under the lock of their owner and
 * logged after it is released.
 */
#include "SqlitePrintObjectInstance.h"

#include "Base/PrintLog.h"
#include "Base/SqlDB_RunCache.h"
#include "Base/StringEx.h"
#include "SQLiteMemoryTotal.h"
#include "SqlCallSites.h"
#include "SqlRunCacheRegistry.h"
#include "SqlSeam.h"

#include <map>
#include <vector>

namespace Public {
namespace Base {
namespace {

const uint32_t kStepPeriodMs = 1000;
// A report comes when more than this has passed since the previous one.
const uint64_t kReportQuietMs = 599999;
const int kRankedLines = 30;
const int kLineBytes = 128;

std::mutex g_sharedPrintObjectMutex;
std::shared_ptr<SqlitePrintObjectInstance> g_sharedPrintObject;
// Joins minus leaves, guarded by g_sharedPrintObjectMutex.
size_t g_printObjectUsers = 0;

// Steps never overlap, also across a reporter stopping and its successor.
std::mutex gStepMutex;
uint64_t g_prevOptTime = 0;
uint64_t g_prevCacheTime = 0;
uint64_t gPrevPrintTime = 0;

struct SqlOptTimeFlagInfo {
    uint64_t count;
    uint64_t total;
    std::string key;
};

struct SqlCacheInfo {
    std::string name;
    uint64_t runCount;
    uint64_t cacheCount;
};

std::string formatLine(const char* format, const std::vector<Value>& values)
{
    char line[kLineBytes];
    // Leaves a valid empty string should the formatter write nothing.
    line[0] = '\0';
    StringEx::_snprintf_x(line, kLineBytes, format, values);
    return line;
}

// At most 30 lines, from the largest down; equal ones in descending key order.
std::string rankedLines(const std::multimap<uint64_t, SqlOptTimeFlagInfo>& ranking)
{
    std::string text;
    int number = 0;
    for (auto it = ranking.rbegin(); it != ranking.rend() && number < kRankedLines; ++it) {
        const SqlOptTimeFlagInfo& info = it->second;
        // The time is cut to whole seconds, so a total of 1999 ms prints as 1.
        text += formatLine("-- %d:sql flag:%s times:%llu  usedtime:%lluS\r\n",
                           {Value(++number), Value(info.key), Value(static_cast<unsigned long long>(info.count)),
                            Value(static_cast<unsigned long long>(info.total / 1000))});
    }
    return text;
}

void printSQLConnectionSqlOperation()
{
    std::multimap<uint64_t, SqlOptTimeFlagInfo> byCount;
    std::multimap<uint64_t, SqlOptTimeFlagInfo> byTotal;
    uint64_t dbcount = 0;
    {
        std::lock_guard<std::mutex> guard(g_optMutex);
        const uint64_t now = SqlSeam::now();
        // With a previous report at 1000, a step at 600999 still returns and one at 601000
        // reports.
        if (now - g_prevOptTime <= kReportQuietMs) return;
        for (const auto& entry : g_optTimes) {
            const SqlOptTimeFlagInfo info{entry.second.times, entry.second.usedMs, entry.first};
            // A multimap keeps call sites with equal figures. They are inserted in ascending key
            // order and stay so among equals, hence the descending order when read from the back.
            byCount.emplace(info.count, info);
            byTotal.emplace(info.total, info);
        }
        // Starts a new period: the next report counts only calls made from here on.
        g_optTimes.clear();
        g_prevOptTime = now;
        dbcount = g_connects.size();
    }
    // The report time has already moved on, so a period without calls is used up silently.
    if (byCount.empty()) return;
    printerArgs(LOG_Level_INFO, __FILE__, "printSQLConnectionSqlOperation", __LINE__,
                "__onPoolPrintSQLStatistics_RunTimes dbcount:%llu \r\n%s", static_cast<unsigned long long>(dbcount),
                rankedLines(byCount));
    printerArgs(LOG_Level_INFO, __FILE__, "printSQLConnectionSqlOperation", __LINE__,
                "__onPoolPrintSQLStatistics_UsedTimes dbcount:%llu \r\n%s", static_cast<unsigned long long>(dbcount),
                rankedLines(byTotal));
}

void printSqlRunCache()
{
    const uint64_t now = SqlSeam::now();
    if (now - g_prevCacheTime <= kReportQuietMs) return;
    g_prevCacheTime = now;
    std::vector<SqlCacheInfo> caches;
    {
        std::lock_guard<std::mutex> guard(g_cacheMutex);
        // Holding g_cacheMutex keeps every listed cache alive, because a destructor must take it
        // to remove itself. runCount() also resets the counter, so the report shows additions
        // since the previous one.
        for (SqlDB_RunCache* cache : g_cacheSet) caches.push_back({cache->name(), cache->runCount(), cache->cacheCount()});
    }
    std::string text;
    int number = 0;
    for (const SqlCacheInfo& cache : caches) {
        text += formatLine("-- %d:runcache name:%s runcount:%llu cachecount:%llu \r\n",
                           {Value(++number), Value(cache.name), Value(static_cast<unsigned long long>(cache.runCount)),
                            Value(static_cast<unsigned long long>(cache.cacheCount))});
    }
    printerArgs(LOG_Level_INFO, __FILE__, "printSqlRunCache", __LINE__, "__printSqlRunCache runcachecount:%llu \r\n%s",
                static_cast<unsigned long long>(caches.size()), text);
}

void reportStep()
{
    std::lock_guard<std::mutex> guard(gStepMutex);
    const uint64_t now = SqlSeam::now();
    // The zero test lets the very first step report memory even when the clock still reads less
    // than ten minutes.
    if (gPrevPrintTime == 0 || now - gPrevPrintTime > kReportQuietMs) {
        printerArgs(LOG_Level_INFO, __FILE__, "printSqliteMemAllocInfo", __LINE__,
                    "printSqliteMemAllocInfo sqlite mem malloc size %lluMB",
                    static_cast<unsigned long long>(sqliteMemoryTotal() >> 20));
        gPrevPrintTime = now;
    }
    printSQLConnectionSqlOperation();
    printSqlRunCache();
}

void warnOnceWithoutMemoryHooks()
{
    static std::once_flag warned;
    // The hooks are checked only at the first join in the process, so the warning appears at most
    // once however many connections follow.
    std::call_once(warned, [] {
        if (sqliteMemoryHooksInstalled()) return;
        printerArgs(LOG_Level_WARN, __FILE__, "SqlitePrintObjectInstance", __LINE__,
                    "sqlite3_config(SQLITE_CONFIG_MALLOC) refused: SQLite was initialised before libQKBase was "
                    "loaded, so its memory is not counted");
    });
}

}  // namespace

SqlitePrintObjectInstance::SqlitePrintObjectInstance() : timer(std::make_shared<Timer>("SqlitePoolTimerObjectInstance"))
{
    SqlitePrintObjectInstance* self = this;
    // The callback keeps a raw pointer, which is valid because the destructor stops the timer
    // before the object goes away.
    timer->start([self](unsigned long param) { self->onPoolTimerProc(param); }, 0, kStepPeriodMs, 0);
}

SqlitePrintObjectInstance::~SqlitePrintObjectInstance()
{
    timer->stopAndWait();
    timer.reset();
}

void SqlitePrintObjectInstance::onPoolTimerProc(unsigned long)
{
    reportStep();
}

void SqlitePrintObjectInstance::join()
{
    warnOnceWithoutMemoryHooks();
    std::lock_guard<std::mutex> guard(g_sharedPrintObjectMutex);
    // Created under the lock, so connections made at the same time share one reporter. After the
    // last leave, a new join makes a fresh one.
    if (g_printObjectUsers++ == 0) g_sharedPrintObject = std::make_shared<SqlitePrintObjectInstance>();
}

void SqlitePrintObjectInstance::leave()
{
    std::shared_ptr<SqlitePrintObjectInstance> last;
    {
        std::lock_guard<std::mutex> guard(g_sharedPrintObjectMutex);
        // Each call must match an earlier join(), as the unsigned count would wrap below zero.
        // Swapping moves the reporter into last, which is destroyed when the function returns.
        if (--g_printObjectUsers == 0) last.swap(g_sharedPrintObject);
    }
    // Stopped outside the lock: its running step may take other locks.
}

namespace SqlSeam {

void runStatisticsStep()
{
    reportStep();
}

bool statisticsReporterRunning()
{
    std::lock_guard<std::mutex> guard(g_sharedPrintObjectMutex);
    // Turns false as soon as the last user has left, even if the old reporter is still finishing a
    // step.
    return g_sharedPrintObject != nullptr;
}

}  // namespace SqlSeam
}  // namespace Base
}  // namespace Public
