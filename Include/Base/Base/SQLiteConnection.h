#ifndef __QKBASE_SQLITECONNECTION_H__
#define __QKBASE_SQLITECONNECTION_H__

#include "Base/CharsetEncoding.h"
#include "Base/Defs.h"
#include "Base/ErrorInfo.h"
#include "Base/SQLiteCollation.h"
#include "Base/SQLiteConnectionIO.h"
#include "Base/SQLiteFunction.h"
#include "Base/SqlDB_Connection.h"

#include <list>
#include <memory>
#include <string>

namespace Public {
namespace Base {

// A connection to one SQLite database: a file path, ":memory:" (also for an
// empty name) or a URI. Statement text goes to SQLite, and text columns come
// back, in the connection's charset.
//
// Writes: plain statements of one _exec share one transaction; a failed batch
// is rolled back and its statements run again one by one, so each lands at
// most once. Pragmas, statements with blob values and statements whose text
// ends inside a quote or comment run alone. A statement that finds the
// database busy or locked is run again every 10 ms for up to 30 s. Text that
// statement text cannot carry whole (a NUL byte; on a GBK connection text
// that is not UTF-8 or has no GBK form), in a value or in the statement
// itself, is refused with code 1 before anything runs.
//
// With a statement cache (SqlDB_RunCache) attached, _exec queues its
// statements there and returns true, or, with runNow, flushes the cache and
// returns the flush's result; disconnect and the destructor flush it first.
class BASE_API SQLiteConnection : public SqlDB_Connection {
public:
    enum JournalMode {
        JournalMode_DELETE = 0,
        JournalMode_TRUNCATE = 1,
        JournalMode_PERSIST = 2,
        JournalMode_MEMORY = 3,
        JournalMode_OFF = 4,
    };
    enum SynchronousMode {
        SynchronousMode_FULL = 0,
        SynchronousMode_NORMAL = 1,
        SynchronousMode_OFF = 2,
    };
    enum PragmaCheckMode {
        PragmaCheckMode_Integrity = 0,
        PragmaCheckMode_Quick = 1,
    };
    struct SQLiteConnectionInternal;

    // An in-memory database.
    explicit SQLiteConnection(CharsetEncoding charset = CharsetEncoding_UTF8);
    // create: make a missing database file (0644 under the umask). runCache
    // is bound by connect.
    SQLiteConnection(const std::string& name, bool create, CharsetEncoding charset,
                     const std::shared_ptr<SqlDB_RunCache>& runCache = std::shared_ptr<SqlDB_RunCache>());
    // A database kept in storage the application supplies: SQLite reaches its
    // files (name, and its journal) only through io. Created when missing.
    SQLiteConnection(const std::shared_ptr<SQLiteConnectionIO>& io, const std::string& name,
                     CharsetEncoding charset,
                     const std::shared_ptr<SqlDB_RunCache>& runCache = std::shared_ptr<SqlDB_RunCache>());
    virtual ~SQLiteConnection();

    // Opens the database and reads its schema: a file that is not a readable
    // database is refused with SQLite's code (the WARN line has its text).
    virtual bool connect(SQLiteConnectionError* error = nullptr);
    virtual bool disconnect(SQLiteConnectionError* error = nullptr);
    virtual std::string databaseName();
    virtual CharsetEncoding charset() const;
    virtual int dbError();
    // Attaches and binds cache when none is attached (raises bad_weak_ptr
    // when this connection is not owned by a shared pointer); an empty one
    // detaches: the old cache's statements run here first (one that cannot
    // is logged) and the old cache is unbound. Another cache while one is
    // attached changes nothing.
    virtual void setRunCache(const std::shared_ptr<SqlDB_RunCache>& cache);
    virtual std::shared_ptr<SqlDB_RunCache> runCache();

    virtual bool _exec(const char* func, int line, const SqlDB_Sql& sql, bool runNow = true,
                       SQLiteConnectionError* error = nullptr, uint32_t* affected = nullptr);
    virtual bool _exec(const char* func, int line, const std::vector<SqlDB_Sql>& sqls, bool runNow = true,
                       SQLiteConnectionError* error = nullptr, uint32_t* affected = nullptr);
    virtual bool _exec(const char* func, int line, const std::list<SqlDB_Sql>& sqls, bool runNow = true,
                       SQLiteConnectionError* error = nullptr, uint32_t* affected = nullptr);
    virtual std::shared_ptr<SqlDB_Recordset> _query(const char* func, int line, const SqlDB_Sql& sql,
                                                    bool printError = true, SQLiteConnectionError* error = nullptr);
    virtual uint32_t _count(const char* func, int line, const SqlDB_Sql& sql, bool printError = true,
                            SQLiteConnectionError* error = nullptr);
    virtual Value _firstValue(const char* func, int line, const SqlDB_Sql& sql, const Value& defaultValue,
                              bool printError = true, SQLiteConnectionError* error = nullptr);
    virtual bool doExecSqls(std::list<std::shared_ptr<SqlDB_Sql> >& sqls);
    // Every ' doubled.
    virtual std::string replaceSqlSpecialSymbol(const std::string& text);

    // True when the first line of the check's answer is "ok".
    virtual bool pragmaCheck(PragmaCheckMode mode, SQLiteConnectionError* error = nullptr);
    // Flushes a held statement cache; false without one.
    virtual bool sync(SQLiteConnectionError* error = nullptr);
    // Appends one replayable REPLACE statement per row of table (every name
    // in double quotes).
    virtual bool outSql(const std::string& table, std::list<SqlDB_Sql>& out);
    // Copies every row of every table of source into this database (the
    // tables must exist here), in one transaction; false and nothing kept
    // when a table or the commit fails.
    virtual bool dumpDBBySql(const std::shared_ptr<SQLiteConnection>& source);
    virtual std::list<std::string> queryTableNames();
    // Column names of a table named in sqlite_master; empty for an empty or
    // unknown table.
    virtual std::list<std::string> queryTableFileds(const std::string& table);
    // Online backup of every page into the file at path (created if missing).
    virtual bool backup(const std::string& path, SQLiteConnectionError* error = nullptr);
    // Replaces this database's contents by the existing file at path.
    virtual bool recovery(const std::string& path, SQLiteConnectionError* error = nullptr);
    virtual bool backup(const std::shared_ptr<SqlDB_Connection>& destination, SQLiteConnectionError* error = nullptr);
    virtual bool recovery(const std::shared_ptr<SqlDB_Connection>& source, SQLiteConnectionError* error = nullptr);
    // Adds an SQL function, or a collation, to the open database under name.
    // A name is taken once per open database (false with code 1 the second
    // time); disconnect forgets them all, so after a reconnect they are
    // registered again.
    virtual bool createFunction(const std::string& name, const std::shared_ptr<SQLiteFunction>& function,
                                SQLiteConnectionError* error = nullptr);
    virtual bool createCollation(const std::string& name, const std::shared_ptr<SQLiteCollation>& collation,
                                 SQLiteConnectionError* error = nullptr);

    bool setJournalMode(JournalMode mode, SQLiteConnectionError* error = nullptr);
    bool setSynchronousMode(SynchronousMode mode, SQLiteConnectionError* error = nullptr);
    int maxAttachDBNum();

    // Quick check of a copy of db and presence of the named tables (letter
    // case ignored): 0, or -1.
    static ErrorInfo checkDBPragmaCheck(const std::shared_ptr<SQLiteConnection>& db,
                                        const std::list<std::string>& tables);
    // Names between "create table" and "(" in a schema text (temporary tables
    // are missed, "if not exists" stays in the name).
    static ErrorInfo getAllTablesFromSql(const std::string& sqlText, std::list<std::string>& tables);

private:
    SQLiteConnection(const SQLiteConnection&) = delete;
    SQLiteConnection& operator=(const SQLiteConnection&) = delete;

    SQLiteConnectionInternal* internal;
};

}  // namespace Base
}  // namespace Public

#endif
