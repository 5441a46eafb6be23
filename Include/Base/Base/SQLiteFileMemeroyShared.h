#ifndef __QKBASE_SQLITEFILEMEMEROYSHARED_H__
#define __QKBASE_SQLITEFILEMEMEROYSHARED_H__

#include "Base/SQLiteConnection.h"

#include <memory>
#include <string>
#include <vector>

namespace Public {
namespace Base {

// A connection that serves every read from an in-memory database and sends
// every write to that memory first and then, in the same order, to each file
// database. connect opens the file database, loads its copy into memory and
// keeps the memory's journal in memory.
//
// Writes that fail in memory reach no file and return false. A file that
// fails a write is logged at ERROR and then differs from the memory until it
// is loaded again; the caller gets the memory's result. Everything else
// (queries, backup, recovery, dumps, functions and collations) reaches only
// the memory database: a backup copies the memory, a recovery does not reach
// the files, and statements using random() or an added function write
// different values, or fail, in the files.
class BASE_API SQLiteFileMemeroyShared : public SQLiteConnection {
public:
    struct SQLiteFileMemeroySharedInternal;

    // memoryName empty: a private in-memory database.
    SQLiteFileMemeroyShared(const std::string& fileName, const std::string& memoryName = std::string(),
                            bool create = true, CharsetEncoding charset = CharsetEncoding_UTF8);
    // Connections the caller opened; the first is loaded into memory.
    SQLiteFileMemeroyShared(const std::vector<std::shared_ptr<SQLiteConnection> >& fileDBs,
                            const std::string& memoryName = std::string());
    // The file database is kept in storage the application supplies.
    SQLiteFileMemeroyShared(const std::shared_ptr<SQLiteConnectionIO>& io, const std::string& name,
                            const std::string& memoryName = std::string(),
                            CharsetEncoding charset = CharsetEncoding_UTF8);
    // memory serves as the memory database until connect, which opens a
    // fresh one.
    SQLiteFileMemeroyShared(const std::shared_ptr<SQLiteConnection>& memory, const std::string& fileName,
                            bool create = true, CharsetEncoding charset = CharsetEncoding_UTF8);
    virtual ~SQLiteFileMemeroyShared();

    // Adds a file database (once, at the end) that receives the writes made
    // from now on; it is not loaded.
    void addDB(const std::shared_ptr<SQLiteConnection>& connection);
    void removeDB(const std::shared_ptr<SQLiteConnection>& connection);
    void setFileDBs(const std::vector<std::shared_ptr<SQLiteConnection> >& connections);
    std::vector<std::shared_ptr<SQLiteConnection> > fileDBs();
    // Empty while not connected.
    std::shared_ptr<SQLiteConnection> memDB();

    // False with code 1 when already connected. A failed connect leaves the
    // mirror not connected and drops the file database it opened.
    virtual bool connect(SQLiteConnectionError* error = nullptr);
    virtual bool disconnect(SQLiteConnectionError* error = nullptr);
    virtual std::string databaseName();
    virtual CharsetEncoding charset() const;
    // The memory's code, else the first file database's that is not 0.
    virtual int dbError();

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

    virtual bool pragmaCheck(PragmaCheckMode mode, SQLiteConnectionError* error = nullptr);
    virtual bool sync(SQLiteConnectionError* error = nullptr);
    virtual bool outSql(const std::string& table, std::list<SqlDB_Sql>& out);
    virtual bool dumpDBBySql(const std::shared_ptr<SQLiteConnection>& source);
    virtual std::list<std::string> queryTableNames();
    virtual std::list<std::string> queryTableFileds(const std::string& table);
    virtual bool backup(const std::string& path, SQLiteConnectionError* error = nullptr);
    virtual bool recovery(const std::string& path, SQLiteConnectionError* error = nullptr);
    virtual bool backup(const std::shared_ptr<SqlDB_Connection>& destination, SQLiteConnectionError* error = nullptr);
    virtual bool recovery(const std::shared_ptr<SqlDB_Connection>& source, SQLiteConnectionError* error = nullptr);
    virtual bool createFunction(const std::string& name, const std::shared_ptr<SQLiteFunction>& function,
                                SQLiteConnectionError* error = nullptr);
    virtual bool createCollation(const std::string& name, const std::shared_ptr<SQLiteCollation>& collation,
                                 SQLiteConnectionError* error = nullptr);

private:
    SQLiteFileMemeroySharedInternal* mirror;
};

}  // namespace Base
}  // namespace Public

#endif
