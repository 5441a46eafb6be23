#ifndef __QKBASE_SQLDB_CONNECTION_H__
#define __QKBASE_SQLDB_CONNECTION_H__

#include "Base/CharsetEncoding.h"
#include "Base/Defs.h"
#include "Base/SQLiteConnectionError.h"
#include "Base/SqlDB_Recordset.h"
#include "Base/SqlDB_Sql.h"
#include "Base/Value.h"

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace Public {
namespace Base {

// The write-behind statement cache a connection may hold.
class SqlDB_RunCache;

// An SQL connection. Owned by a shared pointer (it hands out references to
// itself). Operations return false or null on failure and put 0, the
// engine's result code, or 1 (a failure of the layer's own) into error.
// func and line name the caller: they key the call-site statistics.
class BASE_API SqlDB_Connection : public std::enable_shared_from_this<SqlDB_Connection> {
public:
    SqlDB_Connection();
    virtual ~SqlDB_Connection();

    virtual bool connect(SQLiteConnectionError* error = nullptr);
    virtual bool disconnect(SQLiteConnectionError* error = nullptr);
    virtual std::string databaseName() = 0;
    virtual CharsetEncoding charset() const = 0;
    // Code of the last failure.
    virtual int dbError() = 0;
    virtual void setRunCache(const std::shared_ptr<SqlDB_RunCache>& cache) = 0;
    virtual std::shared_ptr<SqlDB_RunCache> runCache() = 0;

    virtual bool _exec(const char* func, int line, const SqlDB_Sql& sql, bool runNow = true,
                       SQLiteConnectionError* error = nullptr, uint32_t* affected = nullptr) = 0;
    virtual bool _exec(const char* func, int line, const std::vector<SqlDB_Sql>& sqls, bool runNow = true,
                       SQLiteConnectionError* error = nullptr, uint32_t* affected = nullptr) = 0;
    virtual bool _exec(const char* func, int line, const std::list<SqlDB_Sql>& sqls, bool runNow = true,
                       SQLiteConnectionError* error = nullptr, uint32_t* affected = nullptr) = 0;
    virtual std::shared_ptr<SqlDB_Recordset> _query(const char* func, int line, const SqlDB_Sql& sql,
                                                    bool printError = true,
                                                    SQLiteConnectionError* error = nullptr) = 0;
    // Rows the query yields (wrapped as "select count(*) from (...)", so a
    // text ending in ";" gives 0).
    virtual uint32_t _count(const char* func, int line, const SqlDB_Sql& sql, bool printError = true,
                            SQLiteConnectionError* error = nullptr) = 0;
    // First field of the first row, or defaultValue.
    virtual Value _firstValue(const char* func, int line, const SqlDB_Sql& sql, const Value& defaultValue,
                              bool printError = true, SQLiteConnectionError* error = nullptr) = 0;
    // Runs and empties the list (the statement cache flushes through it).
    virtual bool doExecSqls(std::list<std::shared_ptr<SqlDB_Sql> >& sqls);
    // Text of a string value as it goes between quotes.
    virtual std::string replaceSqlSpecialSymbol(const std::string& text) = 0;

    // Records one call of a call site ("func:line"); a null func records
    // nothing.
    static void SQLConnectionAddSqlOperation(const char* func, int line, uint64_t elapsedMs);

protected:
    // Binds cache to this connection (SqlDB_RunCache::setDB), so its flushes
    // run here; what setRunCache calls. A null cache does nothing; binding
    // raises bad_weak_ptr when the connection is not owned by a shared
    // pointer.
    void _setRunCache(const std::shared_ptr<SqlDB_RunCache>& cache);
};

}  // namespace Base
}  // namespace Public

#endif
