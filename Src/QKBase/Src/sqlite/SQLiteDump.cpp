#include "Base/PrintLog.h"
#include "Base/SQLiteRecordset.h"
#include "Base/SqliteRow.h"
#include "Base/Thread.h"
#include "SQLiteConnectionInternal.h"
#include "SqlIdentifier.h"

namespace Public {
namespace Base {

namespace {

// Shared by one dump and its table threads.
struct SqlDumpMutexInfo {
    std::mutex mutex;
    // One table is copied at a time: the tables share the snapshot's and the
    // target's connections, whose mutexes would otherwise change hands at
    // every step of every thread.
    std::mutex copyMutex;
    SafeSharedPtr<SQLiteConnection> connection;  // the in-memory snapshot
    int finished = 0;                            // guarded by mutex
    bool failed = false;                         // guarded by mutex
    sqlite3* db = nullptr;                       // the database being filled
};

struct SqlDumpTableTask {
    SafeSharedPtr<SqlDumpMutexInfo> info;
    std::string table;
};

// Binds the snapshot row's columns to the insert and runs it; false when the
// insert fails.
bool insertRow(sqlite3_stmt* from, sqlite3_stmt* insert)
{
    const int columns = sqlite3_column_count(from);
    for (int i = 0; i < columns; ++i) {
        const int length = sqlite3_column_bytes(from, i);
        switch (sqlite3_column_type(from, i)) {
            case SQLITE_INTEGER: sqlite3_bind_int64(insert, i + 1, sqlite3_column_int64(from, i)); break;
            case SQLITE_FLOAT: sqlite3_bind_double(insert, i + 1, sqlite3_column_double(from, i)); break;
            case SQLITE_TEXT:
                sqlite3_bind_text(insert, i + 1, reinterpret_cast<const char*>(sqlite3_column_text(from, i)), length,
                                  SQLITE_STATIC);
                break;
            case SQLITE_BLOB:
                if (length == 0) sqlite3_bind_zeroblob(insert, i + 1, 0);
                else sqlite3_bind_blob(insert, i + 1, sqlite3_column_blob(from, i), length, SQLITE_STATIC);
                break;
            default: sqlite3_bind_null(insert, i + 1); break;
        }
    }
    const int rc = stepWithRetry(insert);
    sqlite3_reset(insert);
    sqlite3_clear_bindings(insert);
    return rc == SQLITE_DONE;
}

void logTableFailure(const std::string& table, const std::string& why)
{
    printerArgs(LOG_Level_ERROR, __FILE__, "doDumpThread", __LINE__, "dump table %s: %s", table, why);
}

// Copies every row of one table of the snapshot into the database being
// filled; true when nothing failed. A table without rows needs no table in
// the target.
bool dumpTable(SqlDumpMutexInfo& info, const std::string& table)
{
    std::shared_ptr<SQLiteConnection> snapshot = info.connection.getPtr();
    // One table is copied at a time (see copyMutex).
    std::lock_guard<std::mutex> guard(info.copyMutex);
    std::shared_ptr<SqlDB_Recordset> rows =
        snapshot->_query("outTableStmp", __LINE__, SqlDB_Sql("select * from " + SqlIdentifier::quoted(table)), true);
    SQLiteRecordset* recordset = dynamic_cast<SQLiteRecordset*>(rows.get());
    sqlite3_stmt* from = recordset ? recordset->statement() : nullptr;
    if (from == nullptr) {
        logTableFailure(table, "its columns cannot be read");
        return false;
    }
    // The names come from the prepared query, so they are read whether or
    // not the table has rows.
    std::vector<std::string> columns;
    for (int i = 0; i < sqlite3_column_count(from); ++i) {
        const char* name = sqlite3_column_name(from, i);
        if (name == nullptr) {
            logTableFailure(table, "a column without a name");
            return false;
        }
        columns.push_back(name);
    }
    sqlite3_stmt* insert = nullptr;
    const auto finalize = [&]() { sqlite3_finalize(insert); };
    SQLiteConnectionError error;
    while (rows->getRow(50, &error)) {
        if (insert == nullptr) {
            const std::string text = SqlIdentifier::exportStatement(table, columns);
            if (sqlite3_prepare_v2(info.db, text.c_str(), static_cast<int>(text.size()), &insert, nullptr) !=
                SQLITE_OK) {
                logTableFailure(table, sqlite3_errmsg(info.db));
                finalize();
                return false;
            }
        }
        if (!insertRow(from, insert)) {
            logTableFailure(table, sqlite3_errmsg(info.db));
            finalize();
            return false;
        }
    }
    finalize();
    if (error.code != 0) {
        logTableFailure(table, "reading its rows failed with " + std::to_string(error.code));
        return false;
    }
    return true;
}

void doDumpThread(Thread*, void* param)
{
    std::unique_ptr<SqlDumpTableTask> task(static_cast<SqlDumpTableTask*>(param));
    std::shared_ptr<SqlDumpMutexInfo> info = task->info.getPtr();
    const bool copied = dumpTable(*info, task->table);
    std::lock_guard<std::mutex> guard(info->mutex);
    info->failed = info->failed || !copied;
    ++info->finished;
}

}  // namespace

bool SQLiteConnection::outSql(const std::string& table, std::list<SqlDB_Sql>& out)
{
    std::shared_ptr<SqlDB_Recordset> rows =
        _query("outSql", __LINE__, SqlDB_Sql("select * from " + SqlIdentifier::quoted(table)), true);
    if (!rows) return false;
    std::string header;
    while (std::shared_ptr<SqlDB_Row> row = rows->getRow(50)) {
        if (!static_cast<SqliteRow*>(row.get())->outSql(table, header, out)) return false;
    }
    return true;
}

bool SQLiteConnection::dumpDBBySql(const std::shared_ptr<SQLiteConnection>& source)
{
    if (!source) return false;
    std::shared_ptr<SQLiteConnection> snapshot = std::make_shared<SQLiteConnection>(CharsetEncoding_UTF8);
    if (!snapshot->connect()) return false;
    if (!source->backup(std::static_pointer_cast<SqlDB_Connection>(snapshot))) return false;
    const std::list<std::string> tables = snapshot->queryTableNames();
    if (tables.empty()) return true;

    // Held throughout, so no other batch of this connection lands in the
    // dump's transaction.
    std::lock_guard<std::mutex> guard(internal->mutex);
    std::shared_ptr<SqlDumpMutexInfo> info = std::make_shared<SqlDumpMutexInfo>();
    info->connection = snapshot;
    info->db = internal->db.load();
    if (info->db == nullptr) return false;
    int rc = 0;
    std::string message;
    if (!internal->_execAlway("begin transaction;\r\n", rc, message)) {
        internal->fail(rc, nullptr);
        return false;
    }

    std::list<std::shared_ptr<Thread> > threads;
    for (const std::string& table : tables) {
        SqlDumpTableTask* task = new SqlDumpTableTask{info, table};
        std::shared_ptr<Thread> thread = ThreadEx::creatThreadEx("dumpDBBySqlThread", doDumpThread, task);
        if (!thread || !thread->createThread()) {
            delete task;
            std::lock_guard<std::mutex> infoGuard(info->mutex);
            info->failed = true;
            continue;
        }
        threads.push_back(thread);
    }
    bool failed = false;
    for (;;) {
        {
            std::lock_guard<std::mutex> infoGuard(info->mutex);
            if (info->finished == static_cast<int>(threads.size())) {
                failed = info->failed;
                break;
            }
        }
        Thread::sleep(1);
    }
    threads.clear();

    const auto rollback = [&]() {
        int ignored = 0;
        std::string ignoredMessage;
        internal->_execAlway("rollback transaction;\r\n", ignored, ignoredMessage);
    };
    if (failed) {
        rollback();
        return false;
    }
    if (!internal->_execAlway("commit transaction;\r\n", rc, message)) {
        internal->fail(rc, nullptr);
        printerArgs(LOG_Level_WARN, __FILE__, "dumpDBBySql", __LINE__,
                    "sqlite3_exec committransaction dbname:%s error:%d:%s", internal->name, rc, message);
        rollback();
        return false;
    }
    return true;
}

}  // namespace Base
}  // namespace Public
