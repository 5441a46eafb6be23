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
    // The statement, for a caller that reads its current row itself: from
    // then on the result set steps one row per getRow and no further.
    sqlite3_stmt* statement();

    // The next row. While busy, tries again every min(timeoutMs, 10) ms until
    // timeoutMs has passed (code 5). After the first row it may step a few
    // rows ahead under the same lock of the connection's mutex; an end or a
    // failure met there is reported once the rows before it are read.
    virtual std::shared_ptr<Public::Base::SqlDB_Row> getRow(uint64_t timeoutMs,
                                                            Public::Base::SQLiteConnectionError* error = nullptr);

private:
    SQLiteRecordset(const SQLiteRecordset&) = delete;
    SQLiteRecordset& operator=(const SQLiteRecordset&) = delete;
    // getRow once the batch is used up: steps, reads the next batch, or
    // reports its end or failure.
    std::shared_ptr<Public::Base::SqlDB_Row> stepRow(uint64_t timeoutMs, Public::Base::SQLiteConnectionError* error);
    // The current row, in the row object handed out before when its holder let go.
    std::shared_ptr<Public::Base::SqlDB_Row> handOutRow();

    Public::Base::CharsetEncoding charset;
    sqlite3_stmt* stmt;
    // Column names, read once: they are the same for every row.
    std::shared_ptr<std::vector<std::string> > columnNames;
    // The current row's fields, read under the lock taken for the step.
    std::shared_ptr<SqliteRowFields> fields;
    // Rows the next step may read at most (grows from 1 as rows are read).
    size_t batchRows;
    // Set once a caller reads the statement itself: one row per step.
    bool stepAlone;
    // The step result met after the rows of the batch (SQLITE_ROW: none).
    int batchEnd;
    // Handed out again when the caller has let go of it.
    std::shared_ptr<class SqliteRow> lastRow;
};

#endif
