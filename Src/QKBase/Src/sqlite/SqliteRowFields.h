#pragma once
// The fields of a statement's current row, read under one lock of the
// connection's mutex so that reading a row costs one lock, not one per field.

#include <sqlite3.h>

#include <cstdint>
#include <vector>

// One field as SQLite holds it; bytes point into the statement's result and
// stay valid until the statement steps again.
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
// next step reads the current row (as it would reading the statement) and one
// kept past the last reads NULLs, never bytes SQLite has let go of.
struct SqliteRowFields {
    std::vector<SqliteField> fields;

    // Caller holds the connection's mutex, right after a step gave a row.
    void load(sqlite3_stmt* stmt)
    {
        fields.resize(static_cast<size_t>(sqlite3_column_count(stmt)));
        for (size_t i = 0; i < fields.size(); ++i) fields[i].load(stmt, static_cast<int>(i));
    }

    void clear()
    {
        for (SqliteField& field : fields) field = SqliteField();
    }
};

// Holds a statement's connection mutex for a scope (SQLite's mutex is
// recursive, so the column calls inside take it again cheaply).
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
