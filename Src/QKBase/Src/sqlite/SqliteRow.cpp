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
    if (!(d == d)) return 0;
    if (d >= 9223372036854775807.0) return INT64_MAX;
    if (d <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(d);
}

uint64_t doubleToSize(double d, int size)
{
    if (size == 8) {
        if (d >= 9223372036854775808.0) {
            return d >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(d);
        }
        return static_cast<uint64_t>(clampToInt64(d));
    }
    if (size == 4) return static_cast<uint64_t>(clampToInt64(d));
    const int64_t wide = clampToInt64(d);
    const int32_t narrow = wide > INT32_MAX ? INT32_MAX : wide < INT32_MIN ? INT32_MIN : static_cast<int32_t>(wide);
    return static_cast<uint64_t>(static_cast<int64_t>(narrow));
}

// Text (or blob bytes taken as text) into an integer target.
uint64_t textToSize(const std::string& text, int size)
{
    if (size == 1) return static_cast<uint8_t>(text[0]);
    const Value v(text);
    if (size == 2) return v.toUint32() & 0xFFFF;
    if (size == 4) return v.toUint32();
    return v.toUint64();
}

// Kept as strings so a comparison checks the length before the bytes.
const std::string kStringTypeName = typeid(std::string).name();
const std::string kBufferTypeName = typeid(SharedBuffer).name();
const std::string kFloatTypeName = typeid(float).name();
const std::string kDoubleTypeName = typeid(double).name();

void writeText(void* out, const std::string& typeName, std::string&& text)
{
    if (typeName == kStringTypeName) {
        *static_cast<std::string*>(out) = std::move(text);
    } else if (typeName == kBufferTypeName) {
        *static_cast<SharedBuffer*>(out) = SharedBuffer(text);
    }
}

void writeFloating(void* out, const std::string& typeName, double d)
{
    if (typeName == kFloatTypeName) {
        *static_cast<float*>(out) = static_cast<float>(d);
    } else if (typeName == kDoubleTypeName) {
        *static_cast<double*>(out) = d;
    }
}

// One field into *out as kind, typeName and size say; type tells what it held.
void convertField(const SqliteField& field, CharsetEncoding charset, SqlDB_Row::FiledType& type, void* out,
                  SqlDB_Row::ValueType kind, const std::string& typeName, int size)
{
    switch (field.storage) {
        case SQLITE_INTEGER: {
            type = SqlDB_Row::FiledType_Int;
            const int64_t v = field.integer;
            if (kind == SqlDB_Row::ValueType_Int) writeInteger(out, size, static_cast<uint64_t>(v));
            else if (kind == SqlDB_Row::ValueType_String) writeText(out, typeName, Value(static_cast<long long>(v)).toString());
            else if (kind == SqlDB_Row::ValueType_Float) writeFloating(out, typeName, static_cast<double>(v));
            else if (kind == SqlDB_Row::ValueType_Value) *static_cast<Value*>(out) = Value(static_cast<long long>(v));
            break;
        }
        case SQLITE_FLOAT: {
            type = SqlDB_Row::FiledType_Float;
            const double d = field.real;
            if (kind == SqlDB_Row::ValueType_Int) writeInteger(out, size, doubleToSize(d, size));
            else if (kind == SqlDB_Row::ValueType_String) writeText(out, typeName, Value(d).toString());
            else if (kind == SqlDB_Row::ValueType_Float) writeFloating(out, typeName, d);
            else if (kind == SqlDB_Row::ValueType_Value) *static_cast<Value*>(out) = Value(d);
            break;
        }
        case SQLITE_TEXT:
        case SQLITE_BLOB: {
            const bool isText = field.storage == SQLITE_TEXT;
            type = isText ? SqlDB_Row::FiledType_String : SqlDB_Row::FiledType_Blob;
            if (field.bytes == nullptr || field.length < 1) break;
            std::string text(static_cast<const char*>(field.bytes), static_cast<size_t>(field.length));
            if (kind == SqlDB_Row::ValueType_Int) {
                writeInteger(out, size, textToSize(text, size));
                break;
            }
            if (kind == SqlDB_Row::ValueType_Float) {
                writeFloating(out, typeName, static_cast<double>(Value(text)));
                break;
            }
            if (isText && charset == CharsetEncoding_GBK) text = StringEx::ansi2string(text);
            if (kind == SqlDB_Row::ValueType_String) writeText(out, typeName, std::move(text));
            else if (kind == SqlDB_Row::ValueType_Value) *static_cast<Value*>(out) = Value(text);
            break;
        }
        default:
            type = SqlDB_Row::FiledType_Blob;
            break;
    }
}

}  // namespace

SqliteRow::SqliteRow(sqlite3_stmt* statement, CharsetEncoding cs)
    : stmt(statement), charset(cs), columnCount(statement ? sqlite3_column_count(statement) : 0), index(0)
{
}

SqliteRow::SqliteRow(sqlite3_stmt* statement, CharsetEncoding cs, const std::shared_ptr<std::vector<std::string> >& names)
    : columnNames(names), stmt(statement), charset(cs), columnCount(names ? static_cast<int>(names->size()) : 0), index(0)
{
}

SqliteRow::SqliteRow(sqlite3_stmt* statement, CharsetEncoding cs, const std::shared_ptr<std::vector<std::string> >& names,
                     const std::shared_ptr<SqliteRowFields>& loaded)
    : SqliteRow(statement, cs, names)
{
    fields = loaded;
}

void SqliteRow::rewind()
{
    index = 0;
}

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
    if (stmt == nullptr || index >= columnCount || out == nullptr) {
        if (error) error->code = 1;
        return false;
    }
    const int column = index++;
    if (columnNames) {
        if (!(*columnNames)[column].empty()) name = (*columnNames)[column];
    } else if (const char* columnName = sqlite3_column_name(stmt, column)) {
        name = columnName;
    }

    if (fields) {
        const SqliteField none;
        const size_t at = static_cast<size_t>(column);
        convertField(at < fields->fields.size() ? fields->fields[at] : none, charset, type, out, kind, typeName, size);
    } else {
        // A row made without the result set's fields reads the statement itself.
        const SqliteHandleLock lock(stmt);
        SqliteField field;
        field.load(stmt, column);
        convertField(field, charset, type, out, kind, typeName, size);
    }
    return true;
}

bool SqliteRow::outSql(const std::string& table, std::string& header, std::list<SqlDB_Sql>& out)
{
    if (stmt == nullptr) return false;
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
        const int length = sqlite3_column_bytes(stmt, i);
        switch (sqlite3_column_type(stmt, i)) {
            case SQLITE_INTEGER: statement << Value(static_cast<long long>(sqlite3_column_int64(stmt, i))); break;
            case SQLITE_FLOAT: statement << Value(sqlite3_column_double(stmt, i)); break;
            case SQLITE_TEXT: {
                const char* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
                std::string bytes = text ? std::string(text, static_cast<size_t>(length)) : std::string();
                if (charset == CharsetEncoding_GBK) bytes = StringEx::ansi2string(bytes);
                statement << Value(bytes);
                break;
            }
            case SQLITE_BLOB: {
                const char* blob = static_cast<const char*>(sqlite3_column_blob(stmt, i));
                statement << SQLBlobValue(Value(blob ? std::string(blob, static_cast<size_t>(length)) : std::string()));
                break;
            }
            default: statement << SQLNullValue(); break;
        }
    }
    out.push_back(statement);
    return true;
}
