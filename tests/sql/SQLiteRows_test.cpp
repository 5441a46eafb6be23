// Rows of a query read into each kind of target, and the same values seen by
// python's sqlite3 module on both sides.
// ctest-link: sqlite3
#include "Base/SQLBlobValue.h"
#include "Base/SQLNullValue.h"
#include "Base/SharedBuffer.h"
#include "Base/SqliteRow.h"
#include "Base/StringEx.h"
#include "SqlTestKit.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <sstream>

using namespace Public::Base;
using SqlTestKit::connected;

namespace {

// One field of "select <expr>" read through the typed overload.
template <typename T>
T readAs(SQLiteConnection& db, const std::string& expr, T start, SqlDB_Row::FiledType* type = nullptr)
{
    // The expression is pasted after "select ", so it may carry its own from clause, as "v from t"
    // does further down.
    auto rows = db._query("readAs", __LINE__, SqlDB_Sql("select " + expr), true);
    EXPECT_TRUE(rows) << expr;
    // A failed query gives null rows, so the row is fetched behind a check. The ASSERT_ macros
    // return without a value and cannot be used in a function returning T, which is why EXPECT_ is
    // paired with an explicit return.
    auto row = rows ? rows->getRow(50) : nullptr;
    EXPECT_TRUE(row) << expr;
    if (!row) return start;
    // The target starts as the caller's value, so a read that leaves its target alone shows up as
    // that same value coming back.
    T out = start;
    SqlDB_Row::FiledType seen = SqlDB_Row::FiledType_None;
    std::string name;
    // The value type is chosen from T at compile time: Value has its own, double goes as Float,
    // uint16_t as Int, and whatever is left, such as std::string and SharedBuffer, as String. The
    // type name and size describe the target more closely, since uint8_t and uint64_t share the
    // same value type.
    EXPECT_TRUE(row->getNextFiled(seen, name, &out, std::is_same<T, Value>::value          ? SqlDB_Row::ValueType_Value
                                                    : std::is_floating_point<T>::value     ? SqlDB_Row::ValueType_Float
                                                    : std::is_integral<T>::value           ? SqlDB_Row::ValueType_Int
                                                                                           : SqlDB_Row::ValueType_String,
                                  typeid(T).name(), static_cast<int>(sizeof(T)), nullptr));
    if (type) *type = seen;
    return out;
}

}  // namespace

// The expected values fix the conversion rules between what SQLite holds and what the caller asks
// for. The reported type follows the stored value, not the target: '123' read into an integer
// still reports String.
TEST(SQLiteRowsTest, ConvertsEachStorageClassIntoEachTarget)
{
    auto db = connected();
    SqlDB_Row::FiledType type = SqlDB_Row::FiledType_None;

    EXPECT_EQ(readAs<Value>(*db, "-5", Value(), &type).toString(), "-5");
    EXPECT_EQ(type, SqlDB_Row::FiledType_Int);
    EXPECT_EQ(readAs<Value>(*db, "-5", Value()).type(), Value::Type_Int64);
    // Narrowing keeps the low 16 bits: 65536 - 5 = 65531, which is 0xFFFB.
    EXPECT_EQ(readAs<uint16_t>(*db, "-5", 0), 0xFFFB);
    EXPECT_EQ(readAs<uint32_t>(*db, "'123'", 0, &type), 123u);
    EXPECT_EQ(type, SqlDB_Row::FiledType_String);
    // 0x31 is the character '1', the first byte of the text. A one-byte target takes a character,
    // while the uint32_t above gets the parsed number 123.
    EXPECT_EQ(readAs<uint8_t>(*db, "'123'", 0), 0x31);
    // A real turns into text with six decimals, so very small values would lose their digits this
    // way.
    EXPECT_EQ(readAs<std::string>(*db, "2.5", "", &type), "2.500000");
    EXPECT_EQ(type, SqlDB_Row::FiledType_Float);
    // The fraction is cut off when a real goes into an integer.
    EXPECT_EQ(readAs<int32_t>(*db, "2.5", 0), 2);
    // 1e19 is above the signed 64-bit maximum of about 9.22e18 but fits in uint64_t, so a
    // conversion by way of int64_t would not give this result. The double holds 1e19 exactly,
    // hence the exact comparison.
    EXPECT_EQ(readAs<uint64_t>(*db, "1e19", 0), 10000000000000000000ULL);
    EXPECT_EQ(readAs<double>(*db, "'0.25'", 0.0), 0.25);
    EXPECT_EQ(readAs<double>(*db, "7", 0.0), 7.0);
    EXPECT_EQ(readAs<std::string>(*db, "42", ""), "42");
    // The length is passed explicitly because the leading zero byte would otherwise end the string
    // at once.
    EXPECT_EQ(readAs<SharedBuffer>(*db, "x'00ff'", SharedBuffer()).toStdString(), std::string("\0\xff", 2));

    // NULL and empty text leave the target as it was.
    EXPECT_EQ(readAs<Value>(*db, "NULL", Value("kept"), &type).toString(), "kept");
    // NULL is reported as Blob. FiledType_None is what a row gives once its columns are used up.
    EXPECT_EQ(type, SqlDB_Row::FiledType_Blob);
    EXPECT_EQ(readAs<std::string>(*db, "''", "kept"), "kept");
    // A type name the row does not know leaves the target too.
    EXPECT_EQ(readAs<long double>(*db, "1.5", 3.0L), 3.0L);
}

TEST(SQLiteRowsTest, ReadsFieldByFieldAndStopsAtTheEnd)
{
    auto db = connected();
    ASSERT_TRUE(db->_exec("t", __LINE__, SqlDB_Sql("create table t(a integer, b text)")));
    auto rows = db->_query("t", __LINE__, SqlDB_Sql("select * from t"), true);
    SQLiteConnectionError error;
    // 77 is a marker: if it is still there after getRow, nothing was written to the error. Running
    // out of rows is therefore not reported as a failure.
    error.code = 77;
    EXPECT_FALSE(rows->getRow(50, &error));
    EXPECT_EQ(error.code, 77) << "an empty result leaves the error alone";

    ASSERT_TRUE(db->_exec("t", __LINE__, SqlDB_Sql("insert into t values(?, ?)") << Value(1) << Value("one")));
    rows = db->_query("t", __LINE__, SqlDB_Sql("select a, b from t"), true);
    auto row = rows->getRow(50);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->getColumnCount(), 2);
    // Asking for the info also consumes the column, so the nextFiled below returns b, not a again.
    const SqlDB_Row::FiledInfo first = row->nextFiledInfo();
    EXPECT_EQ(first.name, "a");
    EXPECT_EQ(first.type, SqlDB_Row::FiledType_Int);
    EXPECT_EQ(row->nextFiled().toString(), "one");
    Value past;
    // Reading past the last column does fail with a code, unlike asking for a row when there is
    // none.
    EXPECT_FALSE(row->getNextFiled(past, &error));
    EXPECT_EQ(error.code, 1);
    // Skipping at the end must be harmless: the row stays past its last column and goes on
    // answering None.
    row->skipNext();
    EXPECT_EQ(row->nextFiledInfo().type, SqlDB_Row::FiledType_None);
    EXPECT_FALSE(rows->getRow(50));
}

// Two things are kept apart here: the column position belongs to each row object, while the values
// come from the statement they share. Code that holds a row across getRow therefore sees later
// data.
TEST(SQLiteRowsTest, ARowKeptPastTheNextStepReadsTheCurrentRowAndNullsOnceDone)
{
    auto db = connected();
    ASSERT_TRUE(db->_exec("t", __LINE__, SqlDB_Sql("create table t(a integer, b text)")));
    // The first text has 300 bytes and the second three, so a kept row still showing old data or
    // an old length could not pass for "two".
    const std::string longText(300, 'x');
    ASSERT_TRUE(db->_exec("t", __LINE__, SqlDB_Sql("insert into t values(?, ?)") << Value(1) << Value(longText)));
    ASSERT_TRUE(db->_exec("t", __LINE__, SqlDB_Sql("insert into t values(?, ?)") << Value(2) << Value("two")));
    auto rows = db->_query("t", __LINE__, SqlDB_Sql("select a, b from t order by a"), true);
    auto first = rows->getRow(50);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->nextFiled().toString(), "1");
    auto second = rows->getRow(50);
    ASSERT_TRUE(second);
    EXPECT_NE(first, second) << "a row still held is not reused";
    // first has already read column a of row 1, so its next read is column b, taken from row 2,
    // where the statement now stands.
    EXPECT_EQ(first->nextFiled().toString(), "two") << "the kept row reads the statement's current row";
    EXPECT_EQ(second->nextFiled().toString(), "2");
    EXPECT_FALSE(rows->getRow(50));

    // Past the last row, and past the result set, the kept rows read NULLs
    // and leave their targets alone.
    std::string text = "kept";
    SqlDB_Row::FiledType type = SqlDB_Row::FiledType_None;
    std::string name;
    // second has read column a, so this asks for b after the statement has finished. The read
    // succeeds and reports the type used for NULL instead of failing.
    EXPECT_TRUE(second->getNextFiled(type, name, &text, SqlDB_Row::ValueType_String, typeid(std::string).name(),
                                     static_cast<int>(sizeof(std::string)), nullptr));
    EXPECT_EQ(type, SqlDB_Row::FiledType_Blob);
    EXPECT_EQ(text, "kept");
    // The result set goes away while both rows are still held, so the read below must not depend
    // on it.
    rows.reset();
    // first has used both columns and would answer None as it stands. Going back to column a makes
    // the Blob answer below mean a NULL, not the end of the row.
    static_cast<SqliteRow*>(first.get())->rewind();
    EXPECT_EQ(first->nextFiledInfo().type, SqlDB_Row::FiledType_Blob);
}

TEST(SQLiteRowsTest, GbkTextArrivesAsUtf8)
{
    // The database is a file so that the sqlite3 program can open it too. dir is declared before
    // db, so the connection is destroyed first.
    TestSupport::TempDir dir;
    const std::string path = dir.file("gbk.db");
    auto db = connected(path, CharsetEncoding_GBK);
    const std::string chinese = "\xe4\xb8\xad\xe6\x96\x87";  // 中文
    ASSERT_TRUE(db->_exec("t", __LINE__, SqlDB_Sql("create table t(v text)")));
    ASSERT_TRUE(db->_exec("t", __LINE__, SqlDB_Sql("insert into t values(?)") << Value(chinese)));
    // This round trip alone would also pass if the text were converted in neither direction. The
    // hex of the stored bytes, read by another program, settles that.
    EXPECT_EQ(readAs<std::string>(*db, "v from t", ""), chinese);
    // On disk the text is GBK: D6D0 CEC4.
    EXPECT_EQ(TestSupport::sqliteQuery(path, "select hex(v) from t;"), "D6D0CEC4\n");
}

// The columns of p are declared without types, so SQLite stores values as they are bound and
// typeof() shows what each side really sent.
TEST(SQLiteRowsTest, PythonAndOurRowsAgreeOnTypesAndValues)
{
    TestSupport::TempDir dir;
    const std::string path = dir.file("peer.db");
    // Values python binds, read back through our rows.
    TestSupport::runPython(R"PY(
import sqlite3, sys
c = sqlite3.connect(sys.argv[1])
c.execute("create table p(i, r, t, b, n)")
c.execute("insert into p values(?,?,?,?,?)", (-9007199254740993, 0.1, "h\u00e9 'q'", b"\x00\x01\xfe", None))
c.commit()
)PY",
                           {path});
    auto db = connected(path);
    auto rows = db->_query("peer", __LINE__, SqlDB_Sql("select i, r, t, b, n from p"), true);
    auto row = rows->getRow(50);
    ASSERT_TRUE(row);
    // The integer is -(2^53 + 1), which a double cannot hold. Had it passed through one on the
    // way, it would end in 992 instead of 993.
    int64_t i = 0;
    double r = 0;
    std::string t;
    SharedBuffer b;
    Value n("untouched");
    // Each read moves on one column, so the order of these calls must match the select list.
    ASSERT_TRUE(row->getNextFiled(i));
    ASSERT_TRUE(row->getNextFiled(r));
    ASSERT_TRUE(row->getNextFiled(t));
    ASSERT_TRUE(row->getNextFiled(b));
    ASSERT_TRUE(row->getNextFiled(n));
    EXPECT_EQ(i, -9007199254740993LL);
    // Exact equality is intended: both sides hold the same double, and a detour through
    // six-decimal text is not what this checks for but would break smaller values such as the 1e-9
    // written below.
    EXPECT_EQ(r, 0.1);
    EXPECT_EQ(t, "h\xc3\xa9 'q'");
    EXPECT_EQ(b.toStdString(), std::string("\0\x01\xfe", 3));
    EXPECT_EQ(n.toString(), "untouched");

    // Values we write, read back in python with typeof() and value.
    ASSERT_TRUE(db->_exec("peer", __LINE__,
                          SqlDB_Sql("insert into p values(?,?,?,?,?)")
                              << Value(-9007199254740993LL) << Value(1e-9) << Value("it's \xe2\x82\xac")
                              << SQLBlobValue(Value(std::string("\0\x01\xfe", 3))) << SQLNullValue()));
    // rowid 2 is the row just inserted, as python's own row was the first. repr() makes the types
    // visible: a blob prints as b'...' and a text without the b.
    const std::string seen = TestSupport::runPython(R"PY(
import sqlite3, sys
c = sqlite3.connect(sys.argv[1])
for row in c.execute("select typeof(i), i, typeof(r), r, typeof(t), t, typeof(b), b, typeof(n) from p where rowid = 2"):
    print(repr(row))
)PY",
                                                    {path});
    EXPECT_EQ(seen, "('integer', -9007199254740993, 'real', 1e-09, 'text', \"it's \xe2\x82\xac\", 'blob', "
                    "b'\\x00\\x01\\xfe', 'null')\n");
}

namespace {

// Counts its calls and passes its argument through.
// Hex digits in capitals, as the sqlite3 program's hex() gives them.
std::string upperHex(const std::string& bytes)
{
    std::string hex = TestSupport::hexOf(bytes);
    // toupper is undefined for negative values, so the character is taken as unsigned char first.
    std::transform(hex.begin(), hex.end(), hex.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return hex;
}

void countCalls(sqlite3_context* context, int, sqlite3_value** args)
{
    // The user data is the address of the test's counter, given when the function was registered.
    // Registration also fixes the argument count at one, so args[0] exists.
    ++*static_cast<int*>(sqlite3_user_data(context));
    sqlite3_result_value(context, args[0]);
}

}  // namespace

// Both sides are turned into the same text, one line per row, and compared. Row 35, for example,
// has a NULL text and an empty blob and reads 35|null||blob||35.0 on both sides.
TEST(SQLiteRowsTest, ManyRowsReadBackAsTheCliWroteThemAndSees)
{
    TestSupport::TempDir dir;
    const std::string path = dir.file("many.db");
    // The CLI writes 1000 rows: texts of 0-40 bytes (every 7th NULL), blobs
    // (every 5th empty), reals, at row 500 a 100 KB blob and text, and at
    // row 600 a short text before a 100 KB blob.
    TestSupport::sqliteQuery(path, R"SQL(
create table t(id integer primary key, s text, b blob, r real);
with recursive n(i) as (select 1 union all select i + 1 from n where i < 1000)
insert into t select i,
  case when i % 7 = 0 then null else substr('it''s ' || hex(i * 7919) || '-abcdefghijklmnopqrstuvwxyz', 1, i % 41) end,
  case when i % 5 = 0 then x'' else cast(i || ':' || substr('xxxxxxxxxxxxxxxxxxxxxx', 1, i % 23) as blob) end,
  i * 0.25 from n;
update t set b = cast(zeroblob(100000) || x'ff' as blob), s = hex(zeroblob(50000)) where id = 500;
update t set b = cast(x'01' || zeroblob(100000) || x'ff' as blob) where id = 600;
)SQL",
                             false);
    // r is id * 0.25, so r * 4 gives the id back as a real, printed as 35.0 for row 35. Multiples
    // of 0.25 are exact in binary, so no rounding enters the comparison.
    const std::string expected = TestSupport::sqliteQuery(
        path, "select id, typeof(s), hex(s), typeof(b), hex(b), r * 4 from t order by id;");

    auto db = connected(path);
    auto rows = db->_query("many", __LINE__, SqlDB_Sql("select id, s, b, r from t order by id"), true);
    ASSERT_TRUE(rows);
    std::string seen;
    std::shared_ptr<SqlDB_Row> kept;
    int count = 0;
    SQLiteConnectionError error;
    while (auto row = rows->getRow(50, &error)) {
        int64_t id = 0;
        double r = 0;
        ASSERT_TRUE(row->getNextFiled(id));
        // s is read through nextFiledInfo and b through the long overload, so long and short
        // values pass through both ways of reading.
        const SqlDB_Row::FiledInfo s = row->nextFiledInfo();
        SharedBuffer b;
        SqlDB_Row::FiledType bType = SqlDB_Row::FiledType_None;
        std::string name;
        ASSERT_TRUE(row->getNextFiled(bType, name, &b, SqlDB_Row::ValueType_String, typeid(SharedBuffer).name(),
                                      static_cast<int>(sizeof(SharedBuffer)), nullptr));
        EXPECT_EQ(name, "b");
        ASSERT_TRUE(row->getNextFiled(r));
        // Column s holds texts and NULLs and no blobs, so the type Blob can only mean NULL here.
        // Column b holds no NULLs, so for b the same type means a real blob.
        const bool sNull = s.type == SqlDB_Row::FiledType_Blob;
        seen += std::to_string(id) + "|" + (sNull ? "null" : "text") + "|" + upperHex(s.value.toString()) + "|" +
                (bType == SqlDB_Row::FiledType_Blob ? "blob" : "other") + "|" + upperHex(b.toStdString()) + "|" + std::to_string(static_cast<int64_t>(r * 4)) +
                ".0\n";
        // A row kept from 300 rows back reads the current row too.
        if (id == 200) kept = row;
        // The kept row used all its columns at id 200 and must be rewound before it can read id
        // again. The check on kept covers the case that row 200 was never reached.
        if (id == 500 && kept) {
            static_cast<SqliteRow*>(kept.get())->rewind();
            EXPECT_EQ(kept->nextFiled().toString(), "500");
        }
        ++count;
    }
    // The loop ends the same way on a failure as after the last row; the code tells the two apart.
    EXPECT_EQ(error.code, 0);
    EXPECT_EQ(count, 1000);
    // Line by line, so a difference shows its rows, not 200 KB of text.
    std::istringstream ours(seen), theirs(expected);
    std::string ourLine, theirLine;
    int differences = 0;
    // The other program's lines drive the loop. If our text is shorter, ourLine becomes empty and
    // counts as a difference.
    while (std::getline(theirs, theirLine) && differences < 3) {
        std::getline(ours, ourLine);
        if (ourLine != theirLine) {
            ++differences;
            // The first and last 60 characters are shown. The size checks keep the unsigned
            // subtraction from wrapping on short lines.
            ADD_FAILURE() << "ours:  " << ourLine.size() << " " << ourLine.substr(0, 60) << "..." << ourLine.substr(ourLine.size() > 60 ? ourLine.size() - 60 : 0) << "\ncli:   " << theirLine.size() << " " << theirLine.substr(0, 60) << "..." << theirLine.substr(theirLine.size() > 60 ? theirLine.size() - 60 : 0);
        }
    }
    // Extra rows on our side would go unnoticed by the loop above, but they change the size.
    EXPECT_EQ(seen.size(), expected.size());
}

// At i = 70 the argument comes to 0 - 9223372036854775807 - 1, the smallest 64-bit integer, which
// has no positive counterpart. It is built in two steps because 9223372036854775808 written out
// would be read as a real.
TEST(SQLiteRowsTest, AFailureMetAheadComesAfterTheRowsBeforeIt)
{
    auto db = connected();
    // abs() of the smallest integer fails at run time on row 70.
    auto rows = db->_query("fail", __LINE__,
                           SqlDB_Sql("with recursive n(i) as (select 1 union all select i + 1 from n where i < 100) "
                                     "select i, case when i = 70 then abs(i - 70 - 9223372036854775807 - 1) else i end from n"),
                           true);
    ASSERT_TRUE(rows);
    SQLiteConnectionError error;
    int read = 0;
    while (auto row = rows->getRow(50, &error)) {
        EXPECT_EQ(row->nextFiled().toString(), std::to_string(read + 1));
        // Even if row 70 has already been tried while earlier rows are handed out, its error must
        // not show with them.
        EXPECT_EQ(error.code, 0) << "row " << read + 1;
        ++read;
    }
    // The rows 1 to 69 arrive, and the error comes with the call that would have given row 70.
    EXPECT_EQ(read, 69);
    EXPECT_EQ(error.code, SQLITE_ERROR);
}

TEST(SQLiteRowsTest, StepsAheadOnlyOnceRowsAreBeingRead)
{
    auto db = connected();
    // The counting function goes straight onto the connection's own SQLite handle, so the queries
    // made through db can call it.
    sqlite3* handle = SqlTestKit::handleOf(*db);
    ASSERT_NE(handle, nullptr);
    int calls = 0;
    ASSERT_EQ(sqlite3_create_function(handle, "counted", 1, SQLITE_UTF8, &calls, countCalls, nullptr, nullptr),
              SQLITE_OK);
    auto rows = db->_query("ahead", __LINE__,
                           SqlDB_Sql("with recursive n(i) as (select 1 union all select i + 1 from n where i < 1000) "
                                     "select counted(i) from n"),
                           true);
    ASSERT_TRUE(rows);
    // One row asked for, one row stepped: a caller after the first row pays for no more.
    auto row = rows->getRow(50);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->nextFiled().toString(), "1");
    // counted() runs once per row stepped, so calls shows how far the statement has gone, whatever
    // has been handed out.
    EXPECT_EQ(calls, 1);
    int read = 1;
    while ((row = rows->getRow(50))) {
        ++read;
        EXPECT_EQ(row->nextFiled().toString(), std::to_string(read));
        // The lead may at most double and is capped at 64 rows: after 2 reads up to 4 calls are
        // allowed, after 100 up to 164. Both limits meet at read 64.
        EXPECT_LE(calls, std::min(2 * read, read + 64)) << "row " << read;
    }
    EXPECT_EQ(read, 1000);
    EXPECT_EQ(calls, 1000) << "every row stepped once";
}
