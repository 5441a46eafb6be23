#pragma once
// The fields of a statement's rows, read under one lock of the connection's
// mutex. A result set may step a few rows ahead under that lock, so reading
// many rows costs one lock per batch rather than one per row or field.

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

// One field as SQLite holds it. bytes point into the statement's result (valid
// until it steps again) or, for a row stepped past, into the batch's copies.
struct SqliteField {
    int storage = SQLITE_NULL;
    int64_t integer = 0;
    double real = 0;
    const void* bytes = nullptr;
    int length = 0;

    // Caller holds the connection's mutex.
    void load(sqlite3_stmt* stmt, int column)
    {
        sqlite3_value* value = sqlite3_column_value(stmt, column);
        storage = sqlite3_value_type(value);
        bytes = nullptr;
        length = 0;
        switch (storage) {
            case SQLITE_INTEGER: integer = sqlite3_value_int64(value); break;
            case SQLITE_FLOAT: real = sqlite3_value_double(value); break;
            case SQLITE_TEXT:
                bytes = sqlite3_value_text(value);
                length = sqlite3_value_bytes(value);
                break;
            case SQLITE_BLOB:
                bytes = sqlite3_value_blob(value);
                length = sqlite3_value_bytes(value);
                break;
            default: break;
        }
    }
};

// Shared by the result set and every row it handed out, so a row kept past the
// next getRow reads the current row (as it would reading the statement) and one
// kept past the last reads NULLs, never bytes SQLite has let go of.
struct SqliteRowFields {
    // Rows a batch holds at most, and bytes it copies at most: a row whose
    // text would pass this ends the batch and is read in place.
    static constexpr size_t kBatchRows = 64;
    static constexpr size_t kBatchCopyBytes = 64 * 1024;

    std::vector<SqliteField> fields;  // rows x columns
    // Text and blob bytes of the rows before the last, made once and never
    // grown, so the fields can point into them.
    std::unique_ptr<char[]> copies;
    size_t copied = 0;
    size_t columns = 0;
    size_t rows = 0;
    size_t current = 0;  // the row handed out; rows once there is none

    // Field column of the current row; a NULL field when there is none.
    const SqliteField& field(size_t column) const
    {
        static constexpr SqliteField kNull{};
        return current < rows && column < columns ? fields[current * columns + column] : kNull;
    }

    // Moves to the next row of the batch; false when the batch is used up.
    bool next()
    {
        if (current + 1 >= rows) return false;
        ++current;
        return true;
    }

    void clear()
    {
        rows = 0;
        current = 0;
    }

    // Caller holds the connection's mutex, right after a step gave a row.
    // Reads that row and steps on for up to most - 1 more while the copies
    // stay within budget; returns the result of the last step (SQLITE_ROW when
    // the batch stopped at a row).
    int loadBatch(sqlite3_stmt* stmt, size_t most)
    {
        columns = static_cast<size_t>(sqlite3_column_count(stmt));
        if (fields.size() < most * columns) fields.resize(most * columns);
        rows = 0;
        current = 0;
        copied = 0;
        for (;;) {
            SqliteField* row = fields.data() + rows * columns;
            ++rows;
            // The last row a batch may hold is read in place; the others are
            // copied as they are read, since the next step lets go of them.
            bool fits = rows < most;
            for (size_t i = 0; i < columns; ++i) {
                SqliteField& field = row[i];
                field.load(stmt, static_cast<int>(i));
                if (fits && field.bytes != nullptr) fits = copy(field);
            }
            if (!fits) return SQLITE_ROW;
            const int rc = sqlite3_step(stmt);
            if (rc != SQLITE_ROW) return rc;
        }
    }

private:
    // The field's bytes into the batch's store, the field pointing there;
    // false, leaving it in place, when they would pass the budget.
    bool copy(SqliteField& field)
    {
        const size_t length = static_cast<size_t>(field.length);
        if (copied + length > kBatchCopyBytes) return false;
        if (!copies) copies.reset(new char[kBatchCopyBytes]);
        char* at = copies.get() + copied;
        if (length > 0) std::memcpy(at, field.bytes, length);
        field.bytes = at;
        copied += length;
        return true;
    }
};

// Holds a statement's connection mutex for a scope (SQLite's mutex is
// recursive, so the calls inside take it again cheaply).
class SqliteHandleLock {
public:
    explicit SqliteHandleLock(sqlite3_stmt* stmt) : mutex(sqlite3_db_mutex(sqlite3_db_handle(stmt)))
    {
        sqlite3_mutex_enter(mutex);
    }
    ~SqliteHandleLock() { sqlite3_mutex_leave(mutex); }
    SqliteHandleLock(const SqliteHandleLock&) = delete;
    SqliteHandleLock& operator=(const SqliteHandleLock&) = delete;

private:
    sqlite3_mutex* mutex;
};
