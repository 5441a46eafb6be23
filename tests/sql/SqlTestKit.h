#pragma once
// Helpers of the SQL layer tests: a connected connection, the SQLite handle
// under it, a trace of the statements SQLite runs on that handle, and a
// clock the tests move by hand.

#include "Base/SQLiteConnection.h"
#include "Base/SQLiteRecordset.h"
#include "sqlite/SqlSeam.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace SqlTestKit {

using Public::Base::CharsetEncoding;
using Public::Base::SQLiteConnection;
using Public::Base::SqlDB_Sql;

// The milliseconds the SQL layer reads while an InjectedClock exists.
inline std::atomic<uint64_t>& injectedNow()
{
    static std::atomic<uint64_t> now{5000000};
    return now;
}

struct InjectedClock {
    InjectedClock() { Public::Base::SqlSeam::setClock([] { return injectedNow().load(); }); }
    ~InjectedClock() { Public::Base::SqlSeam::setClock(nullptr); }
    InjectedClock(const InjectedClock&) = delete;
    InjectedClock& operator=(const InjectedClock&) = delete;
};

inline std::shared_ptr<SQLiteConnection> connected(const std::string& name = std::string(),
                                                   CharsetEncoding charset = Public::Base::CharsetEncoding_UTF8)
{
    auto connection = std::make_shared<SQLiteConnection>(name, true, charset);
    EXPECT_TRUE(connection->connect()) << name;
    return connection;
}

// The SQLite handle of a connected connection (read off a query statement).
inline sqlite3* handleOf(SQLiteConnection& connection)
{
    auto rows = connection._query("handleOf", __LINE__, SqlDB_Sql("select 1"), true);
    auto* recordset = dynamic_cast<SQLiteRecordset*>(rows.get());
    return recordset && recordset->statement() ? sqlite3_db_handle(recordset->statement()) : nullptr;
}

inline std::vector<std::string> rowsOf(SQLiteConnection& connection, const std::string& query)
{
    std::vector<std::string> rows;
    auto result = connection._query("rowsOf", __LINE__, SqlDB_Sql(query), true);
    if (!result) return rows;
    while (auto row = result->getRow(50)) {
        std::string line;
        for (int i = 0; i < row->getColumnCount(); ++i) line += (i ? "|" : "") + row->nextFiled().toString();
        rows.push_back(line);
    }
    return rows;
}

// The statements SQLite starts on one handle, in order, while it lives.
class StatementTrace {
public:
    explicit StatementTrace(SQLiteConnection& connection) : db(handleOf(connection))
    {
        sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &StatementTrace::onTrace, this);
    }
    ~StatementTrace() { sqlite3_trace_v2(db, 0, nullptr, nullptr); }
    StatementTrace(const StatementTrace&) = delete;
    StatementTrace& operator=(const StatementTrace&) = delete;

    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> guard(mutex);
        std::vector<std::string> out;
        out.swap(statements);
        return out;
    }

private:
    static int onTrace(unsigned, void* context, void* stmt, void*)
    {
        auto* self = static_cast<StatementTrace*>(context);
        const char* text = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
        std::lock_guard<std::mutex> guard(self->mutex);
        self->statements.push_back(text ? text : "");
        return 0;
    }

    sqlite3* db;
    std::mutex mutex;
    std::vector<std::string> statements;
};

}  // namespace SqlTestKit
