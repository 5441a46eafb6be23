// Statement text: placeholders as the SQL lexer sees them and values written
// as literals that read back as they were bound.
#include "Base/SQLBlobValue.h"
#include "Base/SQLNullValue.h"
#include "Base/SqlDB_Sql.h"
#include "Base/StringEx.h"
#include "Base/SqlStatementAccess.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace Public::Base;

namespace {

// Turns each ' into '', the form SQL needs inside a string literal: O'Brien becomes O''Brien.
std::string doubleQuotes(const std::string& text)
{
    return StringEx::replace(text, "'", "''");
}

const SqlDB_Sql::Formatter kQuoteDoubling(doubleQuotes);
// Changes letters but leaves quotes alone, so its texts differ visibly from those of
// kQuoteDoubling and show which formatter a kept text came from.
const SqlDB_Sql::Formatter kShouting([](const std::string& text) { return StringEx::toupper(text); });

// One template with the values bound to it, in binding order, and the exact text they must give.
// There may be fewer values than placeholders, and the name is printed when a comparison fails.
struct ExpansionCase {
    const char* name;
    std::string sql;
    std::vector<SQLValue> values;
    std::string expected;
};

// Built anew on each call, so a test can append its own cases to the result without touching
// another test's table.
std::vector<ExpansionCase> expansionCases()
{
    // No values at all leaves the placeholders alone, but once one value is bound, the
    // placeholders without one expand to nothing. For ?2, ?1, ?, ?1 with a, b, c, the numbers pick
    // b and a, and the bare ? takes one more than the highest number so far, 3, which is c. The -1
    // after a minus gets a space because "--" would start a comment. Exactly one case holds a
    // blob, and the buffer test below counts on that.
    return {
        {"quoted ? stays", "select * from t where a=? and b='?'", {Value(5), Value("x")},
         "select * from t where a=5 and b='?'"},
        {"no values keeps placeholders", "delete from t where id=?", {}, "delete from t where id=?"},
        {"missing values leave nothing", "insert into t values(?,?,?)", {Value(1), Value(2)},
         "insert into t values(1,2,)"},
        {"double quote inside a string is plain text", "update t set s='it\"s', v=?", {Value(7)},
         "update t set s='it\"s', v=7"},
        {"single quote inside an identifier", "select \"a'b\" from t where x=?", {Value(1)},
         "select \"a'b\" from t where x=1"},
        {"doubled quote stays inside the string", "select 'a''?' , ?", {Value(3)}, "select 'a''?' , 3"},
        {"line comment", "select ? -- why?\n, ?", {Value(1), Value(2)}, "select 1 -- why?\n, 2"},
        {"block comment", "select /* ? */ ?", {Value(9)}, "select /* ? */ 9"},
        {"bracket and backtick identifiers", "select [a?], `b?`, ?", {Value(4)}, "select [a?], `b?`, 4"},
        {"empty value", "select ?", {Value()}, "select ''"},
        {"bool", "select ?, ?", {Value(true), Value(false)}, "select 1, 0"},
        {"string with quotes", "select ?", {Value("O'Brien")}, "select 'O''Brien'"},
        {"char is quoted", "select ?, ?", {Value('a'), Value('\'')}, "select 'a', ''''"},
        {"integers", "select ?,?,?", {Value(42), Value(-7LL), Value(18446744073709551615ULL)},
         "select 42,-7,18446744073709551615"},
        {"double keeps six decimals when exact", "select ?", {Value(2.5)}, "select 2.500000"},
        {"null value", "select ?", {SQLNullValue()}, "select NULL"},
        {"negative after minus is no comment", "update t set a=a-? where id=3", {Value(-1)},
         "update t set a=a- -1 where id=3"},
        {"blob keeps its placeholder", "insert into t values(?,?,?)",
         {Value(1), SQLBlobValue(Value("bytes")), Value("c")}, "insert into t values(1,?,'c')"},
        {"a $name( takes all to its ) as SQLite reads it", "select $a(?') , ?", {Value(1)}, "select $a(?') , 1"},
        {"@, : and # names too", "select @a(?), :b(?), #c(?), ?", {Value(2)}, "select @a(?), :b(?), #c(?), 2"},
        {"a $ inside a name starts no variable", "select a$b(?)", {Value(3)}, "select a$b(3)"},
        {"a value after a name stays a token of its own", "select :a?, x?", {Value(5), Value(6)}, "select :a 5, x 6"},
        {"?NNN is one placeholder, numbered as SQLite numbers it", "select ?2, ?1, ?, ?1",
         {Value("a"), Value("b"), Value("c")}, "select 'b', 'a', 'c', 'a'"},
        {"a number SQLite refuses stays", "select ?0, ?", {Value(1)}, "select ?0, 1"},
        {"more values than a statement holds in its record", "select ?,?,?,?,?,?,?",
         {Value(1), Value("b"), Value(2.5), SQLNullValue(), Value('e'), Value(-6), Value("g'")},
         "select 1,'b',2.500000,NULL,'e',-6,'g'''"},
    };
}

}  // namespace

TEST(SqlDB_SqlTest, ExpandsPlaceholdersTheLexerSees)
{
    for (const ExpansionCase& c : expansionCases()) {
        SqlDB_Sql statement(c.sql);
        for (const SQLValue& v : c.values) statement << v;
        EXPECT_EQ(statement.sql(kQuoteDoubling), c.expected) << c.name;
    }
}

// A batch's text is expanded statement after statement into one buffer,
// with the placeholders of a template found once for its run of statements:
// each statement's text is the one it gives alone, whatever came before it
// (a text ending in "-" included), and the statement's record is left as it
// was, unless it already kept a text, which is then used as it is.
TEST(SqlDB_SqlTest, ExpandsIntoABufferAsItExpandsAlone)
{
    std::vector<ExpansionCase> cases = expansionCases();
    // Runs of one template with other values, and templates taking turns.
    for (int i = 0; i < 3; ++i) {
        // The ? in the trailing comment must survive each time, while i and the quoted text
        // change. A scan reused from an earlier statement may carry over positions but not values.
        cases.push_back({"a run of one template", "insert into t(id, v) values(?, ?) -- ?", {Value(i), Value("it's")},
                         "insert into t(id, v) values(" + std::to_string(i) + ", 'it''s') -- ?"});
        // Pushed in the same loop as the case above, so the two templates alternate and the shared
        // scan meets a different text at each step.
        cases.push_back({"templates taking turns", "select '?', ?", {Value(-i)}, "select '?', " + std::to_string(-i)});
    }
    cases.push_back({"a minus first after a text ending in one", "?", {Value(-1)}, "-1"});
    // Starts with text in it, so the very first case already shows that expansion appends and does
    // not overwrite. It ends in a minus to check that earlier text has no effect on the next
    // statement.
    std::string buffer = "x-";
    std::list<SharedBuffer> blobs;
    // Lives outside the loop on purpose: declared inside, it would be fresh for every statement
    // and its reuse would go untested.
    SqlStatementText::PlaceholderScan scan;
    for (const ExpansionCase& c : cases) {
        SqlDB_Sql statement(c.sql);
        for (const SQLValue& v : c.values) statement << v;
        // Copied before the append, so the check covers the whole buffer: the old text must be
        // unchanged as well as the new text right.
        const std::string before = buffer;
        SqlStatementAccess::appendExpanded(statement, kQuoteDoubling, buffer, blobs, scan);
        EXPECT_EQ(buffer, before + c.expected) << c.name;
        // Nothing was kept: another formatter gives its own text.
        SqlDB_Sql fresh(c.sql);
        for (const SQLValue& v : c.values) fresh << v;
        EXPECT_EQ(statement.sql(kShouting), fresh.sql(kShouting)) << c.name;
    }
    // The list gathers blobs over all the cases, and only the "blob keeps its placeholder" case
    // binds one. Another blob case in the table would change this count.
    ASSERT_EQ(blobs.size(), 1u);
    EXPECT_EQ(blobs.front().toStdString(), "bytes");

    SqlDB_Sql kept("select ?");
    kept << Value("quiet");
    // This first call fixes the statement's text, so the append below must give QUIET even though
    // it passes a different formatter.
    EXPECT_EQ(kept.sql(kShouting), "select 'QUIET'");
    std::string out;
    SqlStatementAccess::appendExpanded(kept, kQuoteDoubling, out, blobs, scan);
    EXPECT_EQ(out, "select 'QUIET'");
}

// Only blob placeholders stay, as plain ?, so SQLite numbers them in the
// order their bytes are bound; a value after one stays apart from it.
TEST(SqlDB_SqlTest, BlobPlaceholdersStayPlainAndApart)
{
    // ?2 names the second blob and ?1 the first, so both become a plain ?, and ?3 becomes 5.
    // Without the space the text would end in ?5, which SQLite reads as placeholder number five.
    SqlDB_Sql statement("select ?2, ?1?3");
    statement << SQLBlobValue(Value("one")) << SQLBlobValue(Value("two")) << Value(5);
    EXPECT_EQ(statement.sql(kQuoteDoubling), "select ?, ? 5");
    std::vector<std::string> bytes;
    for (const SharedBuffer& blob : statement.getBolbValue()) bytes.push_back(blob.toStdString());
    // Blobs come back in the order their placeholders stand in the text, not the order they were
    // bound. Binding them one after another to the plain ? marks therefore puts each at its place.
    EXPECT_EQ(bytes, (std::vector<std::string>{"two", "one"}));
}

// Where a template ends inside a quote, comment or variable, text joined
// after it would be read as part of it.
TEST(SqlDB_SqlTest, KnowsTemplatesThatEndOpen)
{
    const std::vector<std::pair<std::string, bool> > cases = {
        {"select 1", false},          {"select 'a''b'", false}, {"select 1 /* x */", false},
        {"select 1 /* x", true},      {"select 1 -- x", true},  {"select 1 -- x\n", false},
        {"select 'x", true},          {"select \"x", true},     {"select [x", true},
        {"select `x", true},          {"select $a(x", true},    {"select $a(x)", false},
        {"select $a(x y", false},     {"select 1 /* x *", true}, {"select 1 /", false},
    };
    for (const auto& c : cases) EXPECT_EQ(SqlStatementAccess::leavesOpen(SqlDB_Sql(c.first)), c.second) << c.first;
}

TEST(SqlDB_SqlTest, StringsAreEscapedWhateverTheFormatter)
{
    // Without a formatter quotes are doubled all the same; a formatter that
    // leaves a quote single cannot end the literal either.
    SqlDB_Sql plain("select ?");
    plain << Value("x'); DROP TABLE t;--");
    EXPECT_EQ(plain.sql(), "select 'x''); DROP TABLE t;--'");

    SqlDB_Sql careless("select ?");
    careless << Value("a'b''c'''");
    // The formatter returns its input, so the lone quote after a is doubled, the pair after b is
    // taken as already escaped and kept, and the three after c become four. The fifth quote there
    // closes the literal.
    EXPECT_EQ(careless.sql(SqlDB_Sql::Formatter([](const std::string& s) { return s; })), "select 'a''b''c'''''");
}

TEST(SqlDB_SqlTest, ExpandsOnceAndSharesTheRecord)
{
    SqlDB_Sql statement("select ?, ?");
    statement << Value(1);
    SqlDB_Sql copy = statement;
    // Both objects use one record, so a value bound through the copy also fills the second
    // placeholder of the original.
    copy << Value("two");
    const std::string first = statement.sql(kQuoteDoubling);
    EXPECT_EQ(first, "select 1, 'two'");
    statement << Value(3);
    // The value 3 was bound after the text was made and changes nothing. The copy returns the kept
    // text although it asks without a formatter.
    EXPECT_EQ(copy.sql(), first);

    SqlDB_Sql blobs("insert into t values(?,?,?)");
    blobs << Value(1) << SQLBlobValue(Value("b")) << Value(2);
    // Called only for its effect: the blob must still be there to bind after the text has been
    // expanded.
    blobs.sql(kQuoteDoubling);
    ASSERT_EQ(blobs.getBolbValue().size(), 1u);
    EXPECT_EQ(blobs.getBolbValue().front().toStdString(), "b");

    statement.setSqlFlag("f");
    EXPECT_EQ(copy.sqlFlag(), "f");
    // The template stays readable with its placeholders even though the shared record already
    // holds an expanded text.
    EXPECT_EQ(copy.templateText(), "select ?, ?");
    EXPECT_EQ(SqlDB_Sql(static_cast<const char*>(nullptr)).templateText(), "");
}

TEST(SqlDB_SqlTest, FindsValuesTextCannotCarry)
{
    SqlDB_Sql statement("select ?,?,?,?");
    // Explicit lengths are needed because a plain char pointer would end the string at its first
    // zero byte. The blob at index 1 holds such a byte too but is passed over, since it stays a
    // placeholder and never becomes text. Index 2 is a three-byte UTF-8 character cut after two
    // bytes.
    statement << Value("ok") << SQLBlobValue(Value(std::string("a\0b", 3))) << Value("\xe4\xbd") << Value(std::string("n\0ul", 4));
    // The result is the zero-based index of the first bad value, or -1. With false only the zero
    // byte at index 3 counts; with true the broken UTF-8 at index 2 is found first.
    EXPECT_EQ(statement.findUnsafeValue(false), 3);
    EXPECT_EQ(statement.findUnsafeValue(true), 2);
    SqlDB_Sql clean("select ?");
    clean << Value("\xe4\xbd\xa0\xe5\xa5\xbd");
    EXPECT_EQ(clean.findUnsafeValue(true), -1);
    // U+4B78 is valid UTF-8 that GBK has no form for.
    SqlDB_Sql noGbk("select ?, ?");
    noGbk << Value("plain") << Value("a\xe4\xad\xb8");
    EXPECT_EQ(noGbk.findUnsafeValue(true), 1);
    EXPECT_EQ(noGbk.findUnsafeValue(false), -1);
    SqlDB_Sql many("select ?,?,?,?,?,?");
    // The only bad value is the last of six, so the search has to go through all of them to return
    // 5.
    many << Value(1) << Value("b") << Value(3) << Value("d") << Value("e") << Value(std::string("f\0", 2));
    EXPECT_EQ(many.findUnsafeValue(false), 5);
}

TEST(SqlDB_SqlTest, DoublesReadBackExactlyInTheCli)
{
    // sqlite3 reads each literal back; printf %!.17g shows every digit.
    const std::vector<double> doubles = {0.1234567890123, 1e-9, 1e300, -2.5, 1.0 / 3.0, 123456789.125, 5e-7};
    TestSupport::TempDir dir;
    std::string query;
    for (double d : doubles) {
        // The ? outside the quotes takes the double. Each select ends with its own semicolon, so
        // all of them can be joined into one query that prints one line per double.
        SqlDB_Sql statement("select printf('%!.17g', ?);");
        statement << Value(d);
        query += statement.sql(kQuoteDoubling);
    }
    const std::string out = TestSupport::sqliteQuery(":memory:", query, false);
    const std::vector<std::string> lines = StringEx::split(out, "\n");
    // Stops here on a mismatch, because the loop below pairs lines with doubles by index.
    ASSERT_EQ(lines.size(), doubles.size()) << out;
    // Compares exactly, with no tolerance: seventeen significant digits are enough to restore any
    // double.
    for (size_t i = 0; i < doubles.size(); ++i) EXPECT_EQ(std::stod(lines[i]), doubles[i]) << lines[i];
}

TEST(SqlDB_SqlTest, DoublesKeepSixDecimalsExactlyWhenTheyReadBack)
{
    // The rule as libc states it: six decimals when strtod reads them back
    // as the same double, otherwise seventeen significant digits.
    const auto expected = [](double d) {
        // The size is part of the expected result, as snprintf keeps at most 63 characters. A
        // 57-digit number needs 64 with its point and six decimals, so it loses the last zero,
        // still reads back equal and is returned with five. For 1e300 the cut falls inside the
        // integer digits, the text reads back far too small, and the %.17g form is used.
        char text[64];
        std::snprintf(text, sizeof(text), "%.6f", d);
        // 0.1 gives 0.100000, which reads back equal and is kept. 0.1 + 0.2 gives 0.300000, a
        // different double, so it becomes 0.30000000000000004.
        if (std::strtod(text, nullptr) == d) return std::string(text);
        std::snprintf(text, sizeof(text), "%.17g", d);
        return std::string(text);
    };
    std::vector<double> doubles = {0.0, -0.0, 0.1, 0.1 + 0.2, 1e-6, 1e-7, 0.0000005, 2.5e-7, 123.456789,
                                   123.4567891, 999999999.999999, 999999999.9999995, 1e9 - 1.0 / 1024,
                                   1e9, 1e9 + 0.5, 4503599627.370496, -8388607.999999, 1e15 + 0.125, 5e-324};
    // Multiples of 1e-6 and of powers of two across the range, both signs.
    for (int i = 1; i < 4000; ++i) {
        doubles.push_back(i * 1e-6 * (i % 7 + 1) * 997.0);
        // The divisor runs from 1 to 7, so thirds, sixths and sevenths, which six decimals cannot
        // hold, mix with values that fit.
        doubles.push_back(-(i * 0.125 + 1.0 / (1 + i % 7)));
        doubles.push_back(static_cast<double>(i) * 249999.999999);
        doubles.push_back(std::ldexp(1.0, i % 64 - 32) * i);
    }
    // Any bit pattern: subnormals, huge exponents, long fixed forms.
    std::mt19937_64 random(7);
    for (int i = 0; i < 20000; ++i) {
        const uint64_t bits = random();
        double d = 0;
        std::memcpy(&d, &bits, sizeof(d));
        // Infinities and NaN are left out. They are about one pattern in 2048, so roughly ten of
        // the 20000 are skipped.
        if (std::isfinite(d)) doubles.push_back(d);
    }
    for (double d : {1e56, 1e57, 123456789012345678901234567890123456789012345678901234567.0, 1e300, -1e308}) {
        doubles.push_back(d);
    }
    for (double d : doubles) {
        SqlDB_Sql statement("?");
        statement << Value(d);
        // An assertion that ends the test at the first mismatch, since the list holds about 36000
        // values.
        ASSERT_EQ(statement.sql(), expected(d)) << d;
    }
}

TEST(SqlDB_SqlTest, InjectionTableLeavesTheSchemaIntact)
{
    const std::vector<std::string> hostile = {
        "x'); DROP TABLE t;--", "'", "?", "--", "/*", "it's \"quoted\" 'twice'", "''''", "a\"b'c\"d",
        "\xe4\xbd\xa0\xe5\xa5\xbd 'utf8'", "*/ ; drop table t; /*", "[x] `y`",
    };
    TestSupport::TempDir dir;
    const std::string db = dir.file("inject.db");
    TestSupport::sqliteQuery(db, "create table t(id integer primary key, v text);", false);
    std::string script;
    for (size_t i = 0; i < hostile.size(); ++i) {
        // The newline ends the trailing comment. Without it the next insert joined to the script
        // would be read as part of that comment and its row would be missing.
        SqlDB_Sql insert("insert into t(id, v) values(?, ?); -- ?\n");
        insert << Value(static_cast<int>(i)) << Value(hostile[i]);
        script += insert.sql(kQuoteDoubling);
    }
    TestSupport::sqliteQuery(db, script, false);
    // The table t is the only schema entry, as an integer primary key gets no index of its own. A
    // drop that got through would give 0.
    EXPECT_EQ(TestSupport::sqliteQuery(db, "select count(*) from sqlite_master;"), "1\n");
    for (size_t i = 0; i < hostile.size(); ++i) {
        // Comparing in hex keeps quotes, newlines and multi-byte characters from being altered or
        // misread on the way out of the program. SQLite's hex() prints capitals, hence the
        // toupper.
        EXPECT_EQ(TestSupport::sqliteQuery(db, "select hex(v) from t where id=" + std::to_string(i) + ";"),
                  StringEx::toupper(TestSupport::hexOf(hostile[i])) + "\n")
            << hostile[i];
    }
}
