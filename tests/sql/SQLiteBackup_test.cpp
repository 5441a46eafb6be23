// Whole-database copies (backup, recovery), replayable exports and dumps,
// and the two static checks, with the sqlite3 program as the judge.
// ctest-link: sqlite3
#include "Base/File.h"
#include "Base/SQLBlobValue.h"
#include "Base/SQLNullValue.h"
#include "Base/StringEx.h"
#include "LogCapture.h"
#include "SqlTestKit.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

using namespace Public::Base;
using SqlTestKit::connected;
using SqlTestKit::rowsOf;

namespace {

// A file database with a few tables of every storage class.
std::shared_ptr<SQLiteConnection> sampleDatabase(const std::string& path, int tables = 2)
{
    auto db = connected(path);
    std::list<SqlDB_Sql> statements;
    for (int t = 0; t < tables; ++t) {
        const std::string name = "t" + std::to_string(t);
        statements.push_back(SqlDB_Sql("create table " + name + "(id integer primary key, r real, s text, b blob, n)"));
        for (int i = 0; i < 5; ++i) {
            // Each row is picked to expose a careless copy: i / 7.0 has no exact short decimal
            // form for i from 1 to 4, the text holds single quotes that must be escaped in SQL,
            // and the last column is NULL. The ids run from 0 to 4, which later tests rely on when
            // they add or replace rows.
            statements.push_back(SqlDB_Sql("insert into " + name + " values(?, ?, ?, ?, ?)")
                                 << Value(i) << Value(i / 7.0) << Value("row '" + std::to_string(i) + "'")
                                 << SQLBlobValue(Value(TestSupport::randomBytes(100 + i, i))) << SQLNullValue());
        }
    }
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function
    // returning void. A failure is recorded and the connection is still returned.
    EXPECT_TRUE(db->_exec("sample", __LINE__, statements));
    return db;
}

// Gives schema and rows as SQL text, so two databases compare equal by content even where their
// file bytes differ. The sqlite3 program reads the file on its own, so only what has reached the
// file counts.
std::string dumpOf(const std::string& path)
{
    return TestSupport::sqliteQuery(path, ".dump");
}

}  // namespace

TEST(SQLiteBackupTest, BackupToAFileCopiesEveryPage)
{
    TestSupport::TempDir dir;
    auto source = sampleDatabase(dir.file("a.db"));
    SQLiteConnectionError error;
    ASSERT_TRUE(source->backup(dir.file("b.db"), &error));
    EXPECT_EQ(error.code, 0);
    EXPECT_EQ(TestSupport::sqliteQuery(dir.file("b.db"), "pragma integrity_check;"), "ok\n");
    EXPECT_EQ(dumpOf(dir.file("b.db")), dumpOf(dir.file("a.db")));

    // Recovery from the copy brings back what the source lost.
    ASSERT_TRUE(source->_exec("test", __LINE__, SqlDB_Sql("delete from t0")));
    // The argument is the file copied from; the connection's own database is overwritten. The five
    // rows deleted from t0 must come back, so both dumps agree again.
    ASSERT_TRUE(source->recovery(dir.file("b.db"), &error));
    EXPECT_EQ(dumpOf(dir.file("a.db")), dumpOf(dir.file("b.db")));
}

TEST(SQLiteBackupTest, RefusedCopiesChangeNothing)
{
    TestSupport::TempDir dir;
    auto source = sampleDatabase(dir.file("a.db"));
    const std::string before = TestSupport::sha256sumOf(dir.file("a.db"));
    SQLiteConnectionError error;
    EXPECT_FALSE(source->recovery(dir.file("missing.db"), &error));
    EXPECT_EQ(error.code, 1);
    // Opening a missing path with SQLite can create the file, so a refused recovery must also be
    // shown to leave no new file behind.
    EXPECT_FALSE(File::access(dir.file("missing.db"), File::AccessMode_Exist));
    EXPECT_EQ(TestSupport::sha256sumOf(dir.file("a.db")), before);

    // This connection is never connected. It is tried first as the target of a copy, then as the
    // source, and both must be refused.
    auto closed = std::make_shared<SQLiteConnection>(dir.file("c.db"), true, CharsetEncoding_UTF8);
    EXPECT_FALSE(source->backup(std::static_pointer_cast<SqlDB_Connection>(closed), &error));
    EXPECT_EQ(error.code, 1);
    // The refusal is also recorded on the closed target itself, not only in the error object the
    // caller passed.
    EXPECT_EQ(closed->dbError(), 1);
    EXPECT_FALSE(source->backup(std::shared_ptr<SqlDB_Connection>(), &error));
    EXPECT_FALSE(closed->backup(std::static_pointer_cast<SqlDB_Connection>(source), &error));
    EXPECT_EQ(closed->dbError(), 1);
}

TEST(SQLiteBackupTest, ReplayedExportKeepsNullsBlobsAndDoubles)
{
    auto source = connected();
    // The rows cover pairs that are easily confused: an empty string against NULL, an empty blob
    // against NULL, and very small and very large doubles. The untyped column n holds a NULL, an
    // integer and a real in turn.
    ASSERT_TRUE(source->_exec(
        "test", __LINE__,
        std::list<SqlDB_Sql>{SqlDB_Sql("create table t(id integer primary key, r real, s text, b blob, n)"),
                             SqlDB_Sql("insert into t values(1, 0.1234567890123, 'it''s', x'00ff', NULL)"),
                             SqlDB_Sql("insert into t values(2, 1e-9, '', x'', 5)"),
                             SqlDB_Sql("insert into t values(3, 1e300, NULL, NULL, 2.5)")}));
    std::list<SqlDB_Sql> exported;
    ASSERT_TRUE(source->outSql("t", exported));
    ASSERT_EQ(exported.size(), 3u);

    auto target = connected();
    ASSERT_TRUE(target->_exec("test", __LINE__, SqlDB_Sql("create table t(id integer primary key, r real, s text, b blob, n)")));
    ASSERT_TRUE(target->_exec("test", __LINE__, exported));
    // typeof is needed beside the values, since hex gives an empty text for both NULL and x''.
    // Seventeen significant digits are enough to tell any two doubles apart, and the ! flag lets
    // SQLite's printf show that many.
    const std::string check = "select id, typeof(r), printf('%!.17g', r), typeof(s), quote(s), typeof(b), hex(b), "
                              "typeof(n), quote(n) from t order by id";
    EXPECT_EQ(rowsOf(*target, check), rowsOf(*source, check));

    std::list<SqlDB_Sql> simple;
    auto named = connected();
    ASSERT_TRUE(named->_exec("test", __LINE__,
                             std::list<SqlDB_Sql>{SqlDB_Sql("create table t(id integer, name text)"),
                                                  SqlDB_Sql("insert into t values(7, 'it''s')"),
                                                  SqlDB_Sql("create table e(x)")}));
    ASSERT_TRUE(named->outSql("t", simple));
    ASSERT_EQ(simple.size(), 1u);
    // The formatter doubles single quotes in text values, so it's is written as 'it''s', while the
    // integer 7 goes out bare.
    EXPECT_EQ(simple.front().sql(SqlDB_Sql::Formatter([](const std::string& s) { return StringEx::replace(s, "'", "''"); })),
              "REPLACE INTO \"t\" (\"id\",\"name\") VALUES (7,'it''s');");
    std::list<SqlDB_Sql> none;
    // A table without rows is a success with nothing to export; the false result below is kept for
    // a name that matches no table.
    EXPECT_TRUE(named->outSql("e", none));
    EXPECT_TRUE(none.empty());
    // The whole string has to be taken as one table name. No such table exists, so the export
    // fails instead of running the extra text as part of a query.
    EXPECT_FALSE(named->outSql("t where 1=1; --", none));
}

TEST(SQLiteBackupTest, DumpCopiesRowsOfEveryTable)
{
    TestSupport::TempDir dir;
    auto source = sampleDatabase(dir.file("src.db"), 20);
    ASSERT_TRUE(source->_exec("test", __LINE__, SqlDB_Sql("create table empty(x)")));
    auto target = connected(dir.file("dst.db"));
    std::list<SqlDB_Sql> schema;
    for (int t = 0; t < 20; ++t) {
        schema.push_back(SqlDB_Sql("create table t" + std::to_string(t) + "(id integer primary key, r real, s text, b blob, n)"));
    }
    schema.push_back(SqlDB_Sql("create table empty(x)"));
    // The source's t0 also has a row with id 1, so the dump meets an existing key. The comparison
    // below passes only if the source's row replaces this one.
    schema.push_back(SqlDB_Sql("insert into t0 values(1, 0, 'replaced', NULL, NULL)"));
    ASSERT_TRUE(target->_exec("test", __LINE__, schema));

    ASSERT_TRUE(target->dumpDBBySql(source));
    for (int t = 0; t < 20; ++t) {
        // hex and quote turn blobs and NULLs into printable text, so the sqlite3 program's output
        // can be compared as plain strings.
        const std::string query = "select id, r, s, hex(b), quote(n) from t" + std::to_string(t) + " order by id;";
        EXPECT_EQ(TestSupport::sqliteQuery(dir.file("dst.db"), query), TestSupport::sqliteQuery(dir.file("src.db"), query))
            << t;
    }
    EXPECT_EQ(rowsOf(*target, "select count(*) from empty"), std::vector<std::string>{"0"});

    // A table the target lacks: nothing of the dump is kept.
    auto partial = connected();
    // Only t0 exists here, while the source has t0 to t19 and empty. The five rows of t0 could be
    // written, so a count of 0 afterwards shows that the failure undid the whole dump and not just
    // the table that was lacking.
    ASSERT_TRUE(partial->_exec("test", __LINE__, SqlDB_Sql("create table t0(id integer primary key, r, s, b, n)")));
    EXPECT_FALSE(partial->dumpDBBySql(source));
    EXPECT_EQ(rowsOf(*partial, "select count(*) from t0"), std::vector<std::string>{"0"});
    EXPECT_TRUE(partial->_exec("test", __LINE__, SqlDB_Sql("insert into t0(id) values(1)"))) << "no transaction left open";
    EXPECT_FALSE(partial->dumpDBBySql(nullptr));
}

// Every name the layer writes is quoted: a table or column named after a
// keyword is listed, exported and dumped whole, as the sqlite3 program counts.
TEST(SQLiteBackupTest, KeywordTablesAndColumnsAreDumpedWhole)
{
    TestSupport::TempDir dir;
    // The third column of order is named a"b; inside a quoted SQL name the quote is written twice.
    const std::string schema = "create table \"order\"(\"group\" integer primary key, \"select\" text, \"a\"\"b\");"
                               "create table t(\"from\", \"where\");";
    std::string rows;
    for (int i = 1; i <= 3; ++i) {
        rows += "insert into \"order\" values(" + std::to_string(i) + ", 'o" + std::to_string(i) + "', " +
                std::to_string(i * 10) + ");insert into t values(" + std::to_string(i) + ", 't');";
    }
    TestSupport::sqliteQuery(dir.file("src.db"), schema + rows, false);
    TestSupport::sqliteQuery(dir.file("dst.db"), schema, false);

    SQLiteConnectionError error;
    auto source = std::make_shared<SQLiteConnection>(dir.file("src.db"), false, CharsetEncoding_UTF8);
    ASSERT_TRUE(source->connect(&error)) << error.code;
    // Column names come back plain, with the single inner quote. The doubling appears only once a
    // name is written into a statement, as in the REPLACE text below.
    EXPECT_EQ(source->queryTableFileds("order"), (std::list<std::string>{"group", "select", "a\"b"}));
    EXPECT_EQ(source->queryTableFileds("t"), (std::list<std::string>{"from", "where"}));
    std::list<SqlDB_Sql> exported;
    ASSERT_TRUE(source->outSql("order", exported));
    ASSERT_EQ(exported.size(), 3u);
    EXPECT_EQ(exported.front().sql(), "REPLACE INTO \"order\" (\"group\",\"select\",\"a\"\"b\") VALUES (1,'o1',10);");

    auto target = std::make_shared<SQLiteConnection>(dir.file("dst.db"), false, CharsetEncoding_UTF8);
    ASSERT_TRUE(target->connect(&error)) << error.code;
    ASSERT_TRUE(target->dumpDBBySql(source));
    const std::string query = "select * from \"order\" order by 1; select * from t order by 1;";
    EXPECT_EQ(TestSupport::sqliteQuery(dir.file("dst.db"), query), TestSupport::sqliteQuery(dir.file("src.db"), query));
    // The comparison above would also hold if both outputs were empty, so the count proves that
    // the three rows really arrived.
    EXPECT_EQ(TestSupport::sqliteQuery(dir.file("dst.db"), "select count(*) from \"order\";"), "3\n");
}

// A table whose columns the dump cannot read fails the dump, and nothing of
// it is kept: here a generated column calls a function that python3's
// sqlite3 module had and this process lacks.
TEST(SQLiteBackupTest, DumpFailsWhenATableCannotBeRead)
{
    TestSupport::TempDir dir;
    // The file stores the text of the generated column but not the function, which SQLite
    // registers per connection. Any other connection therefore finds table g but cannot evaluate
    // y.
    TestSupport::runPython(
        "import sqlite3, sys\n"
        "c = sqlite3.connect(sys.argv[1])\n"
        "c.create_function('twice', 1, lambda a: 2 * a, deterministic=True)\n"
        "c.executescript('create table a(x); insert into a values(1),(2);"
        " create table g(x, y as (twice(x))); insert into g(x) values(3);')\n"
        "c.close()\n",
        {dir.file("src.db")});
    auto source = std::make_shared<SQLiteConnection>(dir.file("src.db"), false, CharsetEncoding_UTF8);
    ASSERT_TRUE(source->connect());
    auto target = connected(dir.file("dst.db"));
    // The target has both tables, with y as an ordinary column, so the dump cannot fail merely for
    // lack of a table.
    ASSERT_TRUE(target->_exec("test", __LINE__,
                              std::list<SqlDB_Sql>{SqlDB_Sql("create table a(x)"), SqlDB_Sql("create table g(x, y)")}));

    TestSupport::LogCapture log;
    EXPECT_FALSE(target->dumpDBBySql(source));
    EXPECT_TRUE(log.contains("dump table g: its columns cannot be read"));
    // Table a is readable and has two rows in the source; its count of 0 shows that the failure on
    // g keeps those out as well.
    EXPECT_EQ(TestSupport::sqliteQuery(dir.file("dst.db"), "select count(*) from a; select count(*) from g;"), "0\n0\n");
}

TEST(SQLiteBackupTest, StaticChecks)
{
    std::list<std::string> tables;
    EXPECT_FALSE(SQLiteConnection::getAllTablesFromSql(
        "CREATE TABLE a (x); create index i on a(x); create  table b(y); create table if not exists c (z); "
        "create temp table d (w)",
        tables));
    // The list pins how names are picked: letter case and extra blanks between create and table do
    // not matter, a name runs up to the opening parenthesis, and the index and the temp table are
    // left out.
    EXPECT_EQ(tables, (std::list<std::string>{"a", "b", "if not exists c"}));

    auto db = connected();
    ASSERT_TRUE(db->_exec("test", __LINE__, SqlDB_Sql("create table Objects(x)")));
    // Names are matched without regard to case, and naming one table twice does no harm. A single
    // missing name is enough for -1, as is a null connection even with no names to look for.
    EXPECT_EQ(SQLiteConnection::checkDBPragmaCheck(db, {"objects", "OBJECTS"}).errorCode(), 0);
    EXPECT_EQ(SQLiteConnection::checkDBPragmaCheck(db, {"objects", "missing"}).errorCode(), -1);
    EXPECT_EQ(SQLiteConnection::checkDBPragmaCheck(nullptr, {}).errorCode(), -1);
}

TEST(SQLiteBackupTest, CorruptFilesAreReportedAndLeftAsTheyAre)
{
    TestSupport::TempDir dir;
    const std::string good = dir.file("good.db");
    {
        // The inner scope releases the connection before the file is read, so the bytes taken
        // below come from a database no longer in use.
        auto db = sampleDatabase(good, 3);
        // Enough rows for several pages, so damage can hit a page in the middle.
        std::list<SqlDB_Sql> more;
        // Ids start at 10 to stay clear of the sample rows 0 to 4. The 390 rows of 200 characters
        // add about 78,000 bytes, well over the 32,768 asserted below.
        for (int i = 10; i < 400; ++i) {
            more.push_back(SqlDB_Sql("insert into t1(id, s) values(?, ?)") << Value(i) << Value(std::string(200, 'p')));
        }
        ASSERT_TRUE(db->_exec("test", __LINE__, more));
    }
    const std::string bytes = TestSupport::readFile(good);
    ASSERT_GT(bytes.size(), 8u * 4096);
    std::string zeroed = bytes;
    // Blanks bytes 16384 to 20479, one 4096-byte block in the middle. The file header at the start
    // stays intact, so the damage need not show when the file is opened.
    std::fill(zeroed.begin() + 4 * 4096, zeroed.begin() + 5 * 4096, '\0');
    struct CorruptCase {
        const char* name;
        std::string content;
    };
    // The truncated case keeps 12,388 bytes, three blocks and 100 bytes of a fourth, so it ends
    // partway through a block.
    const std::vector<CorruptCase> cases = {
        {"random bytes", TestSupport::randomBytes(16384, 3)},
        {"truncated", bytes.substr(0, 3 * 4096 + 100)},
        {"zeroed page", zeroed},
    };
    for (const CorruptCase& c : cases) {
        const std::string path = dir.file(std::string("bad-") + c.name);
        TestSupport::writeFile(path, c.content);
        const std::string sum = TestSupport::sha256sumOf(path);

        // In order: the first step that reads the damage reports it.
        auto db = std::make_shared<SQLiteConnection>(path, false, CharsetEncoding_UTF8);
        SQLiteConnectionError error;
        // SQLite reads a file lazily, so connecting may succeed even on a damaged one. Each later
        // step runs only while nothing has been reported yet.
        bool reported = !db->connect(&error);
        if (reported) {
            EXPECT_NE(error.code, 0) << c.name;
        }
        if (!reported) reported = !db->pragmaCheck(SQLiteConnection::PragmaCheckMode_Integrity, &error);
        if (!reported) reported = SQLiteConnection::checkDBPragmaCheck(db, {}).errorCode() == -1;
        auto restored = connected();
        // Recovery may either refuse the file or copy the damage along; in the second case the
        // integrity check on the restored database has to reveal it.
        if (!reported) reported = !restored->recovery(path, &error) || !restored->pragmaCheck(SQLiteConnection::PragmaCheckMode_Integrity);
        if (!reported) reported = !db->backup(dir.file(std::string("copy-") + c.name), &error);
        EXPECT_TRUE(reported) << c.name;
        // Dropping the connection first means that anything written while closing would also show
        // in the checksum below.
        db.reset();
        EXPECT_EQ(TestSupport::sha256sumOf(path), sum) << c.name;
    }
}
