// SQL functions and collations added by the application, run by SQLite
// itself: registration rules, value conversions both ways, and callbacks
// that throw.
// ctest-link: sqlite3
#include "Base/SQLiteConnection.h"
#include "Base/StringEx.h"
#include "SqlTestKit.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>

using namespace Public::Base;
using SqlTestKit::connected;
using SqlTestKit::rowsOf;

namespace {

// Lets each test write the body of an SQL function in place. The count is what argCount reports at
// registration; -1 stands for any number of arguments.
class LambdaFunction : public SQLiteFunction {
public:
    LambdaFunction(int count, std::function<Value(const std::vector<Value>&)> body) : count(count), body(body) {}
    int argCount() override { return count; }
    Value call(const std::vector<Value>& arguments) override { return body(arguments); }

private:
    int count;
    std::function<Value(const std::vector<Value>&)> body;
};

// The result is captured by value because the function object outlives the reference passed in
// here.
std::shared_ptr<SQLiteFunction> constant(const Value& result, int count = 0)
{
    return std::make_shared<LambdaFunction>(count, [result](const std::vector<Value>&) { return result; });
}

// Orders texts by length, then bytewise; may throw instead.
class LengthCollation : public SQLiteCollation {
public:
    // The lengths decide first, so memcmp runs just on texts of equal length and never reads past
    // the shorter one: "bb" sorts before "ccc" on length alone.
    int compare(uint32_t length1, const void* bytes1, uint32_t length2, const void* bytes2) override
    {
        // The left operand is recorded before anything can throw. The bytes are copied by length,
        // as nothing here relies on a closing zero.
        seen.emplace_back(static_cast<const char*>(bytes1), length1);
        if (throwing) throw std::runtime_error("collation failed");
        if (length1 != length2) return length1 < length2 ? -1 : 1;
        return std::memcmp(bytes1, bytes2, length1);
    }
    bool throwing = false;
    std::vector<std::string> seen;
};

// What SQLite answers to a statement run directly on the connection's handle:
// the rows, or "error: <message>".
std::string engineAnswer(SQLiteConnection& connection, const std::string& sql)
{
    std::string out;
    char* message = nullptr;
    // SQLite takes a plain function pointer, which a lambda can become only without captures. The
    // output string therefore travels as the context argument.
    const int rc = sqlite3_exec(
        SqlTestKit::handleOf(connection), sql.c_str(),
        [](void* context, int columns, char** values, char**) {
            auto* text = static_cast<std::string*>(context);
            // A NULL column arrives as a null pointer and is written as NULL, which keeps it apart
            // from an empty text.
            for (int i = 0; i < columns; ++i) *text += std::string(i ? "|" : "") + (values[i] ? values[i] : "NULL");
            *text += "\n";
            // Any other value would make SQLite stop the statement.
            return 0;
        },
        &out, &message);
    // On an error the message replaces whatever rows were gathered before it.
    if (rc != SQLITE_OK) out = std::string("error: ") + (message ? message : "");
    // The message is allocated by SQLite and must go back through its own free function, which
    // accepts null when there was no error.
    sqlite3_free(message);
    return out;
}

}  // namespace

TEST(SQLiteUserFunctionsTest, RegistrationRules)
{
    auto db = connected();
    SQLiteConnectionError error;
    EXPECT_TRUE(db->createFunction("seven", constant(Value(7)), &error));
    EXPECT_EQ(error.code, 0);

    // Each case is a registration that must be refused, with the code expected both in the error
    // argument and from dbError.
    struct Case {
        const char* what;
        std::function<bool(SQLiteConnection&, SQLiteConnectionError*)> attempt;
        int code;
    };
    const Case cases[] = {
        {"a name taken", [](SQLiteConnection& c, SQLiteConnectionError* e) {
             return c.createFunction("seven", constant(Value(8)), e);
         }, 1},
        {"no function", [](SQLiteConnection& c, SQLiteConnectionError* e) {
             return c.createFunction("none", nullptr, e);
         }, 1},
        {"no collation", [](SQLiteConnection& c, SQLiteConnectionError* e) {
             return c.createCollation("none", nullptr, e);
         }, 1},
        {"too many arguments", [](SQLiteConnection& c, SQLiteConnectionError* e) {
             // A count of 200 is refused with SQLITE_MISUSE, SQLite's own code, where the other
             // cases give 1.
             return c.createFunction("wide", constant(Value(1), 200), e);
         }, SQLITE_MISUSE},
    };
    for (const Case& c : cases) {
        SQLiteConnectionError failure;
        EXPECT_FALSE(c.attempt(*db, &failure)) << c.what;
        EXPECT_EQ(failure.code, c.code) << c.what;
        EXPECT_EQ(db->dbError(), c.code) << c.what;
    }
    // The first registration is still the one in force.
    EXPECT_EQ(engineAnswer(*db, "select seven()"), "7\n");

    // This connection was never opened, so there is no handle to register on, and both calls must
    // fail instead of being kept for later.
    auto closed = std::make_shared<SQLiteConnection>(CharsetEncoding_UTF8);
    EXPECT_FALSE(closed->createFunction("seven", constant(Value(7)), &error));
    EXPECT_EQ(error.code, 1);
    EXPECT_FALSE(closed->createCollation("len", std::make_shared<LengthCollation>(), &error));
    EXPECT_EQ(error.code, 1);

    // Registrations belong to the handle: after a reconnect the new one
    // lacks them, and the names can be registered again and used.
    ASSERT_TRUE(db->createCollation("len", std::make_shared<LengthCollation>(), &error));
    // Closing the handle drops its functions and collations; connect opens a new one that knows
    // neither name.
    db->disconnect();
    ASSERT_TRUE(db->connect());
    EXPECT_EQ(engineAnswer(*db, "select seven()"), "error: no such function: seven");
    EXPECT_TRUE(db->createFunction("seven", constant(Value(8)), &error));
    EXPECT_EQ(error.code, 0);
    EXPECT_EQ(engineAnswer(*db, "select seven()"), "8\n");
    EXPECT_TRUE(db->createCollation("len", std::make_shared<LengthCollation>(), &error));
    EXPECT_EQ(engineAnswer(*db, "select 'bb' union select 'a' order by 1 collate len"), "a\nbb\n");
    // The rule against taken names holds on the new handle too, now for the function registered
    // after the reconnect.
    EXPECT_FALSE(db->createFunction("seven", constant(Value(9)), &error));
    EXPECT_EQ(error.code, 1);
}

// Integers and booleans reach SQLite as integers. A double arrives as text with six decimals, and
// an empty Value as an empty text, not as NULL, which engineAnswer would print as NULL.
TEST(SQLiteUserFunctionsTest, ResultsByValueType)
{
    struct Case {
        Value result;
        const char* answer;  // typeof and value as SQLite sees them
    };
    const Case cases[] = {
        {Value(7), "integer|7"},
        {Value(static_cast<long long>(1) << 40), "integer|1099511627776"},
        {Value(true), "integer|1"},
        {Value(2.5), "text|2.500000"},
        {Value(), "text|"},
        {Value(std::string("it's")), "text|it's"},
    };
    auto db = connected();
    int index = 0;
    for (const Case& c : cases) {
        // Each case gets a name of its own, f0 to f5, since registering a taken name is refused.
        const std::string name = "f" + std::to_string(index++);
        ASSERT_TRUE(db->createFunction(name, constant(c.result)));
        EXPECT_EQ(engineAnswer(*db, "select typeof(" + name + "()), " + name + "()"), std::string(c.answer) + "\n")
            << name;
    }
}

TEST(SQLiteUserFunctionsTest, ArgumentsArriveAsValues)
{
    auto db = connected();
    std::vector<Value> received;
    // The arguments are copied out so that they can be examined after the statement has ended. The
    // function returns their number, which the query's answer then confirms.
    ASSERT_TRUE(db->createFunction("take", std::make_shared<LambdaFunction>(-1, [&](const std::vector<Value>& args) {
                                       received = args;
                                       return Value(static_cast<int>(args.size()));
                                   })));
    ASSERT_EQ(engineAnswer(*db, "select take(1, 2.5, 'h\xc3\xa9', x'', x'0001ff', null)"), "6\n");
    ASSERT_EQ(received.size(), 6u);
    EXPECT_EQ(received[0].type(), Value::Type_Int64);
    EXPECT_EQ(received[0].toInt64(), 1);
    EXPECT_EQ(received[1].type(), Value::Type_Double);
    EXPECT_EQ(received[1].toString(), "2.500000");
    EXPECT_EQ(received[2].toString(), "h\xc3\xa9");
    // An empty blob and a NULL both arrive as empty values, so a function cannot tell them apart
    // with empty().
    EXPECT_TRUE(received[3].empty());
    EXPECT_EQ(received[4].toString(), std::string("\0\x01\xff", 3));
    EXPECT_TRUE(received[5].empty());

    // Any number of arguments, none included.
    EXPECT_EQ(engineAnswer(*db, "select take()"), "0\n");
    // A declared count is enforced by SQLite when the statement is prepared.
    ASSERT_TRUE(db->createFunction("pair", constant(Value(1), 2)));
    EXPECT_EQ(engineAnswer(*db, "select pair(1, 2)"), "1\n");
    EXPECT_EQ(engineAnswer(*db, "select pair(1, 2, 3)"), "error: wrong number of arguments to function pair()");
    SQLiteConnectionError error;
    // The mismatch is found before any row exists, so the query gives no result set at all, just
    // the error.
    EXPECT_FALSE(db->_query("test", __LINE__, SqlDB_Sql("select pair(1, 2, 3)"), false, &error));
    EXPECT_EQ(error.code, SQLITE_ERROR);
}

TEST(SQLiteUserFunctionsTest, ThrowingCallbacksFailOnlyTheirStatement)
{
    auto db = connected();
    // The return type has to be spelled out: a body that only throws would be deduced as void,
    // which does not fit a function returning Value.
    ASSERT_TRUE(db->createFunction("boom", std::make_shared<LambdaFunction>(1, [](const std::vector<Value>&) -> Value {
                                       throw std::runtime_error("boom went off");
                                   })));
    // An int is not a std::exception and has no message to pass on, so the statement fails with a
    // fixed text instead.
    ASSERT_TRUE(db->createFunction("odd", std::make_shared<LambdaFunction>(0, [](const std::vector<Value>&) -> Value {
                                       throw 42;
                                   })));
    EXPECT_EQ(engineAnswer(*db, "select boom(1)"), "error: boom went off");
    EXPECT_EQ(engineAnswer(*db, "select odd()"), "error: exception in an SQL function");
    ASSERT_TRUE(db->_exec("test", __LINE__, SqlDB_Sql("create table t(a)")));
    SQLiteConnectionError error;
    EXPECT_FALSE(db->_exec("test", __LINE__, SqlDB_Sql("insert into t values(boom(1))"), true, &error));
    EXPECT_EQ(error.code, SQLITE_ERROR);
    // The failed insert left no row, and the connection goes on working for the next statement.
    EXPECT_EQ(db->_count("test", __LINE__, SqlDB_Sql("select * from t")), 0u);

    auto collation = std::make_shared<LengthCollation>();
    // Set before the first comparison. The collation is shared with the connection, so the test
    // can still change it from outside.
    collation->throwing = true;
    ASSERT_TRUE(db->createCollation("len", collation));
    // Two rows are the fewest that make the sort call compare at all.
    ASSERT_TRUE(db->_exec("test", __LINE__,
                          std::vector<SqlDB_Sql>{SqlDB_Sql("insert into t values('bbb')"),
                                                 SqlDB_Sql("insert into t values('a')")}));
    // Every pair compares equal: the sort finishes with both rows.
    EXPECT_EQ(rowsOf(*db, "select a from t order by a collate len").size(), 2u);
}

// The collation gets the bytes as the database stores them, not the UTF-8 text the caller sees.
// With GBK the two differ, so lengths, and with them the order, follow the connection's charset.
TEST(SQLiteUserFunctionsTest, CollationsOrderRowsByStoredBytes)
{
    for (CharsetEncoding charset : {CharsetEncoding_UTF8, CharsetEncoding_GBK}) {
        SCOPED_TRACE(charset);
        auto db = connected(std::string(), charset);
        // The test keeps its own pointer so that it can look through the recorded operands after
        // the sort.
        auto collation = std::make_shared<LengthCollation>();
        ASSERT_TRUE(db->createCollation("len", collation));
        const std::string wide = "\xe4\xb8\xad\xe6\x96\x87";  // two CJK characters
        std::vector<SqlDB_Sql> rows{SqlDB_Sql("create table t(a text)")};
        // The rows go in out of order, so an unsorted result cannot match the expected one.
        for (const std::string& text : {std::string("ccc"), std::string("a"), wide, std::string("bb")}) {
            rows.push_back(SqlDB_Sql("insert into t values(?)") << Value(text));
        }
        ASSERT_TRUE(db->_exec("test", __LINE__, rows));
        // The wide text is longest in both charsets: 4 bytes in GBK, 6 in UTF-8.
        const std::vector<std::string> expected{"a", "bb", "ccc", wide};
        // The rows come back as UTF-8 for both charsets, so one expected list serves both rounds.
        EXPECT_EQ(rowsOf(*db, "select a from t order by a collate len"), expected);
        const std::string stored = charset == CharsetEncoding_GBK ? StringEx::utf82ansi(wide) : wide;
        EXPECT_EQ(stored.size(), charset == CharsetEncoding_GBK ? 4u : 6u);
        // Just the left operands are recorded, so the wide text must have stood on the left in at
        // least one comparison to be found.
        EXPECT_NE(std::find(collation->seen.begin(), collation->seen.end(), stored), collation->seen.end());
        // Descending order puts the longest text first, which is the wide one in both charsets.
        EXPECT_EQ(rowsOf(*db, "select a from t order by a collate len desc limit 1"), std::vector<std::string>{wide});
    }
}
