// SQL placeholders and value literals. For any statement template and any
// values:
// - the expanded text has the statements of the template expanded with
//   harmless values, both as sqlite3_complete finds their ends and as
//   SQLite's lexer reads them ($name(...) variables, ?NNN and x'..' included),
//   so a value never ends its quote or adds a statement;
// - run on a UTF-8 and on a GBK connection in a batch before a marker
//   insert, a batch that answers true has run the marker too (a statement
//   leaving a comment or quote open does not take in the next);
// - each value on its own reads back through SQLite as it was bound, or, on
//   the GBK connection, is refused.
//
// Input: the template, then the values, separated by NUL bytes; the first
// byte of a value picks its kind (s text, c char, i integer, d double).
// fuzz-link: sqlite3
#include "Base/PrintLog.h"
#include "Base/SQLiteConnection.h"
#include "Base/SQLiteRecordset.h"
#include "Base/SqlDB_Sql.h"
#include "Base/StringEx.h"
#include "FuzzCheck.h"

#include <sqlite3.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace Public::Base;

namespace {

std::string doubleQuotes(const std::string& text)
{
    return StringEx::replace(text, "'", "''");
}

// Statement ends that sqlite3_complete sees, and whether an unfinished rest
// is left after the last one.
std::vector<size_t> statementEnds(const std::string& text, bool& unfinishedRest)
{
    std::vector<size_t> ends;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != ';') continue;
        if (sqlite3_complete(text.substr(start, i + 1 - start).c_str())) {
            ends.push_back(i);
            start = i + 1;
        }
    }
    unfinishedRest = text.find_first_not_of(" \t\r\n\f", start) != std::string::npos;
    return ends;
}

// The statements SQLite's lexer (tokenize.c) splits text into: the ";"
// tokens, and whether the text ends inside a token. Written from SQLite's
// rules on its own, as the judge of the library's scanner; sqlite3_complete
// reads no $name(...) variable.
struct LexedText {
    size_t semicolons = 0;
    bool open = false;
    // A $name(...) variable was read: sqlite3_complete reads its quotes as
    // quotes, so its ends are not SQLite's there.
    bool parenVariable = false;
    bool operator==(const LexedText& other) const { return semicolons == other.semicolons && open == other.open; }
};

bool idChar(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$' ||
           c >= 0x80;
}

bool space(unsigned char c)
{
    return c == ' ' || (c >= 9 && c <= 13);
}

LexedText lex(const std::string& text)
{
    LexedText out;
    const char* z = text.c_str();  // SQLite reads up to a NUL
    size_t i = 0;
    while (z[i]) {
        const unsigned char c = static_cast<unsigned char>(z[i]);
        if (c == ';') {
            ++out.semicolons;
            ++i;
        } else if (c == '-' && z[i + 1] == '-') {
            while (z[i] && z[i] != '\n') ++i;
            if (!z[i]) out.open = true;
        } else if (c == '/' && z[i + 1] == '*') {
            i += 2;
            while (z[i] && !(z[i] == '*' && z[i + 1] == '/')) ++i;
            if (!z[i]) out.open = true;
            else i += 2;
        } else if (c == '\'' || c == '"' || c == '`') {
            ++i;
            for (;;) {
                if (!z[i]) {
                    out.open = true;
                    break;
                }
                if (z[i] == static_cast<char>(c)) {
                    if (z[i + 1] == static_cast<char>(c)) {
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                ++i;
            }
        } else if (c == '[') {
            while (z[i] && z[i] != ']') ++i;
            if (!z[i]) out.open = true;
            else ++i;
        } else if (c == '$' || c == '@' || c == ':' || c == '#') {
            int n = 0;
            for (++i; z[i]; ++i) {
                const unsigned char d = static_cast<unsigned char>(z[i]);
                if (idChar(d)) {
                    ++n;
                } else if (d == '(' && n > 0) {
                    out.parenVariable = true;
                    do {
                        ++i;
                    } while (z[i] && !space(static_cast<unsigned char>(z[i])) && z[i] != ')');
                    if (z[i] == ')') ++i;
                    else if (!z[i]) out.open = true;
                    break;
                } else if (d == ':' && z[i + 1] == ':') {
                    ++i;
                } else {
                    break;
                }
            }
        } else if (c == '?') {
            for (++i; z[i] >= '0' && z[i] <= '9'; ++i) {
            }
        } else if ((c == 'x' || c == 'X') && z[i + 1] == '\'') {
            // x'...' ends at the next quote, whatever lies between.
            i += 2;
            while (z[i] && z[i] != '\'') ++i;
            if (!z[i]) out.open = true;
            else ++i;
        } else if (idChar(c)) {
            while (idChar(static_cast<unsigned char>(z[i]))) ++i;
        } else {
            ++i;
        }
    }
    return out;
}

Value fromBytes(const std::string& piece)
{
    const char kind = piece.empty() ? 's' : piece[0];
    const std::string body = piece.empty() ? std::string() : piece.substr(1);
    switch (kind) {
        case 'c': return Value(body.empty() ? 'x' : body[0]);
        case 'i': {
            long long n = 0;
            std::memcpy(&n, body.data(), std::min(body.size(), sizeof(n)));
            return Value(n);
        }
        case 'd': {
            double d = 0;
            std::memcpy(&d, body.data(), std::min(body.size(), sizeof(d)));
            return Value(d);
        }
        default: return Value(body);
    }
}

Value harmless(const Value& v)
{
    switch (v.type()) {
        case Value::Type_Char: return Value('c');
        case Value::Type_Int64: return Value(1LL);
        case Value::Type_Double: return Value(1.5);
        case Value::Type_String: return Value("v");
        default: return Value();
    }
}

sqlite3* scratch()
{
    static sqlite3* db = nullptr;
    if (db == nullptr) sqlite3_open(":memory:", &db);
    return db;
}

// select of one value, by ? or by its number, must give the value back.
void checkReadsBack(const Value& v, const char* templ)
{
    // A char of 0 and text with a NUL are refused before they run.
    SqlDB_Sql probe(templ);
    probe << v;
    if (probe.findUnsafeValue(false) >= 0) return;
    const std::string text = probe.sql(SqlDB_Sql::Formatter(doubleQuotes));
    sqlite3_stmt* stmt = nullptr;
    FUZZ_CHECK(sqlite3_prepare_v2(scratch(), text.c_str(), -1, &stmt, nullptr) == SQLITE_OK, text);
    FUZZ_CHECK(sqlite3_step(stmt) == SQLITE_ROW, text);
    switch (v.type()) {
        case Value::Type_Int64:
            FUZZ_CHECK(sqlite3_column_int64(stmt, 0) == v.toInt64(), text);
            break;
        case Value::Type_Double: {
            const double d = static_cast<double>(v);
            // SQLite's own reader is a unit off for some numbers below about
            // 1e-290, whatever digits they are written with.
            if (std::isnan(d)) {
                FUZZ_CHECK(sqlite3_column_type(stmt, 0) == SQLITE_NULL, text);
            } else if (std::fabs(d) > 1e-290 || d == 0) {
                FUZZ_CHECK(sqlite3_column_double(stmt, 0) == d, text);
            }
            break;
        }
        default: {
            const std::string back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                                   sqlite3_column_bytes(stmt, 0));
            FUZZ_CHECK(back == v.toString(), text + " gave " + back);
        }
    }
    sqlite3_finalize(stmt);
}

// Hostile statements run only as far as reading and inserting: no schema
// change, pragma, attached file (VACUUM INTO included) or long loop.
bool gTrusted = false;

int authorize(void*, int action, const char*, const char*, const char*, const char*)
{
    if (gTrusted) return SQLITE_OK;
    switch (action) {
        case SQLITE_SELECT:
        case SQLITE_READ:
        case SQLITE_FUNCTION:
        case SQLITE_RECURSIVE:
        case SQLITE_TRANSACTION:
        case SQLITE_INSERT:
            return SQLITE_OK;
        default:
            return SQLITE_DENY;
    }
}

int stopLongRuns(void*)
{
    return 1;
}

sqlite3* handleOf(SQLiteConnection& connection)
{
    auto rows = connection._query("fuzz", __LINE__, SqlDB_Sql("select 1"), true);
    auto* recordset = dynamic_cast<SQLiteRecordset*>(rows.get());
    return recordset && recordset->statement() ? sqlite3_db_handle(recordset->statement()) : nullptr;
}

struct Sandbox {
    std::shared_ptr<SQLiteConnection> connection;
    sqlite3* db = nullptr;
};

Sandbox makeSandbox(CharsetEncoding charset)
{
    Sandbox box;
    box.connection = std::make_shared<SQLiteConnection>(charset);
    box.connection->connect();
    box.db = handleOf(*box.connection);
    sqlite3_exec(box.db, "PRAGMA temp_store=MEMORY; create table marks(n);", nullptr, nullptr, nullptr);
    sqlite3_limit(box.db, SQLITE_LIMIT_ATTACHED, 0);
    sqlite3_limit(box.db, SQLITE_LIMIT_LENGTH, 1 << 20);
    sqlite3_set_authorizer(box.db, authorize, nullptr);
    sqlite3_progress_handler(box.db, 100000, stopLongRuns, nullptr);
    return box;
}

int64_t marks(sqlite3* db)
{
    gTrusted = true;
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "select count(*) from marks", -1, &stmt, nullptr);
    int64_t n = -1;
    if (stmt && sqlite3_step(stmt) == SQLITE_ROW) n = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    gTrusted = false;
    return n;
}

void checkBatch(Sandbox& box, const SqlDB_Sql& hostile, const std::vector<Value>& values)
{
    // The statement is handed over as a new record: the one given is kept
    // unexpanded for the other checks.
    SqlDB_Sql statement(hostile.templateText());
    for (const Value& v : values) statement << v;
    const int64_t before = marks(box.db);
    const bool ok = box.connection->_exec("fuzz", __LINE__,
                                          std::vector<SqlDB_Sql>{statement, SqlDB_Sql("insert into marks values(1)")});
    if (ok) FUZZ_CHECK(marks(box.db) > before, "the batch answered true without its marker: " + hostile.templateText());
    // Whatever the statement left open ends here, and the markers do not
    // pile up.
    gTrusted = true;
    sqlite3_exec(box.db, "rollback", nullptr, nullptr, nullptr);
    gTrusted = false;
    if (marks(box.db) > 10000) {
        gTrusted = true;
        sqlite3_exec(box.db, "delete from marks", nullptr, nullptr, nullptr);
        gTrusted = false;
    }
}

// On the GBK connection a value reads back as bound or is refused.
void checkGbkReadsBack(Sandbox& box, const Value& v)
{
    if (v.type() != Value::Type_String && v.type() != Value::Type_Char) return;
    SqlDB_Sql probe("select ?");
    probe << v;
    const bool refusable = probe.findUnsafeValue(true) >= 0;
    SQLiteConnectionError error;
    std::shared_ptr<SqlDB_Recordset> rows = box.connection->_query("fuzz", __LINE__, probe, false, &error);
    if (refusable) {
        FUZZ_CHECK(!rows && error.code == 1, "a value without a GBK form was not refused");
        return;
    }
    FUZZ_CHECK(rows != nullptr, "a value with a GBK form was refused");
    std::shared_ptr<SqlDB_Row> row = rows->getRow(50);
    FUZZ_CHECK(row != nullptr, "no row");
    std::string back;
    row->getNextFiled(back);
    FUZZ_CHECK(back == v.toString(), "GBK read back " + back + " for " + v.toString());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096) return 0;
    // Refusals and failing statements are logged; the log is not under test.
    static const bool quiet = (setprintloglevel(LOG_Level_FATAL), true);
    (void)quiet;
    static Sandbox utf8 = makeSandbox(CharsetEncoding_UTF8);
    static Sandbox gbk = makeSandbox(CharsetEncoding_GBK);
    const std::string input = fuzzText(data, size);
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
        const size_t nul = input.find('\0', start);
        pieces.push_back(input.substr(start, nul == std::string::npos ? std::string::npos : nul - start));
        if (nul == std::string::npos) break;
        start = nul + 1;
    }

    SqlDB_Sql hostile(pieces[0]);
    SqlDB_Sql reference(pieces[0]);
    std::vector<Value> values;
    for (size_t i = 1; i < pieces.size(); ++i) {
        const Value v = fromBytes(pieces[i]);
        values.push_back(v);
        hostile << v;
        reference << harmless(v);
        checkReadsBack(v, "select ?");
        checkReadsBack(v, "select ?1");
        checkGbkReadsBack(gbk, v);
    }
    checkBatch(utf8, hostile, values);
    checkBatch(gbk, hostile, values);

    const std::string hostileText = hostile.sql(SqlDB_Sql::Formatter(doubleQuotes));
    const std::string referenceText = reference.sql(SqlDB_Sql::Formatter(doubleQuotes));
    const LexedText referenceLexed = lex(referenceText);
    FUZZ_CHECK(lex(hostileText) == referenceLexed, "statements changed: " + referenceText + " -> " + hostileText);
    if (!referenceLexed.parenVariable) {
        bool hostileRest = false;
        bool referenceRest = false;
        const size_t hostileCount = statementEnds(hostileText, hostileRest).size();
        const size_t referenceCount = statementEnds(referenceText, referenceRest).size();
        FUZZ_CHECK(hostileCount == referenceCount && hostileRest == referenceRest,
                   "statements changed: " + referenceText + " -> " + hostileText);
    }
    return 0;
}
