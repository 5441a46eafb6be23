// The statement cache under threads: writers, timer flushes, forced flushes
// and clear at once; eleven caches whose timers fire together; connections
// destroyed while their cache's timer may be flushing. Rows are counted with
// the sqlite3 program.
// ctest-labels: threaded
// ctest-link: sqlite3
#include "Base/SqlDB_RunCache.h"
#include "Base/Timer.h"
#include "Eventually.h"
#include "RecordingConnection.h"
#include "SqlTestKit.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace Public::Base;

namespace {

std::string cli(const std::string& path, const std::string& query)
{
    return TestSupport::runCommand("sqlite3 '" + path + "' '" + query + "'");
}

// Bounded: each thread writes its own rows, count of them.
void writeFromThreads(SQLiteConnection& db, int threads, int rowsEach, int round)
{
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([&db, t, rowsEach, round] {
            for (int i = 0; i < rowsEach; ++i) {
                const std::string value = std::to_string(round) + "-" + std::to_string(t) + "-" + std::to_string(i);
                EXPECT_TRUE(db._exec("writer", __LINE__, SqlDB_Sql("insert into log(v) values(?)") << Value(value), false));
            }
        });
    }
    for (std::thread& writer : writers) writer.join();
}

}  // namespace

TEST(SqlRunCacheThreadsTest, WritersTimerForcedFlushesAndClear)
{
    TestSupport::TempDir dir;
    const std::string path = dir.file("w.db");
    // Time threshold 0: every timer tick flushes.
    auto cache = std::make_shared<SqlDB_RunCache>("writers", 1000000, 0);
    auto db = std::make_shared<SQLiteConnection>(path, true, CharsetEncoding_UTF8, cache);
    ASSERT_TRUE(db->connect());
    ASSERT_TRUE(db->_exec("test", __LINE__, SqlDB_Sql("create table log(v text unique)")));

    for (int round = 0; round < 2; ++round) {
        std::atomic<bool> stop{false};
        std::thread syncer([&] {
            while (!stop) {
                db->sync();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        // The first round also clears while the others write and flush.
        std::thread clearer([&] {
            for (int i = 0; i < 20 && round == 0 && !stop; ++i) {
                cache->clear();
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
            }
        });
        const std::string before = cli(path, "select count(*) from log");
        writeFromThreads(*db, 8, 400, round);
        stop = true;
        syncer.join();
        clearer.join();
        EXPECT_TRUE(db->sync());
        EXPECT_TRUE(cache->isEmpty());
        const int count = std::stoi(cli(path, "select count(*) from log"));
        if (round == 0) {
            EXPECT_LE(count, 3200);
        } else {
            // Without clear every write lands, once.
            EXPECT_EQ(count, std::stoi(before) + 3200);
        }
    }
}

TEST(SqlRunCacheThreadsTest, TenOfElevenCachesFlushAtOnce)
{
    std::vector<std::shared_ptr<RecordingConnection> > connections;
    std::vector<std::shared_ptr<SqlDB_RunCache> > caches;
    for (int i = 0; i < 11; ++i) {
        auto connection = std::make_shared<RecordingConnection>();
        connection->hold();
        // Count threshold 0: every tick flushes.
        auto cache = std::make_shared<SqlDB_RunCache>("c" + std::to_string(i), 0, 1000000);
        connection->setRunCache(cache);
        cache->addSql(SqlDB_Sql("S" + std::to_string(i)));
        connections.push_back(connection);
        caches.push_back(cache);
    }
    const auto runningNow = [&] {
        int total = 0;
        for (auto& connection : connections) total += connection->running();
        return total;
    };
    const auto releaseAll = [&] {
        for (auto& connection : connections) connection->letGo();
    };
    ASSERT_TRUE(TestSupport::eventually([&] { return runningNow() == 10; })) << runningNow();
    // Two more ticks, counted by a timer of the same period (a stopped
    // process has no ticks): the eleventh still waits its turn.
    std::atomic<int> ticks{0};
    Timer probe("probe");
    probe.start(Timer::Proc([&ticks](unsigned long) { ++ticks; }), 0, 1000, 0);
    ASSERT_TRUE(TestSupport::eventually([&] { return ticks.load() >= 3; }));
    probe.stopAndWait();
    EXPECT_EQ(runningNow(), 10);
    int waiting = -1;
    for (int i = 0; i < 11; ++i)
        if (connections[i]->running() == 0) waiting = i;
    ASSERT_GE(waiting, 0);
    EXPECT_TRUE(connections[waiting]->batches().empty());
    EXPECT_FALSE(caches[waiting]->isEmpty());

    releaseAll();
    // The eleventh may flush before a released one has recorded its batch.
    EXPECT_TRUE(TestSupport::eventually([&] {
        for (auto& connection : connections)
            if (connection->batches().empty()) return false;
        return true;
    }));
    for (int i = 0; i < 11; ++i)
        EXPECT_EQ(connections[i]->batches(), std::vector<RecordingConnection::Batch>{{"S" + std::to_string(i)}});
}

TEST(SqlRunCacheThreadsTest, DestroyedConnectionsLoseNoAcceptedWrite)
{
    TestSupport::TempDir dir;
    for (int round = 0; round < 10; ++round) {
        const std::string path = dir.file("d" + std::to_string(round) + ".db");
        // Flushes on every tick, so a timer flush may meet the destructor.
        auto cache = std::make_shared<SqlDB_RunCache>("dying", 0, 0);
        auto db = std::make_shared<SQLiteConnection>(path, true, CharsetEncoding_UTF8, cache);
        ASSERT_TRUE(db->connect());
        ASSERT_TRUE(db->_exec("test", __LINE__, SqlDB_Sql("create table log(v text)")));
        for (int i = 0; i < 200; ++i)
            ASSERT_TRUE(db->_exec("test", __LINE__, SqlDB_Sql("insert into log(v) values(?)") << Value(i), false));
        std::weak_ptr<SQLiteConnection> gone = db;
        std::thread destroyer([&db] { db.reset(); });
        destroyer.join();
        // A timer flush running at the reset holds the connection until it
        // ends; the connection is destroyed, and flushes, on that thread.
        ASSERT_TRUE(TestSupport::eventually([&] { return gone.expired() && cache->isEmpty(); }));
        EXPECT_EQ(cli(path, "select count(*) from log"), "200\n");
        // Unbound now: later statements are dropped, not kept.
        cache->addSql(SqlDB_Sql("insert into log(v) values(1)"));
        EXPECT_FALSE(cache->poolRunSqls(true));
        EXPECT_TRUE(cache->isEmpty());
    }
}
