// A database another process holds locked: the sqlite3 program takes an
// exclusive lock while our connection writes, queries and backs up, and
// keeps it until the test lets it go, so that neither a slow machine nor
// our process being stopped for a while ends the lock before its time.
// Budgets longer than a moment run on an injected clock.
// ctest-link: sqlite3
#include "Base/File.h"
#include "Base/Thread.h"
#include "Base/Time.h"
#include "LogCapture.h"
#include "SqlTestKit.h"
#include "TestSupport.h"
#include "sqlite/SqlSeam.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace Public::Base;
using SqlTestKit::connected;

namespace {

// The sqlite3 program holding an exclusive lock on a database: it inserts a
// row in its transaction and commits once released (at the latest when the
// lock goes out of scope).
class CliLock {
public:
    CliLock(const std::string& db, const TestSupport::TempDir& dir) : releaseFlag(dir.file("release"))
    {
        const std::string lockedFlag = dir.file("locked");
        const std::string script = dir.file("lock.sql");
        const std::string wait = dir.file("wait.sh");
        File::remove(lockedFlag);
        File::remove(releaseFlag);
        TestSupport::writeFile(wait, "while [ ! -e " + TestSupport::shellQuote(releaseFlag) + " ]; do sleep 0.01; done\n");
        TestSupport::writeFile(script, "BEGIN EXCLUSIVE;\ninsert into t(id, v) values(100, 'cli');\n.shell touch " +
                                           lockedFlag + "\n.shell sh " + wait + "\nCOMMIT;\n");
        runner = std::thread([db, script] {
            TestSupport::runCommand("sqlite3 " + TestSupport::shellQuote(db) + " < " + TestSupport::shellQuote(script));
        });
        for (int i = 0; i < 2000 && !File::access(lockedFlag, File::AccessMode_Exist); ++i) Thread::sleep(5);
        EXPECT_TRUE(File::access(lockedFlag, File::AccessMode_Exist)) << "the lock was not taken";
    }
    ~CliLock()
    {
        release();
        runner.join();
    }

    void release() { TestSupport::writeFile(releaseFlag, ""); }

private:
    const std::string releaseFlag;
    std::thread runner;
};

std::atomic<uint64_t> gFakeNow{0};
uint64_t fastClock()
{
    return gFakeNow += 1000;
}

// The busy budgets' real clock, that lets gLockToRelease go at the test
// thread's reading number gReleaseAtReading: writes read it only once the
// database is busy, a backup once at its start too, so they meet the lock
// before they get it. (The statistics reports read it on other threads.)
std::atomic<CliLock*> gLockToRelease{nullptr};
std::atomic<int> gReleaseAtReading{1};
std::thread::id gTestThread;
uint64_t releasingClock()
{
    if (std::this_thread::get_id() == gTestThread && --gReleaseAtReading <= 0) {
        if (CliLock* lock = gLockToRelease.exchange(nullptr)) lock->release();
    }
    return Time::getCurrentMilliSecond();
}

void releaseAtReading(CliLock& lock, int reading)
{
    gTestThread = std::this_thread::get_id();
    gReleaseAtReading = reading;
    gLockToRelease = &lock;
    SqlSeam::setClock(releasingClock);
}

std::shared_ptr<SQLiteConnection> tableIn(const std::string& path)
{
    auto db = connected(path);
    EXPECT_TRUE(db->_exec("test", __LINE__, SqlDB_Sql("create table t(id integer primary key, v)")));
    return db;
}

}  // namespace

TEST(SQLiteBusyTest, WritesWaitForTheLockAndLandOnce)
{
    TestSupport::TempDir dir;
    const std::string path = dir.file("busy.db");
    auto writer = tableIn(path);
    // Connected before the lock, its schema forgotten again (connect reads
    // it): the query must read it under the lock.
    auto reader = std::make_shared<SQLiteConnection>(path, false, CharsetEncoding_UTF8);
    ASSERT_TRUE(reader->connect());
    ASSERT_EQ(sqlite3_exec(SqlTestKit::handleOf(*reader), "PRAGMA writable_schema=RESET", nullptr, nullptr, nullptr),
              SQLITE_OK);

    TestSupport::LogCapture log;
    CliLock lock(path, dir);
    SQLiteConnectionError queryError;
    auto rows = reader->_query("test", __LINE__, SqlDB_Sql("select count(*) from t"), true, &queryError);
    ASSERT_TRUE(rows);
    EXPECT_FALSE(rows->getRow(50));
    EXPECT_EQ(queryError.code, 5);
    EXPECT_EQ(reader->dbError(), 5);

    // The lock goes once the writes have found the database busy.
    releaseAtReading(lock, 1);
    SQLiteConnectionError error;
    EXPECT_TRUE(writer->_exec("test", __LINE__,
                              std::list<SqlDB_Sql>{SqlDB_Sql("insert into t(id, v) values(1, 'a')"),
                                                   SqlDB_Sql("insert into t(id, v) values(2, 'b')"),
                                                   SqlDB_Sql("insert into t(id, v) values(3, 'c')")},
                              true, &error));
    SqlSeam::setClock(nullptr);
    EXPECT_EQ(gLockToRelease.load(), nullptr) << "the writes never met the lock";
    EXPECT_EQ(error.code, 0);
    EXPECT_EQ(TestSupport::sqliteQuery(path, "select id, v from t order by id;"), "1|a\n2|b\n3|c\n100|cli\n");
    int timeouts = 0;
    for (const std::string& line : log.flush()) timeouts += line == "sqlite3_prepare_v2  select count(*) from t lock error timeout";
    EXPECT_EQ(timeouts, 1);
}

TEST(SQLiteBusyTest, BackupWaitsForTheLockWithinItsBudget)
{
    TestSupport::TempDir dir;
    const std::string path = dir.file("source.db");
    auto source = tableIn(path);
    ASSERT_TRUE(source->_exec("test", __LINE__, SqlDB_Sql("insert into t(id, v) values(1, 'a')")));
    {
        CliLock lock(path, dir);
        // The lock goes once the backup has found the database busy.
        releaseAtReading(lock, 2);
        SQLiteConnectionError error;
        EXPECT_TRUE(source->backup(dir.file("copy.db"), &error));
        SqlSeam::setClock(nullptr);
        EXPECT_EQ(gLockToRelease.load(), nullptr) << "the backup never met the lock";
        EXPECT_EQ(error.code, 0);
    }
    EXPECT_EQ(TestSupport::sqliteQuery(dir.file("copy.db"), "pragma integrity_check; select id from t order by id;"),
              "ok\n1\n100\n");

    // Held past the budget: each look at the clock moves it a second on.
    CliLock lock(path, dir);
    SqlSeam::setClock(fastClock);
    SQLiteConnectionError error;
    EXPECT_FALSE(source->backup(dir.file("late.db"), &error));
    SqlSeam::setClock(nullptr);
    EXPECT_EQ(error.code, 5);
    EXPECT_EQ(source->dbError(), 5);
}
