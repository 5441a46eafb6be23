// ctest-labels: threaded
// ctest-link: sqlite3
// Writers on several threads through one mirror: the file must see the
// writes in the memory's order (AUTOINCREMENT keys, read-modify-write
// updates), while outside readers read the file.
#include "Base/SQLiteFileMemeroyShared.h"
#include "SqlTestKit.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace Public::Base;
using TestSupport::sqliteQuery;

// Four writers share one mirror while the main thread reads the file through the sqlite3 tool and
// Python. After the join, the mirror is backed up to a second file and the text dumps of both are
// compared. Each inserted row records the running total it saw, so changes applied to the file in
// another order would show up as different rows.
TEST(SQLiteMirrorThreadsTest, ConcurrentWritersLeaveFileEqualToMemory)
{
    TestSupport::TempDir dir;
    const std::string file = dir.file("shared.db");
    // The row with k = 1 must exist beforehand: without it the updates match nothing and the
    // inserts' subselect gives null.
    sqliteQuery(file,
                "create table t(id integer primary key autoincrement, writer int, n int);"
                "create table c(k int primary key, total int, last int); insert into c values(1, 0, -1);",
                false);
    auto mirror = std::make_shared<SQLiteFileMemeroyShared>(file);
    ASSERT_TRUE(mirror->connect());
    // A process that lives on keeps what it wrote without waiting for the disk.
    ASSERT_TRUE(mirror->setSynchronousMode(SQLiteConnection::SynchronousMode_OFF));

    const int kWriters = 4;
    const int kRounds = 100;
    std::atomic<int> failures{0};
    std::atomic<int> running{kWriters};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < kRounds; ++i) {
                // The insert must come before the update, so that n holds the total before this
                // change: with total 10 and i = 4, the row gets 10 and total becomes 15. The final
                // total is 20200 in whatever order the writers run, so it can't reveal a wrong
                // order by itself.
                std::vector<SqlDB_Sql> change{
                    SqlDB_Sql("insert into t(writer, n) values(?, (select total from c where k = 1))")
                        << Value(w),
                    SqlDB_Sql("update c set total = total + ?, last = ? where k = 1") << Value(i + 1) << Value(w)};
                if (!mirror->_exec("writer", __LINE__, change)) ++failures;
                if (i % 10 == 0 && !mirror->_exec("writer", __LINE__,
                                                  SqlDB_Sql("update t set n = n + 1 where writer = ?") << Value(w))) {
                    ++failures;
                }
            }
            --running;
        });
    }
    // Outside readers of the file while the writers run (bounded).
    int reads = 0;
    // Ends at ten reads or when the last writer is done, whichever comes first.
    while (running > 0 && reads < 10) {
        int status = -1;
        TestSupport::runCommand("sqlite3 -readonly -cmd '.timeout 120000' " + TestSupport::shellQuote(file) +
                                    " 'select count(*) from t' >/dev/null 2>&1",
                                &status);
        EXPECT_EQ(status, 0);
        TestSupport::runPython("import sqlite3, sys\n"
                               "c = sqlite3.connect(sys.argv[1], timeout=120)\n"
                               "c.execute('select count(*) from t').fetchone()\n",
                               {file});
        ++reads;
    }
    for (std::thread& writer : writers) writer.join();
    EXPECT_EQ(failures, 0);

    const std::string copy = dir.file("memory.db");
    ASSERT_TRUE(mirror->backup(copy));
    const std::string memoryDump = sqliteQuery(copy, ".dump");
    // 4 writers times 100 rounds give key 400, which also rules out two dumps that match only
    // because both are empty.
    EXPECT_NE(memoryDump.find("INSERT INTO t VALUES(400,"), std::string::npos);
    EXPECT_EQ(sqliteQuery(file, ".dump"), memoryDump);
    EXPECT_EQ(sqliteQuery(file, "pragma integrity_check;"), "ok\n");
}
