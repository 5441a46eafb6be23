// The write-behind statement cache: which statements a flush runs and when,
// its counters, binding to connections, and that writes _exec accepted reach
// the file (counted with the sqlite3 program). Time runs on an injected clock.
// ctest-link: sqlite3
#include "Base/SqlDB_RunCache.h"
#include "Eventually.h"
#include "LogCapture.h"
#include "RecordingConnection.h"
#include "SqlTestKit.h"
#include "TestSupport.h"
#include "sqlite/SqlSeam.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace Public::Base;
using RecordingBatch = RecordingConnection::Batch;

namespace {

std::atomic<uint64_t>& fakeNow = SqlTestKit::injectedNow();
// A time threshold the injected clock never reaches: only the count or a
// forced flush empties such a cache.
const uint32_t kNever = UINT32_MAX;

class SqlRunCacheTest : public ::testing::Test {
protected:
    SqlTestKit::InjectedClock clock;
};

SqlDB_Sql flagged(const std::string& text, const std::string& flag)
{
    return SqlDB_Sql(text, flag);
}

std::string cli(const std::string& path, const std::string& query)
{
    return TestSupport::runCommand("sqlite3 '" + path + "' '" + query + "'");
}

// A file database with table log(id, v) whose statements go through cache.
std::shared_ptr<SQLiteConnection> fileWithCache(const std::string& path, const std::shared_ptr<SqlDB_RunCache>& cache)
{
    auto db = std::make_shared<SQLiteConnection>(path, true, CharsetEncoding_UTF8, cache);
    EXPECT_TRUE(db->connect());
    EXPECT_TRUE(db->_exec("test", __LINE__, SqlDB_Sql("create table log(id integer primary key autoincrement, v text unique)")));
    return db;
}

}  // namespace

TEST_F(SqlRunCacheTest, FlaggedStatementsRunOnceAtTheirOwnPlace)
{
    TestSupport::TempDir dir;
    auto cache = std::make_shared<SqlDB_RunCache>("flags", 1000000, kNever);
    auto db = fileWithCache(dir.file("f.db"), cache);

    ASSERT_TRUE(db->_exec("test", __LINE__, flagged("insert into log(v) values('A1')", "A"), false));
    ASSERT_TRUE(db->_exec("test", __LINE__, SqlDB_Sql("insert into log(v) values('U')"), false));
    ASSERT_TRUE(db->_exec("test", __LINE__, flagged("insert into log(v) values('A2')", "A"), false));
    EXPECT_EQ(cache->cacheCount(), 3u);
    // Queued writes are not seen by queries.
    EXPECT_EQ(db->_count("test", __LINE__, SqlDB_Sql("select * from log")), 0u);
    ASSERT_TRUE(db->sync());
    EXPECT_EQ(cli(dir.file("f.db"), "select v from log order by id"), "U\nA2\n");

    // The same flag after a flush runs again, in the next batch.
    ASSERT_TRUE(db->_exec("test", __LINE__, flagged("insert into log(v) values('A3')", "A"), false));
    ASSERT_TRUE(db->sync());
    EXPECT_EQ(cli(dir.file("f.db"), "select v from log order by id"), "U\nA2\nA3\n");
}

TEST_F(SqlRunCacheTest, UnforcedFlushFollowsTheThresholds)
{
    struct Case {
        const char* name;
        uint32_t countThreshold;
        uint32_t timeThresholdMs;
        std::vector<std::pair<std::string, std::string> > added;  // text, flag
        uint64_t advanceMs;
        RecordingBatch expected;  // empty: no flush
    };
    const std::vector<Case> cases = {
        {"count reached", 2, 1000000, {{"U1", ""}, {"U2", ""}}, 0, {"U1", "U2"}},
        {"below both", 3, 5000, {{"U1", ""}, {"U2", ""}}, 4999, {}},
        {"time passed", 100, 5000, {{"U1", ""}}, 5000, {"U1"}},
        {"count 0", 0, 1000000, {{"U1", ""}}, 0, {"U1"}},
        {"time 0, clock moved", 100, 0, {{"U1", ""}}, 1, {"U1"}},
        {"time 0, clock still", 100, 0, {{"U1", ""}}, 0, {}},
        {"replaced entries count", 2, 1000000, {{"A1", "A"}, {"A2", "A"}}, 0, {"A2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fakeNow += 10000000;
        auto connection = std::make_shared<RecordingConnection>();
        auto cache = std::make_shared<SqlDB_RunCache>(c.name, c.countThreshold, c.timeThresholdMs);
        connection->setRunCache(cache);
        // An empty forced flush sets the time of the last flush.
        ASSERT_TRUE(cache->poolRunSqls(true));
        for (const auto& statement : c.added) cache->addSql(flagged(statement.first, statement.second));
        fakeNow += c.advanceMs;
        EXPECT_TRUE(cache->poolRunSqls(false));
        if (c.expected.empty()) {
            EXPECT_TRUE(connection->batches().empty());
            EXPECT_EQ(cache->cacheCount(), c.added.size());
        } else {
            // The cache's timer may have taken the same flush first.
            EXPECT_TRUE(TestSupport::eventually([&] { return connection->batches().size() == 1; }));
            EXPECT_EQ(connection->batches(), std::vector<RecordingBatch>{c.expected});
            EXPECT_TRUE(cache->isEmpty());
        }
    }
}

TEST_F(SqlRunCacheTest, ForcedFlushWaitsForTheRunningOne)
{
    auto connection = std::make_shared<RecordingConnection>();
    auto cache = std::make_shared<SqlDB_RunCache>("forced", 1000000, kNever);
    connection->setRunCache(cache);
    connection->hold();
    cache->addSql(SqlDB_Sql("S1"));
    std::thread first([&] { EXPECT_TRUE(cache->poolRunSqls(true)); });
    ASSERT_TRUE(TestSupport::eventually([&] { return connection->running() == 1; }));
    // Nothing queued, yet a flush runs.
    EXPECT_FALSE(cache->isEmpty());
    EXPECT_TRUE(cache->poolRunSqls(false));

    cache->addSql(SqlDB_Sql("S2"));
    std::atomic<bool> secondDone{false};
    std::thread second([&] {
        EXPECT_TRUE(cache->poolRunSqls(true));
        secondDone = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(connection->running(), 1);
    EXPECT_FALSE(secondDone.load());
    connection->letGo();
    first.join();
    second.join();
    EXPECT_EQ(connection->batches(), (std::vector<RecordingBatch>{{"S1"}, {"S2"}}));
    EXPECT_TRUE(cache->isEmpty());
}

TEST_F(SqlRunCacheTest, CountersClearAndDestruction)
{
    auto connection = std::make_shared<RecordingConnection>();
    auto cache = std::make_shared<SqlDB_RunCache>("counters", 1000000, kNever);
    connection->setRunCache(cache);
    EXPECT_EQ(cache->name(), "counters");
    cache->addSqls(std::vector<SqlDB_Sql>{flagged("A1", "A"), flagged("A2", "A")});
    cache->addSqls(std::list<SqlDB_Sql>{SqlDB_Sql("U")});
    EXPECT_EQ(cache->runCount(), 3u);
    EXPECT_EQ(cache->runCount(), 0u);
    EXPECT_EQ(cache->cacheCount(), 3u);
    EXPECT_EQ(cache->cacheCount(), 3u);

    // clear drops without running; the added count stays as it was.
    cache->clear();
    EXPECT_EQ(cache->cacheCount(), 0u);
    EXPECT_TRUE(cache->isEmpty());
    EXPECT_TRUE(cache->poolRunSqls(true));
    EXPECT_TRUE(connection->batches().empty());

    // A destroyed cache runs none of what waited.
    cache->addSql(SqlDB_Sql("never"));
    cache.reset();
    EXPECT_TRUE(connection->batches().empty());
}

TEST_F(SqlRunCacheTest, WritesReachTheFileHoweverTheConnectionEnds)
{
    const int rows = 10000;
    for (const char* ending : {"sync", "disconnect", "destructor"}) {
        SCOPED_TRACE(ending);
        TestSupport::TempDir dir;
        const std::string path = dir.file("rows.db");
        // Given to the constructor: connect binds it.
        auto cache = std::make_shared<SqlDB_RunCache>("rows", 1000000, kNever);
        auto db = fileWithCache(path, cache);
        for (int i = 0; i < rows; ++i)
            ASSERT_TRUE(db->_exec("test", __LINE__, SqlDB_Sql("insert into log(v) values(?)") << Value(i), false));
        EXPECT_EQ(cli(path, "select count(*) from log"), "0\n");
        if (std::string(ending) == "sync") EXPECT_TRUE(db->sync());
        if (std::string(ending) == "disconnect") EXPECT_TRUE(db->disconnect());
        if (std::string(ending) == "destructor") db.reset();
        EXPECT_EQ(cli(path, "select count(*), min(v), max(v) from log"), "10000|0|9999\n");
        EXPECT_TRUE(cache->isEmpty());
    }
}

TEST_F(SqlRunCacheTest, DroppedStatementsAreLoggedWithTheirTemplates)
{
    TestSupport::LogCapture log;
    // Never bound: the flush drops and says so.
    auto lonely = std::make_shared<SqlDB_RunCache>("lonely", 1000000, kNever);
    lonely->addSql(SqlDB_Sql("insert into log(v) values(?)") << Value("secret"));
    EXPECT_FALSE(lonely->poolRunSqls(true));
    EXPECT_EQ(lonely->cacheCount(), 0u);
    EXPECT_TRUE(log.contains("dropped statement of cache lonely (no connection bound): insert into log(v) values(?)"));

    // A failing statement is dropped alone; the rest of the batch lands.
    TestSupport::TempDir dir;
    auto cache = std::make_shared<SqlDB_RunCache>("batch", 1000000, kNever);
    auto db = fileWithCache(dir.file("b.db"), cache);
    ASSERT_TRUE(db->_exec("test", __LINE__, SqlDB_Sql("insert into log(v) values('x')"), false));
    ASSERT_TRUE(db->_exec("test", __LINE__, SqlDB_Sql("insert into log(v) values(?)") << Value("x"), false));
    ASSERT_TRUE(db->_exec("test", __LINE__, SqlDB_Sql("insert into log(v) values('y')"), false));
    SQLiteConnectionError error;
    EXPECT_FALSE(db->sync(&error));
    EXPECT_EQ(cli(dir.file("b.db"), "select v from log order by id"), "x\ny\n");
    EXPECT_TRUE(log.contains("insert into log(v) values(?)"));
    EXPECT_FALSE(log.contains("secret"));

    // A value statement text cannot carry is refused before it is queued.
    EXPECT_FALSE(db->_exec("test", __LINE__, SqlDB_Sql("insert into log(v) values(?)") << Value(std::string("a\0b", 3)),
                           false, &error));
    EXPECT_EQ(error.code, 1);
    EXPECT_EQ(cache->cacheCount(), 0u);
}

TEST_F(SqlRunCacheTest, AttachingAndDetaching)
{
    TestSupport::TempDir dir;
    auto db = SqlTestKit::connected(dir.file("a.db"));
    ASSERT_TRUE(db->_exec("test", __LINE__, SqlDB_Sql("create table log(v text)")));
    EXPECT_FALSE(db->sync());

    auto first = std::make_shared<SqlDB_RunCache>("first", 1000000, kNever);
    auto second = std::make_shared<SqlDB_RunCache>("second", 1000000, kNever);
    db->setRunCache(first);
    db->setRunCache(second);
    EXPECT_EQ(db->runCache(), first);
    ASSERT_TRUE(db->_exec("test", __LINE__, SqlDB_Sql("insert into log values('one')"), false));
    EXPECT_EQ(first->cacheCount(), 1u);

    // Detaching runs what the old cache held here.
    db->setRunCache(nullptr);
    EXPECT_EQ(db->runCache(), nullptr);
    EXPECT_EQ(first->cacheCount(), 0u);
    EXPECT_TRUE(first->poolRunSqls(true));
    db->setRunCache(second);
    EXPECT_EQ(db->runCache(), second);
    ASSERT_TRUE(db->_exec("test", __LINE__, SqlDB_Sql("insert into log values('two')"), true));
    EXPECT_EQ(cli(dir.file("a.db"), "select v from log"), "one\ntwo\n");

    // Binding needs a connection owned by a shared pointer.
    SQLiteConnection unowned(CharsetEncoding_UTF8);
    EXPECT_THROW(unowned.setRunCache(first), std::bad_weak_ptr);
}

// A cache detached from its connection, or replaced, runs what it holds on
// that connection first: a write _exec accepted is not left in a cache the
// connection no longer flushes. What can no longer run is logged.
TEST_F(SqlRunCacheTest, DetachedCacheRunsWhatItHolds)
{
    TestSupport::TempDir dir;
    const std::string path = dir.file("d.db");
    auto cache = std::make_shared<SqlDB_RunCache>("detached", 1000000, kNever);
    auto db = fileWithCache(path, cache);
    ASSERT_TRUE(db->_exec("test", __LINE__, SqlDB_Sql("insert into log(v) values('kept')"), false));
    EXPECT_EQ(cache->cacheCount(), 1u);
    db->setRunCache(nullptr);
    db.reset();
    EXPECT_EQ(cache->cacheCount(), 0u);
    EXPECT_TRUE(cache->poolRunSqls(true));
    EXPECT_EQ(cli(path, "select v from log"), "kept\n");

    // Replaced: the first cache's statement lands before the second's.
    auto again = fileWithCache(dir.file("r.db"), cache);
    auto second = std::make_shared<SqlDB_RunCache>("second", 1000000, kNever);
    ASSERT_TRUE(again->_exec("test", __LINE__, SqlDB_Sql("insert into log(v) values('first')"), false));
    again->setRunCache(nullptr);
    again->setRunCache(second);
    ASSERT_TRUE(again->_exec("test", __LINE__, SqlDB_Sql("insert into log(v) values('second')"), false));
    again.reset();
    EXPECT_EQ(cli(dir.file("r.db"), "select v from log order by id"), "first\nsecond\n");

    // Detached from a closed connection: the statement cannot run, and says so.
    TestSupport::LogCapture log;
    auto closed = fileWithCache(dir.file("c.db"), cache);
    ASSERT_TRUE(closed->disconnect());
    cache->addSql(SqlDB_Sql("insert into log(v) values(?)") << Value("late"));
    closed->setRunCache(nullptr);
    EXPECT_EQ(cache->cacheCount(), 0u);
    EXPECT_TRUE(log.contains("insert into log(v) values(?)"));
    EXPECT_FALSE(log.contains("late"));
}

// A connection written against the abstract interface binds its cache
// through _setRunCache: nothing for a null cache (owned or not), bad_weak_ptr
// for a cache when no shared pointer owns it, and flushes that reach it once
// one does.
TEST_F(SqlRunCacheTest, AbstractConnectionBindsThroughSetRunCache)
{
    auto cache = std::make_shared<SqlDB_RunCache>("abstract", 1000000, kNever);
    RecordingConnection unowned;
    EXPECT_NO_THROW(unowned.setRunCache(nullptr));
    EXPECT_THROW(unowned.setRunCache(cache), std::bad_weak_ptr);

    auto owned = std::make_shared<RecordingConnection>();
    owned->setRunCache(cache);
    cache->addSql(SqlDB_Sql("U"));
    EXPECT_TRUE(cache->poolRunSqls(true));
    EXPECT_EQ(owned->batches(), std::vector<RecordingBatch>{RecordingBatch{"U"}});
}
