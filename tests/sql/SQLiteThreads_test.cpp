// One connection shared by several threads, and two connections on one file.
// ctest-labels: threaded
// ctest-link: sqlite3
#include "Base/Thread.h"
#include "SqlTestKit.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace Public::Base;
using SqlTestKit::connected;
using SqlTestKit::rowsOf;

namespace {

// Together these give 8 * 20 = 160 batches and 1600 rows, the totals checked at the end of the
// first test.
const int kThreads = 8;
const int kBatches = 20;
const int kRowsPerBatch = 10;

// Thread, batch and seq together are unique in the table, so a batch run twice would break the
// constraint and be counted as a failure.
std::list<SqlDB_Sql> batchOf(int thread, int batch)
{
    std::list<SqlDB_Sql> statements;
    for (int i = 0; i < kRowsPerBatch; ++i) {
        statements.push_back(SqlDB_Sql("insert into w(thread, batch, seq) values(?, ?, ?)")
                             << Value(thread) << Value(batch) << Value(i));
    }
    return statements;
}

}  // namespace

TEST(SQLiteThreadsTest, EightWritersAndAReaderShareOneConnection)
{
    TestSupport::TempDir dir;
    auto db = connected(dir.file("shared.db"));
    ASSERT_TRUE(db->setSynchronousMode(SQLiteConnection::SynchronousMode_OFF));
    // Ids are handed out in insertion order, so ten inserts in a row span max(id) - min(id) = 9. A
    // row from another batch in between widens the span, which is what the last query looks for.
    ASSERT_TRUE(db->_exec("test", __LINE__,
                          SqlDB_Sql("create table w(id integer primary key autoincrement, thread, batch, seq, "
                                    "unique(thread, batch, seq))")));
    std::atomic<int> failures{0};
    std::atomic<bool> writing{true};
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the thread runs. The rest is
        // captured by reference and stays alive until the joins below.
        writers.emplace_back([&, t] {
            for (int b = 0; b < kBatches; ++b) {
                if (!db->_exec("writer", __LINE__, batchOf(t, b))) ++failures;
            }
        });
    }
    // A plain integer is enough: after the reader starts, no other thread touches it.
    uint32_t lastCount = 0;
    std::thread reader([&] {
        while (writing) {
            const uint32_t count = db->_count("reader", __LINE__, SqlDB_Sql("select * from w"));
            // Queries share the writers' handle, so they may see a batch in
            // flight, but rows never go away.
            if (count < lastCount) ++failures;
            lastCount = count;
        }
    });
    for (std::thread& writer : writers) writer.join();
    // The flag may fall only after the writers are done, so that the reader runs beside them, and
    // before the reader's join, which would otherwise wait forever.
    writing = false;
    reader.join();

    EXPECT_EQ(failures.load(), 0);
    // Both numbers must be 1600: none lost and none doubled. The dashes keep thread 1, batch 11
    // apart from thread 11, batch 1.
    EXPECT_EQ(rowsOf(*db, "select count(*), count(distinct thread || '-' || batch || '-' || seq) from w"),
              std::vector<std::string>{std::to_string(kThreads * kBatches * kRowsPerBatch) + "|" +
                                       std::to_string(kThreads * kBatches * kRowsPerBatch)});
    // The rows of each batch follow each other: batches never interleave.
    EXPECT_EQ(rowsOf(*db, "select count(*) from (select thread, batch from w group by thread, batch "
                          "having max(id) - min(id) != " + std::to_string(kRowsPerBatch - 1) + ")"),
              std::vector<std::string>{"0"});
}

// While the dump fills d0 to d3 of the target, another thread writes pairs of rows to a table of
// its own through the same connection. Neither may fail or lose rows.
TEST(SQLiteThreadsTest, DumpBesideWritesOnTheSameConnection)
{
    auto source = connected();
    std::list<SqlDB_Sql> fill;
    for (int t = 0; t < 4; ++t) {
        fill.push_back(SqlDB_Sql("create table d" + std::to_string(t) + "(id integer primary key, v)"));
        for (int i = 0; i < 50; ++i) {
            fill.push_back(SqlDB_Sql("insert into d" + std::to_string(t) + " values(?, ?)") << Value(i) << Value("v"));
        }
    }
    ASSERT_TRUE(source->_exec("test", __LINE__, fill));
    auto target = connected();
    std::list<SqlDB_Sql> schema;
    for (int t = 0; t < 4; ++t) schema.push_back(SqlDB_Sql("create table d" + std::to_string(t) + "(id integer primary key, v)"));
    schema.push_back(SqlDB_Sql("create table side(id integer primary key, v)"));
    ASSERT_TRUE(target->_exec("test", __LINE__, schema));

    std::atomic<int> sideFailures{0};
    std::atomic<bool> dumping{true};
    std::thread side([&] {
        // The loop lasts as long as the dump and does at least 20 rounds, so there are side writes
        // even if the dump ends at once.
        for (int i = 0; dumping || i < 20; ++i) {
            if (!target->_exec("side", __LINE__,
                               std::list<SqlDB_Sql>{SqlDB_Sql("insert into side(v) values(?)") << Value(i),
                                                    SqlDB_Sql("insert into side(v) values(?)") << Value(i)})) {
                ++sideFailures;
            }
        }
    });
    // The result is stored and checked after the join. Leaving the test with a thread still
    // joinable would end the program.
    const bool dumped = target->dumpDBBySql(source);
    // Without this the side thread would keep looping and the join would not return.
    dumping = false;
    side.join();
    EXPECT_TRUE(dumped);
    EXPECT_EQ(sideFailures.load(), 0);
    for (int t = 0; t < 4; ++t) {
        EXPECT_EQ(rowsOf(*target, "select count(*) from d" + std::to_string(t)), std::vector<std::string>{"50"});
    }
    // Rows go in two at a time, so an odd count would mean that half a pair was lost.
    EXPECT_EQ(rowsOf(*target, "select count(*) % 2 from side"), std::vector<std::string>{"0"});
}

TEST(SQLiteThreadsTest, SecondConnectionWaitsForTheWriterHoldingTheLock)
{
    TestSupport::TempDir dir;
    const std::string path = dir.file("two.db");
    auto first = connected(path);
    ASSERT_TRUE(first->_exec("test", __LINE__, SqlDB_Sql("create table t(id integer primary key, who)")));
    auto second = connected(path);

    // The first holds a write transaction open for a while.
    ASSERT_TRUE(first->_exec("test", __LINE__, SqlDB_Sql("begin exclusive")));
    ASSERT_TRUE(first->_exec("test", __LINE__, SqlDB_Sql("insert into t values(1, 'first')")));
    std::atomic<bool> secondDone{false};
    // The insert blocks on the first connection's lock, so it needs its own thread: this one has
    // to issue the commit that releases it.
    std::thread writer([&] {
        EXPECT_TRUE(second->_exec("test", __LINE__,
                                  std::list<SqlDB_Sql>{SqlDB_Sql("insert into t values(2, 'second')"),
                                                       SqlDB_Sql("insert into t values(3, 'second')")}));
        // The flag is set whether or not the inserts worked, so giving up early on a locked
        // database is also caught by the check after the sleep.
        secondDone = true;
    });
    Thread::sleep(300);
    EXPECT_FALSE(secondDone.load());
    ASSERT_TRUE(first->_exec("test", __LINE__, SqlDB_Sql("commit")));
    writer.join();
    // Read by a separate program, the file shows that the waiting batch went in whole once the
    // lock was released.
    EXPECT_EQ(TestSupport::sqliteQuery(path, "select id, who from t order by id;"), "1|first\n2|second\n3|second\n");
}
