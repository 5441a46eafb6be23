/*
 * Reads one row of an SQLite result into typed caller variables, and can also turn the row into an
 * SQL statement. getNextFiled looks up the column name and target type, then hands over to
 * readNextFiled, which takes the field at the index and advances it; skipNext advances without
 * reading. A field comes from the shared batch when the row was given one, else from the statement
 * under its connection's mutex. For batch fields readField writes the common pairings of stored
 * type and target directly, and convertField handles the rest. outSql does not use the index, so
 * it can run before, between or after the reads.
 */
#include "Base/SqliteRow.h"

#include "Base/SQLBlobValue.h"
#include "Base/SQLNullValue.h"
#include "Base/SharedBuffer.h"
#include "Base/StringEx.h"
#include "SqlIdentifier.h"
#include "SqliteRowFields.h"

#include <sqlite3.h>

#include <cstring>

using namespace Public::Base;

namespace {

// Writes the low size bytes of v into out; other sizes write nothing.
void writeInteger(void* out, int size, uint64_t v)
{
    // Integers carry no range check: 70000 into two bytes leaves 4464, while -2 leaves 0xFFFE,
    // which reads back as -2 from a signed target.
    switch (size) {
        case 1: *static_cast<uint8_t*>(out) = static_cast<uint8_t>(v); break;
        case 2: *static_cast<uint16_t*>(out) = static_cast<uint16_t>(v); break;
        case 4: *static_cast<uint32_t*>(out) = static_cast<uint32_t>(v); break;
        case 8: *static_cast<uint64_t*>(out) = v; break;
        default: break;
    }
}

// Truncation toward zero, clamped to the target's range.
int64_t clampToInt64(double d)
{
    // Only NaN differs from itself. It must be caught first, since it fails both range tests below
    // and converting it to an integer is undefined.
    if (!(d == d)) return 0;
    // As a double this literal rounds up to 2^63, so the test catches each value too large for
    // int64_t and the cast below stays defined.
    if (d >= 9223372036854775807.0) return INT64_MAX;
    if (d <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(d);
}

uint64_t doubleToSize(double d, int size)
{
    // Eight bytes accept the signed and the unsigned range: 1e19 keeps its value instead of
    // stopping at INT64_MAX, and -1.5 becomes -1.
    if (size == 8) {
        if (d >= 9223372036854775808.0) {
            return d >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(d);
        }
        return static_cast<uint64_t>(clampToInt64(d));
    }
    // Kept wide so that an unsigned target can hold 3000000000.0; a value beyond 32 bits loses its
    // high part, so 5000000000.0 ends up as 705032704.
    if (size == 4) return static_cast<uint64_t>(clampToInt64(d));
    const int64_t wide = clampToInt64(d);
    // One and two byte targets pass through int32_t first: 3000000000.0 becomes 2147483647, whose
    // low two bytes are 65535, while 70000.0 gives 4464.
    const int32_t narrow = wide > INT32_MAX ? INT32_MAX : wide < INT32_MIN ? INT32_MIN : static_cast<int32_t>(wide);
    return static_cast<uint64_t>(static_cast<int64_t>(narrow));
}

// Text (or blob bytes taken as text) into an integer target.
uint64_t textToSize(const std::string& text, int size)
{
    // A one byte target gets the first character, not a parsed number: "42" gives 52, the code of
    // '4'. The caller must pass non-empty text.
    if (size == 1) return static_cast<uint8_t>(text[0]);
    const Value v(text);
    if (size == 2) return v.toUint32() & 0xFFFF;
    if (size == 4) return v.toUint32();
    return v.toUint64();
}

using Target = SqlDB_Row::TargetType;

// The target a type name names; Other for a name no conversion writes into.
Target targetOfName(const std::string& typeName)
{
    for (Target target : {SqlDB_Row::TargetType_Value, SqlDB_Row::TargetType_String, SqlDB_Row::TargetType_Buffer,
                          SqlDB_Row::TargetType_Float, SqlDB_Row::TargetType_Double}) {
        const std::string& name = SqlDB_Row::targetTypeName(target);
        // Comparing addresses first saves the text comparison when the caller passes the same
        // string object that targetTypeName refers to.
        if (&typeName == &name || typeName == name) return target;
    }
    return SqlDB_Row::TargetType_Other;
}

// The casts rely on target naming the real type of *out; a target other than string or buffer
// writes nothing.
void writeText(void* out, Target target, const char* bytes, size_t length)
{
    if (target == SqlDB_Row::TargetType_String) {
        std::string& text = *static_cast<std::string*>(out);
        // Into the caller's room when it has enough; else made at its size.
        if (text.capacity() >= length) text.assign(bytes, length);
        else text = std::string(bytes, length);
    } else if (target == SqlDB_Row::TargetType_Buffer) {
        *static_cast<SharedBuffer*>(out) = SharedBuffer(bytes, static_cast<unsigned long>(length));
    }
}

void writeText(void* out, Target target, std::string&& text)
{
    if (target == SqlDB_Row::TargetType_String) {
        *static_cast<std::string*>(out) = std::move(text);
    } else if (target == SqlDB_Row::TargetType_Buffer) {
        *static_cast<SharedBuffer*>(out) = SharedBuffer(text);
    }
}

void writeFloating(void* out, Target target, double d)
{
    if (target == SqlDB_Row::TargetType_Float) {
        *static_cast<float*>(out) = static_cast<float>(d);
    } else if (target == SqlDB_Row::TargetType_Double) {
        *static_cast<double*>(out) = d;
    }
}

// One field into *out as kind, target and size say; type tells what it held.
// Every conversion; the common ones take readField's shorter way.
__attribute__((noinline)) void convertField(const SqliteField& field, CharsetEncoding charset, SqlDB_Row::FiledType& type, void* out,
                  SqlDB_Row::ValueType kind, Target target, int size)
{
    switch (field.storage) {
        case SQLITE_INTEGER: {
            // type reports what was stored, not what was asked for: an integer read as text still
            // gives FiledType_Int.
            type = SqlDB_Row::FiledType_Int;
            const int64_t v = field.integer;
            if (kind == SqlDB_Row::ValueType_Int) writeInteger(out, size, static_cast<uint64_t>(v));
            else if (kind == SqlDB_Row::ValueType_String) writeText(out, target, Value(static_cast<long long>(v)).toString());
            else if (kind == SqlDB_Row::ValueType_Float) writeFloating(out, target, static_cast<double>(v));
            else if (kind == SqlDB_Row::ValueType_Value) {
                *static_cast<Value*>(out) = Value(static_cast<long long>(v));
            }
            break;
        }
        case SQLITE_FLOAT: {
            type = SqlDB_Row::FiledType_Float;
            const double d = field.real;
            if (kind == SqlDB_Row::ValueType_Int) writeInteger(out, size, doubleToSize(d, size));
            else if (kind == SqlDB_Row::ValueType_String) writeText(out, target, Value(d).toString());
            else if (kind == SqlDB_Row::ValueType_Float) writeFloating(out, target, d);
            else if (kind == SqlDB_Row::ValueType_Value) {
                *static_cast<Value*>(out) = Value(d);
            }
            break;
        }
        case SQLITE_TEXT:
        case SQLITE_BLOB: {
            const bool isText = field.storage == SQLITE_TEXT;
            type = isText ? SqlDB_Row::FiledType_String : SqlDB_Row::FiledType_Blob;
            // Empty text or an empty blob leaves *out as it was, with only type set; past this
            // point there is at least one byte, which textToSize needs.
            if (field.bytes == nullptr || field.length < 1) break;
            const char* bytes = static_cast<const char*>(field.bytes);
            const size_t length = static_cast<size_t>(field.length);
            if (kind == SqlDB_Row::ValueType_Int) {
                writeInteger(out, size, textToSize(std::string(bytes, length), size));
                break;
            }
            if (kind == SqlDB_Row::ValueType_Float) {
                writeFloating(out, target, static_cast<double>(Value(std::string(bytes, length))));
                break;
            }
            // Only text is converted from GBK; blob bytes go out as stored whatever the charset.
            const bool fromGbk = isText && charset == CharsetEncoding_GBK;
            if (kind == SqlDB_Row::ValueType_String) {
                if (fromGbk) writeText(out, target, StringEx::ansi2string(std::string(bytes, length)));
                else writeText(out, target, bytes, length);
            } else if (kind == SqlDB_Row::ValueType_Value) {
                std::string text(bytes, length);
                *static_cast<Value*>(out) = Value(fromGbk ? StringEx::ansi2string(text) : text);
            }
            break;
        }
        // NULL comes here: it is reported as FiledType_Blob with *out untouched, so a caller's
        // preset value survives.
        default:
            type = SqlDB_Row::FiledType_Blob;
            break;
    }
}

// Integers into integers, doubles into floats and doubles, and text into a
// string without a change of charset, read inline; the rest go through
// convertField.
inline void readField(const SqliteField& field, CharsetEncoding charset, SqlDB_Row::FiledType& type, void* out,
                      SqlDB_Row::ValueType kind, Target target, int size)
{
    // A break leaves the switch for convertField below; a return means the field is done. Each
    // short case must therefore give the same result as its branch there.
    switch (field.storage) {
        case SQLITE_INTEGER:
            if (kind != SqlDB_Row::ValueType_Int) break;
            type = SqlDB_Row::FiledType_Int;
            writeInteger(out, size, static_cast<uint64_t>(field.integer));
            return;
        case SQLITE_FLOAT:
            if (kind != SqlDB_Row::ValueType_Float) break;
            type = SqlDB_Row::FiledType_Float;
            writeFloating(out, target, field.real);
            return;
        case SQLITE_TEXT:
            if (kind != SqlDB_Row::ValueType_String || charset == CharsetEncoding_GBK) break;
            type = SqlDB_Row::FiledType_String;
            if (field.bytes != nullptr && field.length > 0) {
                writeText(out, target, static_cast<const char*>(field.bytes), static_cast<size_t>(field.length));
            }
            return;
        default: break;
    }
    convertField(field, charset, type, out, kind, target, size);
}

// True when the row has a field at index and out is not null; else code 1.
bool hasNext(sqlite3_stmt* stmt, int index, int columnCount, const void* out, SQLiteConnectionError* error)
{
    // index starts at zero and only moves up here, so the upper bound is enough; it also catches a
    // row skipped past its last column.
    if (stmt != nullptr && index < columnCount && out != nullptr) return true;
    if (error) error->code = 1;
    return false;
}

// Field column of a row made without the result set's fields: the statement's.
SqliteField statementField(sqlite3_stmt* stmt, int column)
{
    // load requires the mutex. The returned field still points into the statement's result, so it
    // must be used before the next step.
    const SqliteHandleLock lock(stmt);
    SqliteField field;
    field.load(stmt, column);
    return field;
}

// Field column of the statement into *out, as readField reads it (apart from
// the batch's reads, so they keep a short frame).
__attribute__((noinline)) void readStatementField(sqlite3_stmt* stmt, int column, CharsetEncoding charset,
                                                  SqlDB_Row::FiledType& type, void* out, SqlDB_Row::ValueType kind,
                                                  Target target, int size)
{
    convertField(statementField(stmt, column), charset, type, out, kind, target, size);
}

}  // namespace

SqliteRow::SqliteRow(sqlite3_stmt* statement, CharsetEncoding cs)
    : stmt(statement), charset(cs), columnCount(statement ? sqlite3_column_count(statement) : 0), index(0)
{
}

// The names fix the column count, so without them the row has no columns and reads fail with code
// 1.
SqliteRow::SqliteRow(sqlite3_stmt* statement, CharsetEncoding cs, const std::shared_ptr<std::vector<std::string> >& names)
    : columnNames(names), stmt(statement), charset(cs), columnCount(names ? static_cast<int>(names->size()) : 0), index(0)
{
}

SqliteRow::SqliteRow(sqlite3_stmt* statement, CharsetEncoding cs, const std::shared_ptr<std::vector<std::string> >& names,
                     const std::shared_ptr<SqliteRowFields>& loaded)
    : SqliteRow(statement, cs, names)
{
    // A delegating constructor cannot initialise members itself, so this is assigned afterwards.
    fields = loaded;
}

// The statement is not finalized here; a row only borrows it.
SqliteRow::~SqliteRow() {}

int SqliteRow::getColumnCount()
{
    return columnCount;
}

void SqliteRow::skipNext()
{
    ++index;
}

bool SqliteRow::getNextFiled(FiledType& type, std::string& name, void* out, ValueType kind,
                             const std::string& typeName, int size, SQLiteConnectionError* error)
{
    if (!hasNext(stmt, index, columnCount, out, error)) return false;
    // The name must be taken before readNextFiled moves index on. A column with an empty or null
    // name leaves the caller's string unchanged.
    if (columnNames) {
        const std::string& columnName = (*columnNames)[static_cast<size_t>(index)];
        if (!columnName.empty()) name = columnName;
    } else if (const char* columnName = sqlite3_column_name(stmt, index)) {
        name = columnName;
    }
    return SqliteRow::readNextFiled(type, out, kind, targetOfName(typeName), size, error);
}

bool SqliteRow::readNextFiled(FiledType& type, void* out, ValueType kind, TargetType target, int size,
                              SQLiteConnectionError* error)
{
    if (!hasNext(stmt, index, columnCount, out, error)) return false;
    // Advanced before the conversion, so a field whose target writes nothing is still used up and
    // the call returns true.
    const int column = index++;
    if (fields) readField(fields->field(static_cast<size_t>(column)), charset, type, out, kind, target, size);
    else readStatementField(stmt, column, charset, type, out, kind, target, size);
    return true;
}

bool SqliteRow::outSql(const std::string& table, std::string& header, std::list<SqlDB_Sql>& out)
{
    if (stmt == nullptr) return false;
    // The header is built on the first call and handed back, so later rows can reuse it. A filled
    // header means table is not looked at, so start with an empty one for another table.
    if (header.empty()) {
        std::vector<std::string> columns;
        for (int i = 0; i < columnCount; ++i) {
            const char* columnName = sqlite3_column_name(stmt, i);
            if (columnName == nullptr) return false;
            columns.push_back(columnName);
        }
        header = SqlIdentifier::exportStatement(table, columns);
    }
    SqlDB_Sql statement(header);
    for (int i = 0; i < columnCount; ++i) {
        const SqliteField field = fields ? fields->field(static_cast<size_t>(i)) : statementField(stmt, i);
        const char* bytes = static_cast<const char*>(field.bytes);
        // SQLite gives a null pointer for an empty blob; the length then drops to zero and the
        // empty literal stands in, as std::string may not be built from null.
        const size_t length = bytes ? static_cast<size_t>(field.length) : 0;
        switch (field.storage) {
            case SQLITE_INTEGER: statement << Value(static_cast<long long>(field.integer)); break;
            case SQLITE_FLOAT: statement << Value(field.real); break;
            case SQLITE_TEXT: {
                std::string text(bytes ? bytes : "", length);
                if (charset == CharsetEncoding_GBK) text = StringEx::ansi2string(text);
                statement << Value(text);
                break;
            }
            case SQLITE_BLOB: statement << SQLBlobValue(Value(std::string(bytes ? bytes : "", length))); break;
            default: statement << SQLNullValue(); break;
        }
    }
    out.push_back(statement);
    return true;
}
