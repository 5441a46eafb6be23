#ifndef __QKBASE_SQLITERECORDSET_H__
#define __QKBASE_SQLITERECORDSET_H__

#include "Base/CharsetEncoding.h"
#include "Base/Defs.h"
#include "Base/SqlDB_Recordset.h"

#include <memory>
#include <string>
#include <vector>

struct sqlite3_stmt;
struct SqliteRowFields;

// The rows of one prepared SQLite query; owns and finalizes the statement.
// One thread at a time.
class BASE_API SQLiteRecordset : public Public::Base::SqlDB_Recordset {
public:
    explicit SQLiteRecordset(Public::Base::CharsetEncoding charset);
    virtual ~SQLiteRecordset();

    // Takes ownership of a prepared statement (null: no rows).
    void setStatement(sqlite3_stmt* statement);
    sqlite3_stmt* statement() const;

    // Steps once; while busy, tries again every min(timeoutMs, 10) ms until
    // timeoutMs has passed (code 5).
    virtual std::shared_ptr<Public::Base::SqlDB_Row> getRow(uint64_t timeoutMs,
                                                            Public::Base::SQLiteConnectionError* error = nullptr);

private:
    SQLiteRecordset(const SQLiteRecordset&) = delete;
    SQLiteRecordset& operator=(const SQLiteRecordset&) = delete;

    Public::Base::CharsetEncoding charset;
    sqlite3_stmt* stmt;
    // Column names, read once: they are the same for every row.
    std::shared_ptr<std::vector<std::string> > columnNames;
    // The current row's fields, read under the lock taken for the step.
    std::shared_ptr<SqliteRowFields> fields;
    // Handed out again when the caller has let go of it.
    std::shared_ptr<class SqliteRow> lastRow;
};

#endif
