// SQL placeholders and value literals: for any statement template and any
// values, the expanded text has the same statements as the template expanded
// with harmless values (sqlite3_complete finds the same ends, and the same
// unfinished rest), so a value never ends its quote or adds a statement; and
// each value on its own reads back through SQLite as it was bound.
//
// Input: the template, then the values, separated by NUL bytes; the first
// byte of a value picks its kind (s text, c char, i integer, d double).
// fuzz-link: sqlite3
#include "Base/SqlDB_Sql.h"
#include "Base/StringEx.h"
#include "FuzzCheck.h"

#include <sqlite3.h>

#include <cmath>
#include <cstring>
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

// select of one value must give the value back.
void checkReadsBack(const Value& v)
{
    // A char of 0 and text with invalid UTF-8 are refused before they run.
    SqlDB_Sql probe("select ?");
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096) return 0;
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
    for (size_t i = 1; i < pieces.size(); ++i) {
        const Value v = fromBytes(pieces[i]);
        hostile << v;
        reference << harmless(v);
        checkReadsBack(v);
    }
    const std::string hostileText = hostile.sql(SqlDB_Sql::Formatter(doubleQuotes));
    const std::string referenceText = reference.sql(SqlDB_Sql::Formatter(doubleQuotes));

    bool hostileRest = false;
    bool referenceRest = false;
    const size_t hostileCount = statementEnds(hostileText, hostileRest).size();
    const size_t referenceCount = statementEnds(referenceText, referenceRest).size();
    FUZZ_CHECK(hostileCount == referenceCount && hostileRest == referenceRest,
               "statements changed: " + referenceText + " -> " + hostileText);
    return 0;
}
