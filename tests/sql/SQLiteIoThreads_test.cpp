// ctest-labels: threaded
// ctest-link: sqlite3
// One I/O-backed connection with an added function, used from several
// threads at once: writes, queries and function calls.
#include "Base/SQLiteConnection.h"
#include "SqlMemoryIO.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace Public::Base;

// Four threads insert doubled values through one shared connection and count rows on it every
// tenth insert, with failures and function calls tallied in atomics. Once the threads are joined,
// the tallies and the row count are checked. The storage is held apart from the connection, so
// after the disconnect its content can still be saved to a real directory and queried there.
TEST(SQLiteIoThreadsTest, WritersAndReadersShareOneConnection)
{
    class Twice : public SQLiteFunction {
    public:
        int argCount() override { return 1; }
        Value call(const std::vector<Value>& arguments) override
        {
            ++calls;
            return Value(arguments[0].toInt64() * 2);
        }
        std::atomic<int> calls{0};
    };
    auto storage = std::make_shared<SqlMemoryIO::Storage>();
    auto db = std::make_shared<SQLiteConnection>(storage, "threads.db", CharsetEncoding_UTF8);
    ASSERT_TRUE(db->connect());
    auto twice = std::make_shared<Twice>();
    ASSERT_TRUE(db->createFunction("twice", twice));
    ASSERT_TRUE(db->_exec("test", __LINE__, SqlDB_Sql("create table t(id integer primary key autoincrement, v int)")));

    const int kThreads = 4;
    const int kRows = 100;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRows; ++i) {
                // Inputs stay distinct because kRows is below 1000: thread 2 at row 5 binds 2005
                // and stores 4010.
                if (!db->_exec("writer", __LINE__, SqlDB_Sql("insert into t(v) values(twice(?))") << Value(t * 1000 + i))) {
                    ++failures;
                }
                // The result is ignored, since it depends on how far the other writers have got.
                if (i % 10 == 0) db->_count("reader", __LINE__, SqlDB_Sql("select * from t where v % 4 = 0"));
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(twice->calls, kThreads * kRows);
    EXPECT_EQ(db->_count("test", __LINE__, SqlDB_Sql("select * from t")), static_cast<uint32_t>(kThreads * kRows));
    db->disconnect();

    TestSupport::TempDir dir;
    storage->saveTo(dir.path());
    // The thread offsets add up to 600000 and the row numbers to 19800, so the doubled sum is
    // 1239600.
    EXPECT_EQ(TestSupport::sqliteQuery(dir.file("threads.db"), "pragma integrity_check; select sum(v) from t;"),
              "ok\n" + std::to_string(2 * (1000 * kRows * (0 + 1 + 2 + 3) + kThreads * kRows * (kRows - 1) / 2)) +
                  "\n");
}
