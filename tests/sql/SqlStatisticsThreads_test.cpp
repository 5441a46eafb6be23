// Call sites recorded from many threads while reports run and connections
// (which share the reporter) come and go.
// ctest-labels: threaded
// ctest-link: sqlite3
#include "SqlTestKit.h"
#include "sqlite/SqlSeam.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace Public::Base;

TEST(SqlStatisticsThreadsTest, RecordingReportingAndConnections)
{
    SqlTestKit::InjectedClock clock;
    std::atomic<uint64_t>& fakeNow = SqlTestKit::injectedNow();
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 2000; ++i) SqlDB_Connection::SQLConnectionAddSqlOperation("thread", t * 100 + i % 50, 1);
        });
    }
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 20; ++i) {
                auto db = SqlTestKit::connected();
                db->_exec("test", __LINE__, SqlDB_Sql("create table t(v)"));
            }
        });
    }
    threads.emplace_back([&fakeNow] {
        for (int i = 0; i < 20; ++i) {
            fakeNow += 600000;
            SqlSeam::runStatisticsStep();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(SqlSeam::liveConnectionCount(), 0u);
    // The reporter went with the last connection.
    EXPECT_FALSE(SqlSeam::statisticsReporterRunning());
}
