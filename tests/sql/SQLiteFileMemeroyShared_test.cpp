// The memory database mirrored to files: reads from memory, writes to memory
// and then every file, checked from outside with the sqlite3 program and
// python3's sqlite3 module.
// ctest-link: sqlite3
#include "Base/SQLiteFileMemeroyShared.h"
#include "LogCapture.h"
#include "SqlMemoryIO.h"
#include "SqlTestKit.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

using namespace Public::Base;
using SqlTestKit::connected;
using SqlTestKit::rowsOf;
using TestSupport::sqliteQuery;

namespace {

// A connect that fails is recorded as a test failure, but the mirror is still returned, since
// ASSERT macros cannot be used in a function that returns a value. The calls after it then run on
// an unconnected mirror.
std::shared_ptr<SQLiteFileMemeroyShared> mirrorOf(const std::string& file)
{
    auto mirror = std::make_shared<SQLiteFileMemeroyShared>(file);
    EXPECT_TRUE(mirror->connect()) << file;
    return mirror;
}

// A file with one table of three rows, made by the sqlite3 program.
void threeRows(const std::string& path)
{
    // The ids come out as 1, 2 and 3. Autoincrement also stores the highest id used in the file
    // itself, so the next insert gets 4 even if the rows were deleted in between. Several tests
    // below rely on that 4.
    sqliteQuery(path,
                "create table t(id integer primary key autoincrement, v text);"
                "insert into t(v) values('a'),('b'),('c');",
                false);
}

bool insert(SqlDB_Connection& db, const std::string& v, SQLiteConnectionError* error = nullptr)
{
    return db._exec("test", __LINE__, SqlDB_Sql("insert into t(v) values(?)") << Value(v), true, error);
}

// The memory database's .dump, through a copy the sqlite3 program can read.
std::string memoryDump(SQLiteFileMemeroyShared& mirror, const TestSupport::TempDir& dir)
{
    // The name is fixed, so a second call with the same directory meets the first copy. Unlinking
    // it makes the backup start from no file; on a first call the unlink fails harmlessly.
    const std::string copy = dir.file("memory-copy.db");
    ::unlink(copy.c_str());
    EXPECT_TRUE(mirror.backup(copy));
    return sqliteQuery(copy, ".dump");
}

// Matches a piece of a line, so the wording around it may change without breaking the callers.
bool logged(TestSupport::LogCapture& log, const std::string& part)
{
    for (const std::string& line : log.flush()) {
        if (line.find(part) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

TEST(SQLiteFileMemeroySharedTest, ReadsComeFromMemoryAndWritesReachTheFile)
{
    TestSupport::TempDir dir;
    const std::string file = dir.file("a.db");
    threeRows(file);
    auto mirror = mirrorOf(file);
    EXPECT_EQ(mirror->_count("test", __LINE__, SqlDB_Sql("select * from t")), 3u);
    // The name is the memory database's, not the path of the file it was loaded from.
    EXPECT_EQ(mirror->databaseName(), ":memory:");

    uint32_t affected = 0;
    SQLiteConnectionError error;
    ASSERT_TRUE(mirror->_exec("test", __LINE__, SqlDB_Sql("update t set v = v || '!'"), true, &error, &affected));
    // Three rows changed in memory and three in the file, and the caller is told 3, not 6: the
    // count is not summed over the databases.
    EXPECT_EQ(affected, 3u);
    ASSERT_TRUE(insert(*mirror, "d"));
    EXPECT_EQ(rowsOf(*mirror, "select id, v from t order by id"),
              (std::vector<std::string>{"1|a!", "2|b!", "3|c!", "4|d"}));
    EXPECT_EQ(sqliteQuery(file, "select id, v from t order by id;"), "1|a!\n2|b!\n3|c!\n4|d\n");
    // A second, independent reader. It opens the file with mode=ro, so the check itself cannot
    // alter what the later steps compare.
    EXPECT_EQ(TestSupport::runPython("import sqlite3, sys\n"
                                     "c = sqlite3.connect('file:' + sys.argv[1] + '?mode=ro', uri=True)\n"
                                     "print(c.execute('select group_concat(v) from t').fetchone()[0])\n",
                                     {file}),
              "a!,b!,c!,d\n");

    // Reads never touch the file: a change made there is not seen.
    sqliteQuery(file, "delete from t;", false);
    // The file is empty by now, so 4 can only come from memory.
    EXPECT_EQ(mirror->_count("test", __LINE__, SqlDB_Sql("select * from t")), 4u);

    // A statement that fails in memory reaches no file.
    const std::string before = TestSupport::sha256sumOf(file);
    // Id 1 is taken in memory but free in the file, which was emptied above. Had the statement
    // been passed on, the file would have accepted it and its hash would differ.
    EXPECT_FALSE(mirror->_exec("test", __LINE__, SqlDB_Sql("insert into t(id, v) values(1, 'dup')"), true, &error));
    EXPECT_EQ(error.code, SQLITE_CONSTRAINT);
    // This one is refused when it is compiled, the one above when it runs. Neither way of failing
    // may reach the file.
    EXPECT_FALSE(mirror->_exec("test", __LINE__, SqlDB_Sql("insert into nowhere"), true, &error));
    EXPECT_EQ(TestSupport::sha256sumOf(file), before);
}

TEST(SQLiteFileMemeroySharedTest, ConnectsOnceAndWritesEachFileOnce)
{
    TestSupport::TempDir dir;
    const std::string file = dir.file("a.db");
    threeRows(file);
    auto mirror = mirrorOf(file);
    SQLiteConnectionError error;
    // A second connect is refused with code 1 and must leave the list of files as it was. A file
    // listed twice would get each insert twice, and the count below would be 5 instead of 4.
    EXPECT_FALSE(mirror->connect(&error));
    EXPECT_EQ(error.code, 1);
    EXPECT_EQ(mirror->fileDBs().size(), 1u);
    ASSERT_TRUE(insert(*mirror, "d"));
    EXPECT_EQ(sqliteQuery(file, "select count(*) from t;"), "4\n");

    // After a disconnect the file is loaded again, with what it holds now.
    ASSERT_TRUE(mirror->disconnect());
    // Disconnecting drops both the memory database and the file list, so nothing stale is left for
    // the next connect to build on.
    EXPECT_FALSE(mirror->memDB());
    EXPECT_TRUE(mirror->fileDBs().empty());
    sqliteQuery(file, "insert into t(v) values('outside');", false);
    ASSERT_TRUE(mirror->connect());
    // 3 rows at first, 1 inserted through the mirror and 1 added from outside while it was
    // disconnected.
    EXPECT_EQ(mirror->_count("test", __LINE__, SqlDB_Sql("select * from t")), 5u);
}

TEST(SQLiteFileMemeroySharedTest, FileDatabasesAddedLaterGetOnlyLaterWrites)
{
    TestSupport::TempDir dir;
    threeRows(dir.file("a.db"));
    auto mirror = mirrorOf(dir.file("a.db"));
    auto second = connected(dir.file("b.db"));
    // The table has to be made by hand: adding a file database copies neither schema nor rows into
    // it, and a mirrored insert needs the table to be there.
    ASSERT_TRUE(second->_exec("test", __LINE__, SqlDB_Sql("create table t(id integer primary key autoincrement, v)")));
    mirror->addDB(second);
    // Adding the same connection again changes nothing; the list holds 2 entries, not 3.
    mirror->addDB(second);
    auto list = mirror->fileDBs();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list.back(), second);

    ASSERT_TRUE(insert(*mirror, "d"));
    // The row is 4 in memory and in a.db but 1 here. The statement is run again in each file, so a
    // generated id depends on that file's own history.
    EXPECT_EQ(sqliteQuery(dir.file("b.db"), "select id, v from t;"), "1|d\n");  // no earlier rows
    EXPECT_EQ(sqliteQuery(dir.file("a.db"), "select count(*) from t;"), "4\n");

    mirror->removeDB(second);
    ASSERT_TRUE(insert(*mirror, "e"));
    EXPECT_EQ(sqliteQuery(dir.file("b.db"), "select count(*) from t;"), "1\n");
    // Replaces the whole list rather than adding to it: a.db is no longer in it afterwards.
    mirror->setFileDBs({second});
    EXPECT_EQ(mirror->fileDBs(), std::vector<std::shared_ptr<SQLiteConnection> >{second});
}

TEST(SQLiteFileMemeroySharedTest, BuiltFromAListLoadsTheFirstIntoPrivateMemory)
{
    TestSupport::TempDir dir;
    threeRows(dir.file("a.db"));
    threeRows(dir.file("b.db"));
    // Empties b.db but leaves its stored autoincrement position at 3. That tells the two files
    // apart by row count, and still gives the mirrored insert id 4 in both.
    sqliteQuery(dir.file("b.db"), "delete from t;", false);
    auto first = connected(dir.file("a.db"));
    auto second = connected(dir.file("b.db"));
    auto mirror = std::make_shared<SQLiteFileMemeroyShared>(std::vector<std::shared_ptr<SQLiteConnection> >{first, second});
    ASSERT_TRUE(mirror->connect());
    // 3 is the first file's count; loading the second would have given 0.
    EXPECT_EQ(mirror->_count("test", __LINE__, SqlDB_Sql("select * from t")), 3u);
    EXPECT_EQ(mirror->databaseName(), ":memory:");
    ASSERT_TRUE(insert(*mirror, "d"));
    EXPECT_EQ(sqliteQuery(dir.file("a.db"), "select count(*) from t;"), "4\n");
    EXPECT_EQ(sqliteQuery(dir.file("b.db"), "select id, v from t;"), "4|d\n");

    // dbError: the memory's code, else the first file's that is not 0.
    SQLiteConnectionError error;
    // Run on the second file's connection directly, past the mirror. Id 4 is there from the
    // mirrored insert, so this connection now holds a constraint error while the memory database's
    // last statement succeeded.
    EXPECT_FALSE(second->_exec("test", __LINE__, SqlDB_Sql("insert into t(id, v) values(4, 'dup')"), true, &error));
    EXPECT_EQ(mirror->dbError(), SQLITE_CONSTRAINT);
    // Now memory has an error of its own, and it wins over the constraint code still held by the
    // second file.
    EXPECT_FALSE(mirror->_exec("test", __LINE__, SqlDB_Sql("select * from nowhere"), true, &error));
    EXPECT_EQ(mirror->dbError(), SQLITE_ERROR);
}

TEST(SQLiteFileMemeroySharedTest, NotConnectedAnswers)
{
    auto nothing = std::make_shared<SQLiteFileMemeroyShared>(std::string());
    SQLiteConnectionError error;
    EXPECT_FALSE(nothing->connect(&error));
    EXPECT_EQ(error.code, 1);

    // Two ways of not being connected must answer alike: a connect that failed and a connect that
    // was never tried.
    for (auto mirror : {nothing, std::make_shared<SQLiteFileMemeroyShared>("unused.db")}) {
        error.code = 0;
        EXPECT_EQ(mirror->_firstValue("test", __LINE__, SqlDB_Sql("select 1"), Value("default")).toString(),
                  "default");
        EXPECT_EQ(mirror->charset(), CharsetEncoding_UTF8);
        EXPECT_EQ(mirror->databaseName(), "");
        EXPECT_FALSE(mirror->_query("test", __LINE__, SqlDB_Sql("select 1")));
        EXPECT_EQ(mirror->_count("test", __LINE__, SqlDB_Sql("select 1")), 0u);
        EXPECT_FALSE(mirror->_exec("test", __LINE__, SqlDB_Sql("select 1"), true, &error));
        EXPECT_EQ(error.code, 1);
        error.code = 0;
        EXPECT_FALSE(mirror->pragmaCheck(SQLiteConnection::PragmaCheckMode_Quick, &error));
        EXPECT_EQ(error.code, 1);
        EXPECT_FALSE(mirror->sync());
        EXPECT_FALSE(mirror->backup("unused-copy.db"));
        EXPECT_TRUE(mirror->queryTableNames().empty());
        EXPECT_FALSE(mirror->memDB());
    }
}

TEST(SQLiteFileMemeroySharedTest, ACorruptFileFailsTheConnectAndStaysAsItWas)
{
    TestSupport::TempDir dir;
    const std::string file = dir.file("corrupt.db");
    // The file exists and begins like a database, so the connect fails over its content and not
    // over a missing file.
    TestSupport::writeFile(file, "SQLite format 3" + TestSupport::randomBytes(8000, 7));
    const std::string before = TestSupport::sha256sumOf(file);
    auto mirror = std::make_shared<SQLiteFileMemeroyShared>(file);
    SQLiteConnectionError error;
    EXPECT_FALSE(mirror->connect(&error));
    EXPECT_NE(error.code, 0);
    // A failed connect leaves no half-built state: no memory database, no file list, and
    // statements are still refused.
    EXPECT_FALSE(mirror->memDB());
    EXPECT_TRUE(mirror->fileDBs().empty());
    EXPECT_FALSE(mirror->_exec("test", __LINE__, SqlDB_Sql("create table x(a)")));
    // The mirror goes before the hash is taken, so anything written while it is torn down would be
    // noticed too.
    mirror.reset();
    EXPECT_EQ(TestSupport::sha256sumOf(file), before);
}

// Functions live in memory only: a write using one fails in the file, which
// is logged while the caller gets the memory's success.
TEST(SQLiteFileMemeroySharedTest, FunctionsAndFileFailuresStayVisible)
{
    class Answer : public SQLiteFunction {
    public:
        int argCount() override { return 0; }
        Value call(const std::vector<Value>&) override { return Value(42); }
    };
    TestSupport::TempDir dir;
    threeRows(dir.file("a.db"));
    auto mirror = mirrorOf(dir.file("a.db"));
    // Registered after the connect, on the memory database. The file's connection does not know
    // the name, so the same insert cannot be compiled there.
    ASSERT_TRUE(mirror->createFunction("answer", std::make_shared<Answer>()));
    TestSupport::LogCapture log;
    SQLiteConnectionError error;
    uint32_t affected = 0;
    ASSERT_TRUE(mirror->_exec("test", __LINE__, SqlDB_Sql("insert into t(v) values(answer())"), true, &error,
                              &affected));
    // The failed file write must not leak into the caller's error or affected count; the log line
    // is where it shows.
    EXPECT_EQ(error.code, 0);
    EXPECT_EQ(affected, 1u);
    EXPECT_TRUE(logged(log, "missed a write"));
    EXPECT_EQ(rowsOf(*mirror, "select v from t where id = 4"), std::vector<std::string>{"42"});
    // Memory has 4 rows and the file 3: a missed write is not undone in memory, so the two differ
    // from here on.
    EXPECT_EQ(sqliteQuery(dir.file("a.db"), "select count(*) from t;"), "3\n");
}

TEST(SQLiteFileMemeroySharedTest, IoBackedFileHoldsWhatMemoryHolds)
{
    TestSupport::TempDir dir;
    auto storage = std::make_shared<SqlMemoryIO::Storage>();
    auto mirror = std::make_shared<SQLiteFileMemeroyShared>(storage, "mirror.db");
    ASSERT_TRUE(mirror->connect());
    ASSERT_TRUE(mirror->_exec("test", __LINE__, SqlDB_Sql("create table t(id integer primary key autoincrement, v)")));
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(insert(*mirror, "v" + std::to_string(i)));
    // Ids run from 1 to 300, so this removes 100 rows and leaves 200, with gaps spread over the
    // table's pages.
    ASSERT_TRUE(mirror->_exec("test", __LINE__, SqlDB_Sql("delete from t where id % 3 = 0")));
    // Taken before the disconnect, which discards the memory database.
    const std::string memory = memoryDump(*mirror, dir);
    mirror->disconnect();
    storage->saveTo(dir.path());
    EXPECT_EQ(sqliteQuery(dir.file("mirror.db"), "pragma integrity_check;"), "ok\n");
    // Compares the dumps as text, not the raw bytes: two databases with equal content may lay out
    // their pages differently.
    EXPECT_EQ(sqliteQuery(dir.file("mirror.db"), ".dump"), memory);
}

// A connection handed to the constructor serves until connect, which loads a
// fresh memory database from the file.
TEST(SQLiteFileMemeroySharedTest, HandedOverMemoryServesUntilConnect)
{
    TestSupport::TempDir dir;
    threeRows(dir.file("a.db"));
    auto handed = connected();
    // Nothing has been loaded from the file yet, so the handed database needs a table of its own
    // for the early insert.
    ASSERT_TRUE(handed->_exec("test", __LINE__, SqlDB_Sql("create table t(id integer primary key, v)")));
    auto mirror = std::make_shared<SQLiteFileMemeroyShared>(handed, dir.file("a.db"));
    EXPECT_EQ(mirror->memDB(), handed);
    ASSERT_TRUE(insert(*mirror, "early"));
    EXPECT_EQ(rowsOf(*handed, "select v from t"), std::vector<std::string>{"early"});

    ASSERT_TRUE(mirror->connect());
    EXPECT_NE(mirror->memDB(), handed);
    // 3 and not 4: the early row went with the handed database, which connect replaced instead of
    // merging.
    EXPECT_EQ(mirror->_count("test", __LINE__, SqlDB_Sql("select * from t")), 3u);
    EXPECT_EQ(sqliteQuery(dir.file("a.db"), "select count(*) from t;"), "3\n");  // the early row stayed in memory
}
