// Opening and closing SQLite databases, the pragma helpers, the listings and
// the files they leave, read back with the sqlite3 program.
// ctest-link: sqlite3
#include "Base/File.h"
#include "Base/SQLBlobValue.h"
#include "Base/StringEx.h"
#include "LogCapture.h"
#include "SqlTestKit.h"
#include "TestSupport.h"
#include "sqlite/SqlSeam.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace Public::Base;
using SqlTestKit::connected;
using SqlTestKit::rowsOf;

// Opens databases in memory, by URI and from files with good, broken or no content, and checks a
// call from up to three sides: the bool it returns, the code left in the caller's error object and
// in dbError, and the file as the sqlite3 program or a byte comparison sees it. SQLite connections
// are held in a shared_ptr, since connect throws without one. Where files are needed, a TempDir is
// declared before the connections that use it, so those are destroyed first and the folder last.
TEST(SQLiteConnectionTest, OpensMemoryFilesAndUris)
{
    auto memory = std::make_shared<SQLiteConnection>(CharsetEncoding_UTF8);
    SQLiteConnectionError error;
    // A stale 9 goes in, so the 0 expected below shows that a successful connect clears the code
    // instead of leaving the caller's object alone.
    error.code = 9;
    ASSERT_TRUE(memory->connect(&error));
    EXPECT_EQ(error.code, 0);
    EXPECT_EQ(memory->databaseName(), ":memory:");
    EXPECT_EQ(rowsOf(*memory, "pragma auto_vacuum"), std::vector<std::string>{"1"});

    TestSupport::TempDir dir;
    // A memory URI never touches the file system, whatever create says.
    auto uri = std::make_shared<SQLiteConnection>("file:" + dir.file("m") + "?mode=memory&cache=shared", false, CharsetEncoding_UTF8);
    EXPECT_TRUE(uri->connect());
    // ls prints nothing for an empty folder, so neither a database nor a journal file was left
    // there.
    EXPECT_FALSE(TestSupport::runCommand("ls " + dir.path()).size());

    // A missing file with create false: code 1 and nothing created.
    auto missing = std::make_shared<SQLiteConnection>(dir.file("missing.db"), false, CharsetEncoding_UTF8);
    EXPECT_FALSE(missing->connect(&error));
    EXPECT_EQ(error.code, 1);
    EXPECT_EQ(missing->dbError(), 1);
    EXPECT_FALSE(File::access(dir.file("missing.db"), File::AccessMode_Exist));

    // With create true the file is made; no one but its owner may write it.
    const std::string path = dir.file("made.db");
    auto made = connected(path);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // 0022 is the write bit of group and others: a mode of 0644 gives 0 here, 0664 would give 020
    // and fail.
    EXPECT_EQ(info.st_mode & 0022, 0u) << std::oct << info.st_mode;

    // A second connect is refused and leaves the open database as it was.
    ASSERT_TRUE(made->_exec("test", __LINE__, SqlDB_Sql("create table t(a)")));
    // The refusal comes from the connection already being open, not from the file; to open it
    // again, disconnect has to come first, as below.
    EXPECT_FALSE(made->connect(&error));
    EXPECT_EQ(error.code, 1);
    EXPECT_EQ(made->queryTableNames(), std::list<std::string>{"t"});

    // Closed: statements fail quietly, connect works again.
    EXPECT_TRUE(made->disconnect(&error));
    EXPECT_FALSE(made->_exec("test", __LINE__, SqlDB_Sql("insert into t values(1)")));
    // The statement would give 1, so a 5 can only be the default passed in: a closed connection
    // hands that back instead of throwing.
    EXPECT_EQ(made->_firstValue("test", __LINE__, SqlDB_Sql("select 1"), Value(5)).toInt(), 5);
    EXPECT_TRUE(made->connect());
    EXPECT_EQ(made->queryTableNames(), std::list<std::string>{"t"});
}

TEST(SQLiteConnectionTest, OpenFailureIsReportedWithSqliteCode)
{
    TestSupport::TempDir dir;
    // A folder where the file should be.
    auto folder = std::make_shared<SQLiteConnection>(dir.path(), true, CharsetEncoding_UTF8);
    SQLiteConnectionError error;
    EXPECT_FALSE(folder->connect(&error));
    // Code 1 is what the tests above get for a missing file and for a second connect. A code that
    // is neither 0 nor 1 shows that the failure came from SQLite's own open; which one is left
    // open.
    EXPECT_NE(error.code, 0);
    EXPECT_NE(error.code, 1);
    EXPECT_EQ(folder->dbError(), error.code);
}

// connect reads the schema, so a file that is not a database, or a database
// cut short, is refused at once with the code and text the sqlite3 program
// gives for it, and is left as it was.
TEST(SQLiteConnectionTest, RefusesFilesThatAreNotDatabases)
{
    TestSupport::TempDir dir;
    const std::string good = dir.file("good.db");
    // The three 3000-byte blobs make the file several pages long, since no two of them fit in one
    // 4096-byte page. That gives the cuts below something to remove.
    TestSupport::sqliteQuery(good, "create table a(x); insert into a values(1); create table b(y);"
                                   "insert into b select randomblob(3000) from (select 1 union select 2 union select 3);",
                             false);
    const std::string bytes = TestSupport::readFile(good);
    // The file's length is a whole number of 4096-byte pages, so more than 8192 means at least
    // 12288. The longest cut below, 8292 bytes, is then really shorter than the file.
    ASSERT_GT(bytes.size(), 8192u);
    struct BadFile {
        const char* name;
        std::string content;
        int code;
        const char* text;
    };
    // The plain text lacks the signature SQLite expects in the first bytes, hence SQLITE_NOTADB.
    // The other three keep the whole 100-byte file header, so they pass as databases, but the
    // header still records the full page count and the file is shorter than that: SQLITE_CORRUPT.
    const std::vector<BadFile> cases = {
        {"text file", "hello, this is only text\n", SQLITE_NOTADB, "file is not a database"},
        {"header only", bytes.substr(0, 100), SQLITE_CORRUPT, "database disk image is malformed"},
        {"first page only", bytes.substr(0, 4096), SQLITE_CORRUPT, "database disk image is malformed"},
        {"cut in a page", bytes.substr(0, 8192 + 100), SQLITE_CORRUPT, "database disk image is malformed"},
    };
    for (const BadFile& c : cases) {
        const std::string path = dir.file(c.name);
        TestSupport::writeFile(path, c.content);
        int status = 0;
        // The sqlite3 program goes first, as the reference for the expected text. The query on
        // sqlite_master matters: SQLite opens a file lazily, and the damage shows only once
        // something is read.
        const std::string cli = TestSupport::sqliteQuery(path, "select count(*) from sqlite_master;", true, &status);
        EXPECT_NE(status, 0) << c.name;
        EXPECT_NE(cli.find(c.text), std::string::npos) << c.name << ": " << cli;

        TestSupport::LogCapture log;
        // Neither value of create may change the outcome: with true, a damaged file must not be
        // taken for a missing one and replaced by a new database.
        for (bool create : {false, true}) {
            auto db = std::make_shared<SQLiteConnection>(path, create, CharsetEncoding_UTF8);
            SQLiteConnectionError error;
            EXPECT_FALSE(db->connect(&error)) << c.name;
            EXPECT_EQ(error.code, c.code) << c.name;
            EXPECT_EQ(db->dbError(), c.code) << c.name;
            EXPECT_FALSE(db->_exec("test", __LINE__, SqlDB_Sql("create table c(z)"))) << "not left open";
        }
        EXPECT_TRUE(log.contains(c.text)) << c.name;
        EXPECT_EQ(TestSupport::readFile(path), c.content) << c.name;
    }

    // An empty file is a new database, and a whole one opens as it was.
    TestSupport::writeFile(dir.file("empty.db"), "");
    auto empty = connected(dir.file("empty.db"));
    // A file of zero bytes gets the same auto-vacuum setting as a database made from nothing.
    EXPECT_EQ(rowsOf(*empty, "pragma auto_vacuum"), std::vector<std::string>{"1"});
    auto whole = std::make_shared<SQLiteConnection>(good, false, CharsetEncoding_UTF8);
    ASSERT_TRUE(whole->connect());
    EXPECT_EQ(whole->queryTableNames(), (std::list<std::string>{"a", "b"}));
    // The comparison is byte for byte, so connecting and listing tables must not write to an
    // existing database, not even to apply the setting a new one gets.
    EXPECT_EQ(TestSupport::readFile(good), bytes);
}

TEST(SQLiteConnectionTest, NeedsASharedOwner)
{
    SQLiteConnection bare(CharsetEncoding_UTF8);
    // std::bad_weak_ptr is what shared_from_this throws when no shared_ptr owns the object. A
    // connection on the stack or held by value can be built, but not connected.
    EXPECT_THROW(bare.connect(), std::bad_weak_ptr);
}

TEST(SQLiteConnectionTest, PragmaHelpers)
{
    TestSupport::TempDir dir;
    // A file is needed here: an in-memory database accepts only the journal modes memory and off,
    // so truncate and delete could not be seen on it.
    auto db = connected(dir.file("p.db"));
    // journal picks which of the two setters gets the mode. The mode is a plain int so that values
    // outside the enums can be passed as well.
    struct ModeCase {
        bool journal;
        int mode;
        std::string query;
        std::string expected;
    };
    // The cases share one connection, and their order gives the odd values meaning. 7 follows
    // truncate and reads back delete, 5 follows off and reads back 1 (normal), so an unknown mode
    // sets a default and answers true; it does not just leave the earlier mode in place.
    const std::vector<ModeCase> cases = {
        {true, SQLiteConnection::JournalMode_TRUNCATE, "pragma journal_mode", "truncate"},
        {true, 7, "pragma journal_mode", "delete"},
        {true, SQLiteConnection::JournalMode_MEMORY, "pragma journal_mode", "memory"},
        {false, SQLiteConnection::SynchronousMode_OFF, "pragma synchronous", "0"},
        {false, 5, "pragma synchronous", "1"},
        {false, SQLiteConnection::SynchronousMode_FULL, "pragma synchronous", "2"},
    };
    for (const ModeCase& c : cases) {
        const bool ok = c.journal ? db->setJournalMode(static_cast<SQLiteConnection::JournalMode>(c.mode))
                                  : db->setSynchronousMode(static_cast<SQLiteConnection::SynchronousMode>(c.mode));
        EXPECT_TRUE(ok) << c.mode;
        EXPECT_EQ(rowsOf(*db, c.query), std::vector<std::string>{c.expected}) << c.mode;
    }
    EXPECT_TRUE(db->pragmaCheck(SQLiteConnection::PragmaCheckMode_Integrity));
    EXPECT_TRUE(db->pragmaCheck(SQLiteConnection::PragmaCheckMode_Quick));
    // Unlike the setters, which turn an unknown mode into a default, the check answers false for
    // this one.
    EXPECT_FALSE(db->pragmaCheck(static_cast<SQLiteConnection::PragmaCheckMode>(2)));
    SQLiteConnectionError error;
    error.code = 4;
    // false comes back together with a code reset from 4 to 0, so a caller cannot take the bool
    // alone for an error; the code has to be read too.
    EXPECT_FALSE(db->sync(&error));
    EXPECT_EQ(error.code, 0);
    EXPECT_EQ(db->maxAttachDBNum(), 120);
}

TEST(SQLiteConnectionTest, ListsTablesAndColumnsOfKnownTablesOnly)
{
    auto db = connected();
    ASSERT_TRUE(db->_exec("test", __LINE__,
                          std::vector<SqlDB_Sql>{SqlDB_Sql("create table t(a, b)"), SqlDB_Sql("create table e(x)"),
                                                 SqlDB_Sql("create table \"odd name\"(\"c 1\", d)"),
                                                 SqlDB_Sql("insert into t values(1, 2)"),
                                                 SqlDB_Sql("insert into \"odd name\" values(1, 2)")}));
    // The names come in the order the tables were created, not sorted: t stands before e.
    EXPECT_EQ(db->queryTableNames(), (std::list<std::string>{"t", "e", "odd name"}));
    EXPECT_EQ(db->queryTableFileds("t"), (std::list<std::string>{"a", "b"}));
    EXPECT_EQ(db->queryTableFileds("odd name"), (std::list<std::string>{"c 1", "d"}));
    // e has a column x but no row, and its list is empty. That is why t and "odd name" each got a
    // row above: their columns are listed only because there is one.
    EXPECT_TRUE(db->queryTableFileds("e").empty());
    // Not a table name: nothing is run.
    EXPECT_TRUE(db->queryTableFileds("t; drop table t").empty());
    // sqlite_master can be queried in any SQLite database, but it is not among the names listed
    // above, so it counts as unknown here.
    EXPECT_TRUE(db->queryTableFileds("sqlite_master").empty());
    EXPECT_EQ(db->queryTableNames().size(), 3u);
}

TEST(SQLiteConnectionTest, CliReadsPlainGbkAndBlobData)
{
    TestSupport::TempDir dir;
    const std::string blob = TestSupport::randomBytes(5000, 7);
    // Both kinds of quote test the escaping, and the two Chinese characters the conversion: they
    // take six bytes in UTF-8 and four in GBK, the first being e4 b8 ad against d6 d0.
    const std::string text = "plain 'quoted' \"double\" \xe4\xb8\xad\xe6\x96\x87";
    for (CharsetEncoding charset : {CharsetEncoding_UTF8, CharsetEncoding_GBK, CharsetEncoding_Default}) {
        const std::string path = dir.file("cli" + std::to_string(charset) + ".db");
        auto db = connected(path, charset);
        ASSERT_TRUE(db->_exec("test", __LINE__,
                              std::list<SqlDB_Sql>{SqlDB_Sql("create table t(id integer primary key, s text, b blob)"),
                                                   SqlDB_Sql("insert into t values(?, ?, ?)")
                                                       << Value(1) << Value(text) << SQLBlobValue(Value(blob))}));
        // Only the GBK connection converts text on its way in; the other two store the bytes as
        // they were given.
        const std::string expectedText =
            charset == CharsetEncoding_GBK ? StringEx::utf82ansi(text) : text;
        // hex() shows the stored bytes themselves, so no decoding by the program or the shell can
        // hide a difference. It prints upper-case digits, hence the toupper.
        EXPECT_EQ(TestSupport::sqliteQuery(path, "select hex(s) from t;"),
                  StringEx::toupper(TestSupport::hexOf(expectedText)) + "\n")
            << charset;
        // The blob is expected unchanged for GBK as well: its bytes are data, not text to convert.
        EXPECT_EQ(TestSupport::sqliteQuery(path, "select hex(b) from t;"),
                  StringEx::toupper(TestSupport::hexOf(blob)) + "\n")
            << charset;
        EXPECT_EQ(TestSupport::sqliteQuery(path, "pragma integrity_check;"), "ok\n");
    }
}

TEST(SQLiteConnectionTest, LiveConnectionsAndCallSitesAreCounted)
{
    // The count covers the whole process, so the test compares with this starting value and does
    // not assume it is 0.
    const size_t before = SqlSeam::liveConnectionCount();
    {
        auto one = std::make_shared<SQLiteConnection>(CharsetEncoding_UTF8);
        {
            auto two = std::make_shared<SQLiteConnection>(CharsetEncoding_UTF8);
            // Neither connection has been opened yet: a connection counts from its construction
            // until its destruction, whatever connect and disconnect do.
            EXPECT_EQ(SqlSeam::liveConnectionCount(), before + 2);
        }
        EXPECT_EQ(SqlSeam::liveConnectionCount(), before + 1);
        ASSERT_TRUE(one->connect());
        // Calls are counted under the first two arguments joined by a colon, so three runs from
        // the same place add up under callSite:4242, and the query below gets an entry of its own.
        for (int i = 0; i < 3; ++i) one->_exec("callSite", 4242, SqlDB_Sql("select 1"));
        one->_query("callSite", 4343, SqlDB_Sql("select 1"), true);
        EXPECT_EQ(SqlSeam::callSiteCalls("callSite:4242"), 3u);
        EXPECT_EQ(SqlSeam::callSiteCalls("callSite:4343"), 1u);
        one->disconnect();
        one->_exec("callSite", 4444, SqlDB_Sql("select 1"));
        EXPECT_EQ(SqlSeam::callSiteCalls("callSite:4444"), 0u) << "a closed connection records nothing";
    }
    EXPECT_EQ(SqlSeam::liveConnectionCount(), before);

    // What the abstract connection does by itself.
    struct Bare : SqlDB_Connection {
        // These overrides give fixed answers. connect, disconnect and doExecSqls are left out on
        // purpose, so the calls below reach the bodies of the base class.
        std::string databaseName() override { return ""; }
        CharsetEncoding charset() const override { return CharsetEncoding_UTF8; }
        int dbError() override { return 0; }
        void setRunCache(const std::shared_ptr<SqlDB_RunCache>&) override {}
        std::shared_ptr<SqlDB_RunCache> runCache() override { return nullptr; }
        bool _exec(const char*, int, const SqlDB_Sql&, bool, SQLiteConnectionError*, uint32_t*) override { return false; }
        bool _exec(const char*, int, const std::vector<SqlDB_Sql>&, bool, SQLiteConnectionError*, uint32_t*) override
        {
            return false;
        }
        bool _exec(const char*, int, const std::list<SqlDB_Sql>&, bool, SQLiteConnectionError*, uint32_t*) override
        {
            return false;
        }
        std::shared_ptr<SqlDB_Recordset> _query(const char*, int, const SqlDB_Sql&, bool, SQLiteConnectionError*) override
        {
            return nullptr;
        }
        uint32_t _count(const char*, int, const SqlDB_Sql&, bool, SQLiteConnectionError*) override { return 0; }
        Value _firstValue(const char*, int, const SqlDB_Sql&, const Value& d, bool, SQLiteConnectionError*) override
        {
            return d;
        }
        std::string replaceSqlSpecialSymbol(const std::string& t) override { return t; }
    } bare;
    SQLiteConnectionError error;
    error.code = 3;
    // The base class has nothing to open, so it succeeds, and it clears the code from 3 to 0. The
    // disconnect below shows that a null error pointer is accepted.
    EXPECT_TRUE(bare.connect(&error));
    EXPECT_EQ(error.code, 0);
    EXPECT_TRUE(bare.disconnect(nullptr));
    std::list<std::shared_ptr<SqlDB_Sql> > list{std::make_shared<SqlDB_Sql>("select 1")};
    EXPECT_FALSE(bare.doExecSqls(list));
    // A failed run leaves the caller's list as it was, so the statement is still there to be tried
    // again.
    EXPECT_EQ(list.size(), 1u);
}
