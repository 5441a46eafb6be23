// Connections whose database lives in storage the application supplies: the
// bytes they leave must be a database the sqlite3 program accepts, and
// failing storage must fail statements without damaging it.
// ctest-link: sqlite3
#include "Base/SQLiteConnection.h"
#include "SqlMemoryIO.h"
#include "SqlTestKit.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>

using namespace Public::Base;
using SqlTestKit::rowsOf;

namespace {

// Names the database both inside the storage and, once saved, in the directory the sqlite3 program
// reads.
const char* const kName = "io.db";

std::shared_ptr<SQLiteConnection> ioConnection(const std::shared_ptr<SqlMemoryIO::Storage>& storage)
{
    auto connection = std::make_shared<SQLiteConnection>(storage, kName, CharsetEncoding_UTF8);
    EXPECT_TRUE(connection->connect());
    return connection;
}

// Rows with ids from up to, but not including, from + count, and v three times the id:
// sampleRows(200, 300) gives ids 200 to 499 with v from 600 to 1497. The id is the primary key, so
// batches for one table must not overlap. The 40 letters of padding make the table fill more
// pages.
std::list<SqlDB_Sql> sampleRows(int from, int count)
{
    std::list<SqlDB_Sql> statements;
    for (int i = from; i < from + count; ++i) {
        statements.push_back(SqlDB_Sql("insert into t(id, v, s) values(?, ?, ?)")
                             << Value(i) << Value(i * 3) << Value("row " + std::to_string(i) + std::string(40, 'x')));
    }
    return statements;
}

const SqlDB_Sql kCreate("create table t(id integer primary key, v integer, s text)");

// The storage's files written to dir, as the sqlite3 program sees them.
std::string cli(SqlMemoryIO::Storage& storage, const TestSupport::TempDir& dir, const std::string& sql)
{
    storage.saveTo(dir.path());
    return TestSupport::sqliteQuery(dir.file(kName), sql, false);
}

// Asks SQLite for the file system object behind the main database, so that tests can call its
// callbacks directly. It stays null if the request is not answered, which callers check first.
sqlite3_vfs* fileSystemOf(SQLiteConnection& connection)
{
    sqlite3_vfs* vfs = nullptr;
    sqlite3_file_control(SqlTestKit::handleOf(connection), "main", SQLITE_FCNTL_VFS_POINTER, &vfs);
    return vfs;
}

}  // namespace

TEST(SQLiteIoConnectionTest, TenThousandRowsMakeADatabaseTheCliAccepts)
{
    TestSupport::TempDir dir;
    auto storage = std::make_shared<SqlMemoryIO::Storage>();
    auto io = ioConnection(storage);
    auto file = SqlTestKit::connected(dir.file("plain.db"));
    // The same statements go to the storage and to an ordinary file, whose dump then serves as the
    // expected result.
    for (auto* connection : {io.get(), file.get()}) {
        ASSERT_TRUE(connection->_exec("test", __LINE__, kCreate));
        for (int i = 0; i < 10000; i += 1000) ASSERT_TRUE(connection->_exec("test", __LINE__, sampleRows(i, 1000)));
    }
    EXPECT_EQ(io->_count("test", __LINE__, SqlDB_Sql("select * from t")), 10000u);
    // Closed before the storage is inspected, so that the saved bytes and the missing journal show
    // the state after a finished session.
    io->disconnect();

    EXPECT_FALSE(storage->has(std::string(kName) + "-journal"));
    TestSupport::TempDir out;
    EXPECT_EQ(cli(*storage, out, "pragma integrity_check;"), "ok\n");
    EXPECT_EQ(TestSupport::sqliteQuery(out.file(kName), ".dump"),
              TestSupport::sqliteQuery(dir.file("plain.db"), ".dump"));

    // A new connection over the same storage finds the rows.
    auto again = ioConnection(storage);
    // The sum of 3 * i for i from 0 to 9999, which is 149985000.
    EXPECT_EQ(again->_firstValue("test", __LINE__, SqlDB_Sql("select sum(v) from t"), Value()).toInt64(),
              3LL * 9999 * 10000 / 2);
}

TEST(SQLiteIoConnectionTest, OpenModesFollowSqliteFlags)
{
    // SQLite's open flags paired with the mode the storage must be given for them.
    struct Case {
        int flags;
        uint32_t mode;
    };
    const Case cases[] = {
        {SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_MAIN_DB, 0x1002},
        {SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_EXCLUSIVE |
             SQLITE_OPEN_DELETEONCLOSE,
         0x101012},
        {SQLITE_OPEN_READONLY | SQLITE_OPEN_MAIN_DB, 0},
    };
    auto storage = std::make_shared<SqlMemoryIO::Storage>();
    auto connection = ioConnection(storage);
    {
        // The storage's mutex guards its records. The lock ends with this block, before the xOpen
        // calls below make the storage record further modes.
        std::lock_guard<std::mutex> guard(storage->mutex);
        ASSERT_FALSE(storage->openModes.empty());
        EXPECT_EQ(storage->openModes.front(), 0x1002u);  // the database itself
    }
    sqlite3_vfs* vfs = fileSystemOf(*connection);
    ASSERT_NE(vfs, nullptr);
    storage->put("other", "abc");
    for (const Case& c : cases) {
        // SQLite leaves the memory for a file object to the caller; szOsFile is the size this file
        // system needs, which is more than sqlite3_file when it keeps state of its own.
        std::vector<char> object(vfs->szOsFile);
        auto* file = reinterpret_cast<sqlite3_file*>(object.data());
        // The exclusive case gets a name that is not in the storage, since exclusive creation must
        // not find an existing file. The other two open the entry put there above.
        const std::string path = c.flags & SQLITE_OPEN_EXCLUSIVE ? "fresh" : "other";
        ASSERT_EQ(vfs->xOpen(vfs, path.c_str(), file, c.flags, nullptr), SQLITE_OK) << std::hex << c.flags;
        {
            std::lock_guard<std::mutex> guard(storage->mutex);
            EXPECT_EQ(storage->openModes.back(), c.mode) << std::hex << c.flags;
        }
        // For the case with SQLITE_OPEN_DELETEONCLOSE this call also removes the file, which is
        // checked after the loop.
        file->pMethods->xClose(file);
    }
    EXPECT_FALSE(storage->has("fresh"));  // deleted on close
}

TEST(SQLiteIoConnectionTest, FileCallbacksReportStorageFailures)
{
    auto storage = std::make_shared<SqlMemoryIO::Storage>();
    auto connection = ioConnection(storage);
    sqlite3_vfs* vfs = fileSystemOf(*connection);
    ASSERT_NE(vfs, nullptr);
    storage->put("data", "0123456789");

    // Starts at a value that is neither yes nor no, so a callback that forgot to set it would be
    // noticed.
    int present = -1;
    EXPECT_EQ(vfs->xAccess(vfs, "data", SQLITE_ACCESS_EXISTS, &present), SQLITE_OK);
    EXPECT_EQ(present, 1);
    storage->faults.failAccess = true;
    // The storage's failure is not passed on as an error: the call succeeds and answers 0.
    EXPECT_EQ(vfs->xAccess(vfs, "data", SQLITE_ACCESS_READWRITE, &present), SQLITE_OK);
    EXPECT_EQ(present, 0);  // reads as absent
    storage->faults.failAccess = false;
    EXPECT_NE(vfs->xDelete(vfs, "missing", 0), SQLITE_OK);

    std::vector<char> object(vfs->szOsFile);
    auto* file = reinterpret_cast<sqlite3_file*>(object.data());
    ASSERT_EQ(vfs->xOpen(vfs, "data", file, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    char buffer[8];
    // Past the end: the bytes there, then zeros.
    std::memset(buffer, 'z', sizeof(buffer));
    // The file has 10 bytes, so reading 8 from offset 6 finds 4 and fills the other 4 with zeros.
    // SQLite requires that filling on a short read; leftover bytes in the buffer would be taken
    // for file content.
    EXPECT_EQ(file->pMethods->xRead(file, buffer, 8, 6), SQLITE_IOERR_SHORT_READ);
    EXPECT_EQ(std::string(buffer, 8), std::string("6789") + std::string(4, '\0'));
    EXPECT_EQ(file->pMethods->xRead(file, buffer, 8, 100), SQLITE_IOERR_SHORT_READ);
    EXPECT_EQ(std::string(buffer, 8), std::string(8, '\0'));
    // A failing read leaves the buffer alone.
    storage->faults.failReads = true;
    std::memset(buffer, 'z', sizeof(buffer));
    EXPECT_NE(file->pMethods->xRead(file, buffer, 4, 0), SQLITE_OK);
    EXPECT_EQ(std::string(buffer, 8), std::string(8, 'z'));
    storage->faults.failReads = false;
    // 0 makes the very next write fail, and -1 lifts the limit again.
    storage->faults.writesLeft = 0;
    EXPECT_NE(file->pMethods->xWrite(file, "ab", 2, 0), SQLITE_OK);
    storage->faults.writesLeft = -1;
    sqlite3_int64 size = 0;
    EXPECT_EQ(file->pMethods->xFileSize(file, &size), SQLITE_OK);
    // Still the original 10 bytes after the refused write.
    EXPECT_EQ(size, 10);
    file->pMethods->xClose(file);

    storage->faults.failOpens = true;
    EXPECT_NE(vfs->xOpen(vfs, "data", file, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    // A null pMethods tells SQLite that there is no open file to close. The object was used and
    // closed above, so the failed open has to clear it and cannot rely on fresh memory.
    EXPECT_EQ(file->pMethods, nullptr);
}

// Storage that stops taking writes at every point of a transaction: the
// statement fails, and what is left (after the journal is played back) holds
// the rows before or after it, never a mix, and passes the integrity check.
TEST(SQLiteIoConnectionTest, FailedWritesLeaveAnIntactDatabase)
{
    // Small limits stop the change at its first writes, larger ones further along. Whether a given
    // limit is enough to finish is left open, so both outcomes are accepted below.
    for (int writesLeft : {0, 1, 2, 3, 4, 5, 8, 12, 20}) {
        SCOPED_TRACE(writesLeft);
        auto storage = std::make_shared<SqlMemoryIO::Storage>();
        auto connection = ioConnection(storage);
        ASSERT_TRUE(connection->_exec("test", __LINE__, kCreate));
        ASSERT_TRUE(connection->_exec("test", __LINE__, sampleRows(0, 200)));

        // Set after the table and its 200 rows are in place, so the limit counts just the writes
        // of the change under test.
        storage->faults.writesLeft = writesLeft;
        std::list<SqlDB_Sql> change = sampleRows(200, 300);
        // Touches the old rows as well as the new ones, so a partly applied change would damage
        // pages that were good before.
        change.push_back(SqlDB_Sql("update t set v = v + 1"));
        SQLiteConnectionError error;
        const bool done = connection->_exec("test", __LINE__, change, true, &error);
        // Lifted before anything is read again: playing back the journal needs to write.
        storage->faults.writesLeft = -1;
        if (!done) {
            EXPECT_NE(error.code, 0);
        }

        // 200 rows and the 300 new ones, or the 200 alone.
        const std::string expected = done ? "500" : "200";
        EXPECT_EQ(rowsOf(*connection, "select count(*) from t"), std::vector<std::string>{expected});
        connection->disconnect();
        TestSupport::TempDir out;
        // The same count once more, from the saved bytes after the disconnect, so an answer from
        // the connection's own cache cannot hide a bad file.
        EXPECT_EQ(cli(*storage, out, "pragma integrity_check; select count(*) from t;"), "ok\n" + expected + "\n");
    }
}

TEST(SQLiteIoConnectionTest, FailingReadsAndTruncatedImagesGiveErrors)
{
    auto storage = std::make_shared<SqlMemoryIO::Storage>();
    {
        auto connection = ioConnection(storage);
        ASSERT_TRUE(connection->_exec("test", __LINE__, kCreate));
        ASSERT_TRUE(connection->_exec("test", __LINE__, sampleRows(0, 2000)));
        storage->faults.failReads = true;
        SQLiteConnectionError error;
        // The default of -1 marks the failure, as no v is negative and a real sum could not be -1.
        EXPECT_EQ(connection->_firstValue("test", __LINE__, SqlDB_Sql("select sum(v) from t"), Value(-1), true,
                                          &error)
                      .toInt64(),
                  -1);
        storage->faults.failReads = false;
    }
    // Copied after the block above has ended and its connection is gone.
    const std::string image = storage->bytes(kName);
    // From an empty file, through the 100 bytes of SQLite's file header, to cuts at and just past
    // a multiple of 4096 (the fourth keeps 12305 bytes) and half of the image.
    for (size_t keep : {size_t(0), size_t(100), size_t(4096), size_t(4096 * 3 + 17), image.size() / 2}) {
        SCOPED_TRACE(keep);
        auto cut = std::make_shared<SqlMemoryIO::Storage>();
        cut->put(kName, image.substr(0, keep));
        auto connection = std::make_shared<SQLiteConnection>(cut, kName, CharsetEncoding_UTF8);
        // Refusing a shortened file at connect is a valid answer; the checks below are for those
        // that open.
        if (!connection->connect()) continue;
        const Value sum = connection->_firstValue("test", __LINE__, SqlDB_Sql("select sum(v) from t"), Value(-1));
        // The complete table would give 5997000, which a shortened image must not produce.
        EXPECT_NE(sum.toInt64(), 3LL * 1999 * 2000 / 2);
        // Fails when three things hold together: the integrity check passes, some bytes were kept,
        // and the query gave a sum. An empty image is exempt, since SQLite treats an empty file as
        // a valid new database.
        EXPECT_FALSE(connection->pragmaCheck(SQLiteConnection::PragmaCheckMode_Integrity) && keep > 0 &&
                     sum.toInt64() != -1);
    }
}

TEST(SQLiteIoConnectionTest, SortsAndTemporaryTablesStayInMemory)
{
    auto storage = std::make_shared<SqlMemoryIO::Storage>();
    auto connection = ioConnection(storage);
    ASSERT_TRUE(connection->_exec("test", __LINE__, kCreate));
    // Room for 10 pages in the cache, far less than the 20000 rows need, so the work below cannot
    // simply stay there.
    ASSERT_TRUE(connection->_exec("test", __LINE__, SqlDB_Sql("pragma cache_size = 10")));
    ASSERT_TRUE(connection->_exec("test", __LINE__, sampleRows(0, 20000)));
    ASSERT_TRUE(connection->_exec(
        "test", __LINE__,
        std::vector<SqlDB_Sql>{SqlDB_Sql("create temp table u as select id, s || hex(randomblob(64)) as k from t"),
                               SqlDB_Sql("create index temp.uk on u(k)")}));
    EXPECT_EQ(connection->_count("test", __LINE__, SqlDB_Sql("select * from u")), 20000u);
    // An unindexed sort larger than the page cache.
    EXPECT_EQ(rowsOf(*connection, "select id from t order by v desc, s limit 1"), std::vector<std::string>{"19999"});
    EXPECT_EQ(connection->_count("test", __LINE__, SqlDB_Sql("select distinct k from u order by k")), 20000u);
    // Only the database itself was opened.
    std::lock_guard<std::mutex> guard(storage->mutex);
    // A temporary file left in the storage would be a second entry, and so would a journal. The
    // guard was declared after the connection, so it unlocks before the connection closes and uses
    // the storage again.
    EXPECT_EQ(storage->files.size(), 1u);
}

TEST(SQLiteIoConnectionTest, StorageThatCannotOpenFailsTheConnect)
{
    auto storage = std::make_shared<SqlMemoryIO::Storage>();
    storage->faults.failOpens = true;
    auto connection = std::make_shared<SQLiteConnection>(storage, kName, CharsetEncoding_UTF8);
    SQLiteConnectionError error;
    EXPECT_FALSE(connection->connect(&error));
    EXPECT_NE(error.code, 0);
    // The connection remembers the code of the failed connect, not just the caller's error object.
    EXPECT_EQ(connection->dbError(), error.code);
    storage->faults.failOpens = false;
    // The same object can be connected again once the storage works; a failed connect does not use
    // it up.
    EXPECT_TRUE(connection->connect(&error));
    EXPECT_TRUE(connection->_exec("test", __LINE__, kCreate));
}

// A query still running after its connection went keeps its files readable.
TEST(SQLiteIoConnectionTest, RowsOutliveTheirConnection)
{
    auto storage = std::make_shared<SqlMemoryIO::Storage>();
    auto connection = ioConnection(storage);
    ASSERT_TRUE(connection->_exec("test", __LINE__, kCreate));
    ASSERT_TRUE(connection->_exec("test", __LINE__, sampleRows(0, 500)));
    auto rows = connection->_query("test", __LINE__, SqlDB_Sql("select id from t order by id"));
    ASSERT_TRUE(rows);
    // Drops the test's reference before a single row is fetched, so all 500 rows are read with the
    // connection object given up.
    connection.reset();
    int count = 0;
    while (rows->getRow(50)) ++count;
    EXPECT_EQ(count, 500);
}
