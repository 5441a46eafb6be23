#include "Base/SQLiteRecordset.h"

#include "Base/SqliteRow.h"
#include "Base/Thread.h"
#include "Base/Time.h"
#include "SqliteRowFields.h"

#include <sqlite3.h>

#include <algorithm>

using namespace Public::Base;

SQLiteRecordset::SQLiteRecordset(CharsetEncoding cs) : charset(cs), stmt(nullptr), batchRows(1), stepAlone(false), batchEnd(SQLITE_ROW)
{
}

SQLiteRecordset::~SQLiteRecordset()
{
    if (stmt != nullptr) sqlite3_finalize(stmt);
    // A row kept past its result set reads NULLs from now on.
    if (fields) fields->clear();
}

void SQLiteRecordset::setStatement(sqlite3_stmt* statement)
{
    if (stmt != nullptr) sqlite3_finalize(stmt);
    stmt = statement;
    lastRow.reset();
    columnNames.reset();
    if (fields) fields->clear();
    fields.reset();
    batchRows = 1;
    stepAlone = false;
    batchEnd = SQLITE_ROW;
    if (stmt == nullptr) return;
    fields = std::make_shared<SqliteRowFields>();
    // A column without a name keeps an empty one.
    columnNames = std::make_shared<std::vector<std::string> >();
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        const char* name = sqlite3_column_name(stmt, i);
        columnNames->push_back(name ? name : "");
    }
}

sqlite3_stmt* SQLiteRecordset::statement()
{
    // The first row is read alone, so a caller that asks after it still finds
    // the statement on the row it was handed.
    stepAlone = true;
    return stmt;
}

std::shared_ptr<SqlDB_Row> SQLiteRecordset::getRow(uint64_t timeoutMs, SQLiteConnectionError* error)
{
    if (stmt == nullptr) return nullptr;
    if (fields->next()) {
        // The next row of the batch, in the row object handed out before
        // when its holder let go of it.
        if (lastRow.use_count() == 1) {
            lastRow->rewind();
            return lastRow;
        }
        return handOutRow();
    }
    return stepRow(timeoutMs, error);
}

std::shared_ptr<SqlDB_Row> SQLiteRecordset::stepRow(uint64_t timeoutMs, SQLiteConnectionError* error)
{
    int rc = SQLITE_ROW;
    if (batchEnd != SQLITE_ROW) {
        // The end or failure the batch met, in its turn.
        rc = batchEnd;
        batchEnd = SQLITE_ROW;
        fields->clear();
        if (rc != SQLITE_DONE && error) error->code = rc;
        return nullptr;
    }
    // The clock is read only once the database is busy: a row costs no call to it.
    uint64_t start = 0;
    bool waited = false;
    for (;;) {
        {
            // One lock for the step and every field of the rows read.
            const SqliteHandleLock lock(stmt);
            rc = sqlite3_step(stmt);
            if (rc == SQLITE_ROW) {
                const int end = fields->loadBatch(stmt, stepAlone ? 1 : batchRows);
                // Busy after the batch's rows: the next getRow steps again and waits there.
                batchEnd = end == SQLITE_BUSY ? SQLITE_ROW : end;
            } else {
                fields->clear();
            }
        }
        if (rc == SQLITE_ROW) {
            if (!stepAlone) batchRows = std::min(batchRows * 2, SqliteRowFields::kBatchRows);
            return handOutRow();
        }
        if (rc == SQLITE_DONE) return nullptr;
        if (rc != SQLITE_BUSY) {
            if (error) error->code = rc;
            return nullptr;
        }
        const uint64_t before = Time::getCurrentMilliSecond();
        if (!waited) {
            start = before;
            waited = true;
        }
        Thread::sleep(static_cast<int>(std::min<uint64_t>(timeoutMs, 10)));
        if (before - start >= timeoutMs) {
            if (error) error->code = SQLITE_BUSY;
            return nullptr;
        }
    }
}

std::shared_ptr<SqlDB_Row> SQLiteRecordset::handOutRow()
{
    if (lastRow && lastRow.use_count() == 1) {
        lastRow->rewind();
    } else {
        lastRow = std::make_shared<SqliteRow>(stmt, charset, columnNames, fields);
    }
    return lastRow;
}
