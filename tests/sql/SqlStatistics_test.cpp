// The statistics reports: the memory line, the two call-site rankings and the
// statement caches' counters, logged at most every ten minutes of an injected
// clock, with their exact texts.
// ctest-link: sqlite3
#include "Base/SQLiteMemoryHooks.h"
#include "Base/SqlDB_Connection.h"
#include "Base/SqlDB_RunCache.h"
#include "LogEntries.h"
#include "SqlTestKit.h"
#include "sqlite/SqlSeam.h"

#include <gtest/gtest.h>

#include <atomic>

using namespace Public::Base;

namespace {

std::atomic<uint64_t>& fakeNow = SqlTestKit::injectedNow();

class SqlStatisticsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        nextReport();
        log.drain();
    }

    // Ten minutes later, one step; the messages it logged.
    std::vector<std::string> nextReport(uint64_t advanceMs = 600000)
    {
        fakeNow += advanceMs;
        SqlSeam::runStatisticsStep();
        std::vector<std::string> messages;
        for (const auto& entry : log.drain()) {
            EXPECT_EQ(entry->level, LOG_Level_INFO);
            messages.push_back(entry->message);
        }
        return messages;
    }

    // The message of the last step starting with prefix, or "".
    static std::string startingWith(const std::vector<std::string>& messages, const std::string& prefix)
    {
        for (const std::string& message : messages)
            if (message.compare(0, prefix.size(), prefix) == 0) return message;
        return "";
    }

    SqlTestKit::InjectedClock clock;
    TestSupport::LogEntries log;
};

// The log ends each entry itself: a message's own last line end is dropped.
std::string asLogged(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

}  // namespace

TEST_F(SqlStatisticsTest, MemoryLineInWholeMebibytes)
{
    const uint64_t base = SqlSeam::sqliteMemoryTotal();
    ASSERT_LT(base, 1048575u);
    void* block = _Base_Sqlite_MemMalloc(static_cast<int>(1048575 - base));
    EXPECT_EQ(startingWith(nextReport(), "printSqliteMemAllocInfo"), "printSqliteMemAllocInfo sqlite mem malloc size 0MB");

    void* oneMore = _Base_Sqlite_MemMalloc(1);
    // Not yet ten minutes: no line.
    EXPECT_EQ(startingWith(nextReport(599999), "printSqliteMemAllocInfo"), "");
    EXPECT_EQ(startingWith(nextReport(1), "printSqliteMemAllocInfo"), "printSqliteMemAllocInfo sqlite mem malloc size 1MB");
    _Base_Sqlite_MemFree(oneMore);
    _Base_Sqlite_MemFree(block);
}

TEST_F(SqlStatisticsTest, RankingsOfThirtyOneCallSites)
{
    // site:n runs n times (site:40 as often as site:39) and takes
    // 50 - n seconds and 999 ms (site:21 as long as site:20).
    for (int n = 10; n <= 40; ++n) {
        const int times = n == 40 ? 39 : n;
        const uint64_t totalMs = (n == 21 ? 30 : 50 - n) * 1000 + 999;
        SqlDB_Connection::SQLConnectionAddSqlOperation("site", n, totalMs);
        for (int i = 1; i < times; ++i) SqlDB_Connection::SQLConnectionAddSqlOperation("site", n, 0);
    }
    const std::vector<std::string> messages = nextReport();

    std::string byCount = "__onPoolPrintSQLStatistics_RunTimes dbcount:0 \r\n";
    std::vector<int> order = {40};
    for (int n = 39; n >= 11; --n) order.push_back(n);
    int rank = 0;
    for (int n : order) {
        const int times = n == 40 ? 39 : n;
        const int seconds = n == 21 ? 30 : 50 - n;
        byCount += "-- " + std::to_string(++rank) + ":sql flag:site:" + std::to_string(n) +
                   " times:" + std::to_string(times) + "  usedtime:" + std::to_string(seconds) + "S\r\n";
    }
    EXPECT_EQ(startingWith(messages, "__onPoolPrintSQLStatistics_RunTimes"), asLogged(byCount));

    std::string byTime = "__onPoolPrintSQLStatistics_UsedTimes dbcount:0 \r\n";
    order = {10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 21, 20};
    for (int n = 22; n <= 39; ++n) order.push_back(n);
    rank = 0;
    for (int n : order) {
        const int seconds = n == 21 ? 30 : 50 - n;
        byTime += "-- " + std::to_string(++rank) + ":sql flag:site:" + std::to_string(n) + " times:" + std::to_string(n) +
                  "  usedtime:" + std::to_string(seconds) + "S\r\n";
    }
    EXPECT_EQ(startingWith(messages, "__onPoolPrintSQLStatistics_UsedTimes"), asLogged(byTime));

    // Counted afresh: nothing ran since, so no ranking.
    EXPECT_EQ(startingWith(nextReport(), "__onPoolPrintSQLStatistics"), "");
}

TEST_F(SqlStatisticsTest, CallSitesKeysAndLongLines)
{
    for (uint64_t ms : {400, 700, 1900}) SqlDB_Connection::SQLConnectionAddSqlOperation("thrice", 7, ms);
    SqlDB_Connection::SQLConnectionAddSqlOperation("thrice", 8, 5);
    SqlDB_Connection::SQLConnectionAddSqlOperation(nullptr, 9, 5);
    const std::string longName(200, 'f');
    SqlDB_Connection::SQLConnectionAddSqlOperation(longName.c_str(), 1, 0);
    const std::string byCount = startingWith(nextReport(), "__onPoolPrintSQLStatistics_RunTimes");
    // Cut to the 128-byte line buffer, without its line end.
    const std::string cut = ("-- 3:sql flag:" + longName).substr(0, 127);
    EXPECT_EQ(byCount, "__onPoolPrintSQLStatistics_RunTimes dbcount:0 \r\n"
                       "-- 1:sql flag:thrice:7 times:3  usedtime:3S\r\n"
                       "-- 2:sql flag:thrice:8 times:1  usedtime:0S\r\n" +
                           cut);
}

TEST_F(SqlStatisticsTest, RunCacheLineWithAndWithoutCaches)
{
    EXPECT_EQ(startingWith(nextReport(), "__printSqlRunCache"), asLogged("__printSqlRunCache runcachecount:0 \r\n"));

    // Thresholds out of reach: the caches' timers never flush them.
    auto a = std::make_shared<SqlDB_RunCache>("a", 1000000, UINT32_MAX);
    a->addSql(SqlDB_Sql("one"));
    a->addSql(SqlDB_Sql("two"));
    {
        auto b = std::make_shared<SqlDB_RunCache>("b", 1000000, UINT32_MAX);
        const std::string line = startingWith(nextReport(), "__printSqlRunCache");
        EXPECT_EQ(line.find("__printSqlRunCache runcachecount:2 \r\n"), 0u) << line;
        EXPECT_NE((line + "\r\n").find(":runcache name:a runcount:2 cachecount:2 \r\n"), std::string::npos) << line;
        EXPECT_NE((line + "\r\n").find(":runcache name:b runcount:0 cachecount:0 \r\n"), std::string::npos) << line;
    }
    // The run count restarts with each report; the queued count stays.
    EXPECT_EQ(startingWith(nextReport(), "__printSqlRunCache"),
              asLogged("__printSqlRunCache runcachecount:1 \r\n-- 1:runcache name:a runcount:0 cachecount:2 \r\n"));
}
