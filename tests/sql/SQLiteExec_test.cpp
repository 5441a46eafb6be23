// Statements run through a connection: how they are batched (watched with
// SQLite's statement trace), what a failure leaves behind, values that are
// refused, and hostile values checked with the sqlite3 program.
// ctest-link: sqlite3
#include "Base/SQLBlobValue.h"
#include "Base/StringEx.h"
#include "LogCapture.h"
#include "SqlTestKit.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

using namespace Public::Base;
using SqlTestKit::connected;
using SqlTestKit::rowsOf;
using SqlTestKit::StatementTrace;

namespace {

// Feeds lists of statements to a single _exec call and checks how they were grouped, which rows
// remain and what was logged. insert and withTable supply a row statement with two placeholders
// and the table it fits. A StatementTrace is attached after the setup, so it sees only the
// statements under test, and take hands over what ran since the last take. Rows are read back
// through the same connection, or from a file with the sqlite3 program where the connection's own
// conversion must not be part of the proof.
SqlDB_Sql insert(int id, const std::string& v = "x")
{
    return SqlDB_Sql("insert into t(id, v) values(?, ?)") << Value(id) << Value(v);
}

// An empty path gives a database in memory. v has no declared type, so SQLite keeps a value as the
// text, number or blob it arrives as, while a repeated id breaks the primary key, which the
// failure tests rely on. The check is an EXPECT because gtest's ASSERT macros cannot be used in a
// function that returns a value.
std::shared_ptr<SQLiteConnection> withTable(const std::string& path = std::string(),
                                            CharsetEncoding charset = CharsetEncoding_UTF8)
{
    auto db = connected(path, charset);
    EXPECT_TRUE(db->_exec("test", __LINE__, SqlDB_Sql("create table t(id integer primary key, v)")));
    return db;
}

}  // namespace

TEST(SQLiteExecTest, BatchesPlainStatementsAndRunsPragmasAndBlobsAlone)
{
    auto db = withTable();
    StatementTrace trace(*db);
    // traced is the exact list of texts SQLite reports for the case, in order. A text ending in a
    // semicolon was run as part of a joined batch, one without it was run alone.
    struct BatchCase {
        const char* name;
        std::list<SqlDB_Sql> statements;
        std::vector<std::string> traced;
    };
    // A statement that kept its text (expanded before) runs with that text.
    SqlDB_Sql kept = insert(11, "quiet");
    // The formatter touches only the values: quiet becomes QUIET, while the words of the statement
    // stay in lower case, as the trace below shows.
    kept.sql(SqlDB_Sql::Formatter([](const std::string& text) { return StringEx::toupper(text); }));
    const std::vector<BatchCase> cases = {
        {"three inserts share a transaction",
         {insert(1), insert(2), insert(3)},
         {"begin transaction;", "insert into t(id, v) values(1, 'x');", "insert into t(id, v) values(2, 'x');",
          "insert into t(id, v) values(3, 'x');", "commit transaction;"}},
        {"one insert runs alone", {insert(4)}, {"insert into t(id, v) values(4, 'x')"}},
        {"a pragma splits the list",
         {insert(5), SqlDB_Sql("pragma user_version = 3"), insert(6)},
         {"insert into t(id, v) values(5, 'x')", "pragma user_version = 3", "insert into t(id, v) values(6, 'x')"}},
        {"a blob statement runs after the plain ones before it",
         {insert(7), SqlDB_Sql("insert into t(id, v) values(?, ?)") << Value(8) << SQLBlobValue(Value("b")), insert(9)},
         {"insert into t(id, v) values(7, 'x')", "insert into t(id, v) values(8, ?)",
          "insert into t(id, v) values(9, 'x')"}},
        {"templates taking turns and a kept text share a transaction",
         {insert(10), SqlDB_Sql("update t set v=? where id=?") << Value("y") << Value(10), kept, insert(12)},
         {"begin transaction;", "insert into t(id, v) values(10, 'x');", "update t set v='y' where id=10;",
          "insert into t(id, v) values(11, 'QUIET');", "insert into t(id, v) values(12, 'x');", "commit transaction;"}},
        {"a pragma first runs alone, the rest share a transaction",
         {SqlDB_Sql("PRAGMA user_version = 4"), insert(13), insert(14)},
         {"PRAGMA user_version = 4", "begin transaction;", "insert into t(id, v) values(13, 'x');",
          "insert into t(id, v) values(14, 'x');", "commit transaction;"}},
    };
    for (const BatchCase& c : cases) {
        uint32_t affected = 0;
        SQLiteConnectionError error;
        EXPECT_TRUE(db->_exec("test", __LINE__, c.statements, true, &error, &affected)) << c.name;
        EXPECT_EQ(error.code, 0) << c.name;
        EXPECT_EQ(affected, static_cast<uint32_t>(std::count_if(c.traced.begin(), c.traced.end(), [](const std::string& s) {
                                return s.rfind("insert", 0) == 0 || s.rfind("update", 0) == 0;
                            })))
            << c.name;
        // take also empties the trace, so it has to run in each round, or the next case would see
        // these statements again.
        EXPECT_EQ(trace.take(), c.traced) << c.name;
    }
    // Had the value been written into the text as a quoted string, this would say text; blob shows
    // that it was bound.
    EXPECT_EQ(rowsOf(*db, "select typeof(v) from t where id=8"), std::vector<std::string>{"blob"});
    EXPECT_EQ(rowsOf(*db, "pragma user_version"), std::vector<std::string>{"4"});
    EXPECT_EQ(rowsOf(*db, "select v from t where id in (10, 11) order by id"), (std::vector<std::string>{"y", "QUIET"}));
}

TEST(SQLiteExecTest, FailedBatchLeavesEachGoodRowOnce)
{
    TestSupport::TempDir dir;
    const std::string path = dir.file("batch.db");
    auto db = withTable(path);
    // This row is what makes the batch fail: insert(2) below meets an id that is already taken.
    ASSERT_TRUE(db->_exec("test", __LINE__, insert(2, "old")));
    StatementTrace trace(*db);
    TestSupport::LogCapture log;
    SQLiteConnectionError error;
    uint32_t affected = 0;
    // The batch stops at the second insert and is rolled back, which also takes row 1 away. The
    // statements are then run one by one: 1 succeeds, 2 fails again and 3 succeeds. So false does
    // not mean that nothing was written, and sending the whole list again would now fail on ids 1
    // and 3 too.
    EXPECT_FALSE(db->_exec("test", __LINE__, std::vector<SqlDB_Sql>{insert(1), insert(2, "secret"), insert(3)}, true,
                           &error, &affected));
    EXPECT_EQ(error.code, 19) << "the constraint's code";
    EXPECT_EQ(db->dbError(), 19);
    // Row 1 was inserted twice but counts once, as its first insert was rolled back: rows 1 and 3
    // make 2.
    EXPECT_EQ(affected, 2u);
    // The third insert is missing from the joined part, because SQLite stopped at the failing one;
    // it shows up only after the rollback, without its semicolon.
    EXPECT_EQ(trace.take(), (std::vector<std::string>{
                                "begin transaction;", "insert into t(id, v) values(1, 'x');",
                                "insert into t(id, v) values(2, 'secret');", "rollback transaction;",
                                "insert into t(id, v) values(1, 'x')", "insert into t(id, v) values(2, 'secret')",
                                "insert into t(id, v) values(3, 'x')"}));
    EXPECT_EQ(TestSupport::sqliteQuery(path, "select id, v from t order by id;"), "1|x\n2|old\n3|x\n");
    // The log names the statement as written, never its values.
    bool logged = false;
    // The value does appear in the trace above, because the text that runs contains it; the log
    // must show the placeholders instead.
    for (const std::string& line : log.flush()) {
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
        logged = logged || line.find("insert into t(id, v) values(?, ?)") != std::string::npos;
    }
    EXPECT_TRUE(logged);
}

TEST(SQLiteExecTest, RefusesValuesTextCannotCarryBeforeAnythingRuns)
{
    struct RefusalCase {
        const char* name;
        CharsetEncoding charset;
        Value value;
    };
    // The length 21 is given because a string built from the bare literal would end at the NUL,
    // after one character, and the case would test nothing. The byte e4 opens a three-byte UTF-8
    // sequence, but a quote follows it, so the conversion to GBK has no valid character to work
    // on.
    const std::vector<RefusalCase> cases = {
        {"NUL byte", CharsetEncoding_UTF8, Value(std::string("a\0'); drop table t;--", 21))},
        {"NUL char", CharsetEncoding_UTF8, Value('\0')},
        {"invalid UTF-8 before a quote on GBK", CharsetEncoding_GBK, Value("\xe4'); drop table t;--")},
        {"lone lead byte at the end on GBK", CharsetEncoding_GBK, Value("\xd6")},
        {"a character without a GBK form on GBK", CharsetEncoding_GBK, Value("a\xe4\xad\xb8")},
    };
    for (const RefusalCase& c : cases) {
        auto db = withTable(std::string(), c.charset);
        TestSupport::LogCapture log;
        SQLiteConnectionError error;
        // The good insert stands first on purpose: the count of 0 below shows that the values of
        // the whole list are checked before its first statement runs.
        EXPECT_FALSE(db->_exec("test", __LINE__, std::list<SqlDB_Sql>{insert(1), SqlDB_Sql("insert into t values(2, ?)") << c.value},
                               true, &error))
            << c.name;
        EXPECT_EQ(error.code, 1) << c.name;
        EXPECT_EQ(rowsOf(*db, "select count(*) from t"), std::vector<std::string>{"0"}) << c.name;
        // A query applies the same check and returns a null recordset.
        EXPECT_FALSE(db->_query("test", __LINE__, SqlDB_Sql("select ?") << c.value, true, &error)) << c.name;
        EXPECT_TRUE(log.contains("refused value 0")) << c.name;
    }
    // The same bytes are fine on a connection that passes them through.
    auto plain = withTable(std::string(), CharsetEncoding_Default);
    EXPECT_TRUE(plain->_exec("test", __LINE__, insert(1, "\xe4")));
}

// A statement whose text could not run whole is refused before anything of
// its list runs: a character GBK lacks would turn it into no text at all,
// and SQLite reads no further than a NUL byte.
TEST(SQLiteExecTest, RefusesStatementTextsThatCannotRunWhole)
{
    struct RefusalCase {
        const char* name;
        CharsetEncoding charset;
        std::string text;
    };
    // The 43 counts 28 characters of a complete insert, the NUL and 14 characters after it.
    // Without the length the string would end at 28 and be an ordinary statement that runs.
    const std::vector<RefusalCase> cases = {
        {"a character without a GBK form", CharsetEncoding_GBK, "insert into t values(2, 'a\xe4\xad\xb8')"},
        {"invalid UTF-8 on GBK", CharsetEncoding_GBK, "insert into t values(2, '\xe4')"},
        {"a NUL byte", CharsetEncoding_UTF8, std::string("insert into t values(2, 'a')\0; drop table t", 43)},
    };
    for (const RefusalCase& c : cases) {
        auto db = withTable(std::string(), c.charset);
        TestSupport::LogCapture log;
        SQLiteConnectionError error;
        // The refused text stands between two good inserts, and neither of them may leave a row.
        // This differs from a statement that fails while running, where the others are still
        // carried out.
        EXPECT_FALSE(db->_exec("test", __LINE__, std::list<SqlDB_Sql>{insert(1), SqlDB_Sql(c.text), insert(3)}, true,
                               &error))
            << c.name;
        EXPECT_EQ(error.code, 1) << c.name;
        EXPECT_EQ(rowsOf(*db, "select count(*) from t"), std::vector<std::string>{"0"}) << c.name;
        EXPECT_FALSE(db->_query("test", __LINE__, SqlDB_Sql(c.text), true, &error)) << c.name;
        EXPECT_TRUE(log.contains("refused statement")) << c.name;
    }
    // GBK has the common characters: they are written.
    auto gbk = withTable(std::string(), CharsetEncoding_GBK);
    EXPECT_TRUE(gbk->_exec("test", __LINE__, SqlDB_Sql("insert into t values(1, '\xe4\xb8\xad')")));
    // The expected bytes are UTF-8 again, so reading on a GBK connection converts back what
    // writing converted.
    EXPECT_EQ(rowsOf(*gbk, "select v from t"), std::vector<std::string>{"\xe4\xb8\xad"});
}

// Joined into one text, a statement that leaves a comment or quote open
// would take in those after it: it runs alone, so a batch that answers true
// has run every statement it was given.
TEST(SQLiteExecTest, ABatchRunsEveryStatementItWasGiven)
{
    // ok stands for both the bool that _exec returns and a zero error code; rows is the whole
    // table afterwards.
    struct BatchCase {
        const char* name;
        SqlDB_Sql statement;
        bool ok;
        std::vector<std::string> rows;
    };
    // SQLite accepts a block comment that is still open at the end of the text, so the first
    // statement is valid alone, but joined it would hide the insert after it. The open string,
    // name and variable are errors even alone: the call answers false, yet row 2 is written. The
    // blob text with two statements is refused whole, so neither row 1 nor row 3 appears.
    const std::vector<BatchCase> cases = {
        {"an open block comment", SqlDB_Sql("insert into t(id, v) values(?, ?) /* note") << Value(1) << Value("first"),
         true, {"1|first", "2|x"}},
        {"a line comment", SqlDB_Sql("insert into t(id, v) values(1, 'first') -- note"), true, {"1|first", "2|x"}},
        {"an open string", SqlDB_Sql("insert into t(id, v) values(1, 'first"), false, {"2|x"}},
        {"an open name", SqlDB_Sql("insert into t(id, \"v) values(1, 'first')"), false, {"2|x"}},
        {"an open $name(", SqlDB_Sql("insert into t(id, v) values(1, $a("), false, {"2|x"}},
        {"a blob statement holding two", SqlDB_Sql("insert into t values(1, ?); insert into t values(3, 'x')")
                                              << SQLBlobValue(Value("b")),
         false, {"2|x"}},
    };
    for (const BatchCase& c : cases) {
        auto db = withTable();
        SQLiteConnectionError error;
        // The odd statement comes first, so that the insert of row 2 is the one it could swallow.
        EXPECT_EQ(db->_exec("test", __LINE__, std::list<SqlDB_Sql>{c.statement, insert(2)}, true, &error), c.ok)
            << c.name;
        EXPECT_EQ(error.code == 0, c.ok) << c.name;
        EXPECT_EQ(rowsOf(*db, "select id, v from t order by id"), c.rows) << c.name;
    }
}

// Values go only where SQLite's lexer sees a placeholder, each a token of
// its own: none can end a $name( variable early and add a statement, and
// ?1 with 7 is 7.
TEST(SQLiteExecTest, ValuesNeverAddStatements)
{
    TestSupport::TempDir dir;
    const std::string path = dir.file("vars.db");
    auto db = withTable(path);
    StatementTrace trace(*db);
    // In SQLite a variable such as $a( runs on to the closing bracket, so the ? behind it is part
    // of the name and no placeholder. Were the value put there, its ') would end the variable and
    // the drop after it would become a statement.
    for (const char* prefix : {"$", "@", ":", "#"}) {
        SqlDB_Sql select(std::string("select ") + prefix + "a(?");
        select << Value("') ; drop table t; --");
        // The second statement gives the select something to be joined with. The result is not
        // checked: id 100 comes back in each round and can be taken already, and what matters is
        // only that no text that ran contains the drop.
        db->_exec("test", __LINE__, std::list<SqlDB_Sql>{select, insert(100)});
        for (const std::string& run : trace.take()) EXPECT_EQ(run.find("drop"), std::string::npos) << prefix << run;
    }
    // The number in a placeholder picks the value, whatever its place in the text: ?2, ?1 with y
    // and 8 stores id 8 and v y, and ?1 used twice stores 9 in both columns. Replacing just the
    // question mark would turn ?1 with 7 into 71.
    ASSERT_TRUE(db->_exec("test", __LINE__,
                          std::list<SqlDB_Sql>{SqlDB_Sql("insert into t(id, v) values(?1, ?2)") << Value(7) << Value("x"),
                                               SqlDB_Sql("insert into t(id, v) values(?2, ?1)") << Value("y") << Value(8),
                                               SqlDB_Sql("insert into t(id, v) values(?1, ?1)") << Value(9)}));
    // Ids from 100 up are left out, as the loop above may have added one. The leading 1 is the
    // number of tables, so t is still there and nothing was added.
    EXPECT_EQ(TestSupport::sqliteQuery(path, "select count(*) from sqlite_master; select id, v from t where id < 100 order by id;"),
              "1\n7|x\n8|y\n9|9\n");
}

TEST(SQLiteExecTest, InjectionTableLeavesSchemaAndOtherRowsIntact)
{
    // The list mixes quotes, comment marks, a placeholder and whole statements. The backslash is
    // included because SQLite does not treat it as an escape, so the quote after it still needs
    // doubling.
    const std::vector<std::string> hostile = {
        "x'); DROP TABLE t;--", "'", "?", "--", "/*", "it's \"quoted\" 'twice'", "''", "\xe4\xb8\xad'\xe6\x96\x87",
        "*/ ; drop table t; /*", "\\'; delete from t; --",
    };
    TestSupport::TempDir dir;
    for (CharsetEncoding charset : {CharsetEncoding_UTF8, CharsetEncoding_GBK}) {
        const std::string path = dir.file("inject" + std::to_string(charset) + ".db");
        auto db = withTable(path, charset);
        // This row belongs to none of the values below, so a stray delete or update without its
        // condition would show on it.
        ASSERT_TRUE(db->_exec("test", __LINE__, insert(1000, "keep")));
        for (size_t i = 0; i < hostile.size(); ++i) {
            SqlDB_Sql update("update t set v=? where id=?");
            // The hostile value comes first and the id second, so a value of ? must not be taken
            // for a placeholder itself and use up the id.
            update << Value(hostile[i]) << Value(static_cast<int>(i));
            // Two statements in one call go through the joined path, where a value that broke out
            // of its quotes could reach the statement after it.
            EXPECT_TRUE(db->_exec("test", __LINE__, std::list<SqlDB_Sql>{insert(static_cast<int>(i)), update}))
                << hostile[i];
        }
        // One table, and one row for each value plus the kept one: 10 + 1 = 11.
        EXPECT_EQ(TestSupport::sqliteQuery(path, "select count(*) from sqlite_master; select count(*) from t;"
                                                 " select v from t where id=1000;"),
                  "1\n" + std::to_string(hostile.size() + 1) + "\nkeep\n");
        for (size_t i = 0; i < hostile.size(); ++i) {
            const std::string stored = charset == CharsetEncoding_GBK ? StringEx::utf82ansi(hostile[i]) : hostile[i];
            // The bytes are checked from outside first; the query below then reads them through
            // the connection, which has to give back the original UTF-8 for both charsets.
            EXPECT_EQ(TestSupport::sqliteQuery(path, "select hex(v) from t where id=" + std::to_string(i) + ";"),
                      StringEx::toupper(TestSupport::hexOf(stored)) + "\n")
                << hostile[i];
            EXPECT_EQ(rowsOf(*db, "select v from t where id=" + std::to_string(i)), std::vector<std::string>{hostile[i]});
        }
    }
}

// A connection's formatter rewrites every string value it writes; of the
// quotes it gives, a pair stays a pair (one quote in the value) and a single
// one is doubled. The plain connection doubles each quote.
TEST(SQLiteExecTest, StringValuesGoThroughTheConnectionsFormatter)
{
    // Overrides the formatter without doing any quoting, so whatever doubling the stored values
    // need has to come from the connection itself.
    struct Shouting : SQLiteConnection {
        Shouting() : SQLiteConnection(std::string(), true, CharsetEncoding_UTF8) {}
        std::string replaceSqlSpecialSymbol(const std::string& text) override { return StringEx::toupper(text); }
    };
    auto shouting = std::make_shared<Shouting>();
    ASSERT_TRUE(shouting->connect());
    auto plain = connected();
    for (const std::shared_ptr<SQLiteConnection>& db : {std::shared_ptr<SQLiteConnection>(shouting), plain}) {
        ASSERT_TRUE(db->_exec("test", __LINE__, SqlDB_Sql("create table t(id integer primary key, v)")));
        // On the shouting connection it's becomes IT'S and its quote is then doubled, while A''B
        // is left as it is and stored as A'B. The plain one turns a''b into a''''b, which stores
        // both quotes. The last row passes the quote as a char instead of a string and has to come
        // out the same.
        ASSERT_TRUE(db->_exec("test", __LINE__,
                              std::vector<SqlDB_Sql>{insert(1, "it's"), insert(2, "a''b"), insert(3, "'"),
                                                     SqlDB_Sql("insert into t values(4, ?)") << Value('\'')}));
    }
    EXPECT_EQ(rowsOf(*shouting, "select v from t order by id"),
              (std::vector<std::string>{"IT'S", "A'B", "'", "'"}));
    EXPECT_EQ(rowsOf(*plain, "select v from t order by id"), (std::vector<std::string>{"it's", "a''b", "'", "'"}));
}

TEST(SQLiteExecTest, QueriesCountsAndFirstValues)
{
    auto db = withTable();
    ASSERT_TRUE(db->_exec("test", __LINE__, std::list<SqlDB_Sql>{insert(1), insert(2), insert(3)}));
    // The select is wrapped in a counting query, so the answer is its number of rows, here 2 for
    // ids 2 and 3.
    EXPECT_EQ(db->_count("test", __LINE__, SqlDB_Sql("select * from t where id > ?") << Value(1)), 2u);
    // Kept: a text ending in ";" cannot be wrapped, so it counts 0.
    EXPECT_EQ(db->_count("test", __LINE__, SqlDB_Sql("select * from t;"), false), 0u);
    // No row has id 9, so the default comes back; a caller who must tell a missing row from a
    // stored value needs a default that cannot occur in the column.
    EXPECT_EQ(db->_firstValue("test", __LINE__, SqlDB_Sql("select v from t where id=9"), Value("none")).toString(),
              "none");
    EXPECT_EQ(db->_firstValue("test", __LINE__, SqlDB_Sql("select max(id) from t"), Value()).toInt(), 3);
    EXPECT_EQ(db->replaceSqlSpecialSymbol("it's"), "it''s");

    TestSupport::LogCapture log;
    SQLiteConnectionError error;
    // The table does not exist, so SQLite already refuses the statement when it is prepared, and
    // the query returns null with no recordset to ask for the error.
    EXPECT_FALSE(db->_query("test", __LINE__, SqlDB_Sql("select * from missing where a=?") << Value("hidden"), true, &error));
    EXPECT_EQ(error.code, 1) << "SQLITE_ERROR";
    EXPECT_TRUE(log.contains("sqlite3_prepare_v2 :memory: no such table: missing sql select * from missing where a=?"));
    // The log line matched above keeps the ? where the value stood, so the value itself must not
    // turn up in any other line either.
    EXPECT_FALSE(log.contains("hidden"));
}
