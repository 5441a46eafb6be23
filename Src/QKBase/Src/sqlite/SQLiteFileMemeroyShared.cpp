/*
 * Keeps a SQLite database in memory and repeats its writes on a list of file databases. connect
 * opens the file it was set up with, if there is one, loads memory from the first file in the list
 * and only then counts as connected. Writes go through one template method that runs them on
 * memory first and then on the files, under writeMutex so that the order is the same everywhere.
 * Queries and the other database calls are passed to the memory connection alone. Where both
 * mutexes are needed, writeMutex is taken before listMutex, and that order must be kept.
 */
#include "Base/SQLiteFileMemeroyShared.h"

#include "Base/PrintLog.h"
#include "Base/SafeSharedPtr.h"

#include <algorithm>
#include <mutex>

namespace Public {
namespace Base {

struct SQLiteFileMemeroyShared::SQLiteFileMemeroySharedInternal {
    // Held around connect, disconnect and every write with its fan-out, so
    // each file sees the writes in the memory's order.
    std::mutex writeMutex;
    bool connected = false;  // guarded by writeMutex

    // Separate from writeMutex, so the list can be read or changed while a slow write is running.
    std::mutex listMutex;
    std::vector<std::shared_ptr<SQLiteConnection> > fileDBs;  // guarded by listMutex

    // Methods take their own pointer from here once and use it to the end, so disconnect can drop
    // this one while a call is still working on the connection.
    SafeSharedPtr<SQLiteConnection> memory;
    std::string memoryName;
    std::string fileName;
    std::shared_ptr<SQLiteConnectionIO> io;
    std::string ioName;
    bool create = true;
    CharsetEncoding charset = CharsetEncoding_UTF8;

    // Returns a copy, so listMutex is not held while the files are used. A connection removed
    // meanwhile stays alive until the copy is gone.
    std::vector<std::shared_ptr<SQLiteConnection> > files()
    {
        std::lock_guard<std::mutex> guard(listMutex);
        return fileDBs;
    }

    // The file database connect opens itself, or null.
    std::shared_ptr<SQLiteConnection> makeFileDB() const
    {
        // io comes before fileName. With neither, the files have to come from the constructor,
        // addDB or setFileDBs.
        if (io) return std::make_shared<SQLiteConnection>(io, ioName, charset);
        if (!fileName.empty()) return std::make_shared<SQLiteConnection>(fileName, create, charset);
        return nullptr;
    }

    // Taking the list type as a parameter lets vector and list callers share one path, each
    // reaching the matching _exec overload. error and affected describe the memory database only.
    // A file that fails is logged and the loop goes on, so true does not mean that the files were
    // written.
    template <typename List>
    bool write(const char* func, int line, const List& sqls, bool runNow, SQLiteConnectionError* error,
               uint32_t* affected)
    {
        std::lock_guard<std::mutex> guard(writeMutex);
        std::shared_ptr<SQLiteConnection> mem = memory.getPtr();
        if (!mem) {
            if (error) error->code = 1;
            return false;
        }
        // Memory decides: a write it reports as failed is passed on to no file.
        if (!mem->_exec(func, line, sqls, runNow, error, affected)) return false;
        for (const std::shared_ptr<SQLiteConnection>& file : files()) {
            // setFileDBs stores its list as given, so there may be null entries. The memory
            // connection itself may also be listed, and must not run the write twice.
            if (!file || file == mem) continue;
            // The caller gets the memory's outcome, not a file's.
            SQLiteConnectionError fileError;
            // runNow is false for files: one with a run cache only queues the statements, one
            // without runs them here, while writeMutex is held.
            if (file->_exec(func, line, sqls, false, &fileError, nullptr)) continue;
            printerArgs(LOG_Level_ERROR, __FILE__, "_exec", __LINE__,
                        "mirror file %s missed a write of %s:%d, error:%d; it differs from memory until reloaded",
                        file->databaseName(), std::string(func ? func : ""), line, fileError.code);
        }
        return true;
    }
};

SQLiteFileMemeroyShared::SQLiteFileMemeroyShared(const std::string& fileName, const std::string& memoryName,
                                                 bool create, CharsetEncoding cs)
    : SQLiteConnection(std::string(), true, cs), mirror(new SQLiteFileMemeroySharedInternal())
{
    mirror->fileName = fileName;
    mirror->memoryName = memoryName;
    mirror->create = create;
    mirror->charset = cs;
}

// connect opens only the connection it makes itself, so those given here must already be open.
SQLiteFileMemeroyShared::SQLiteFileMemeroyShared(const std::vector<std::shared_ptr<SQLiteConnection> >& fileDBs,
                                                 const std::string& memoryName)
    : SQLiteConnection(std::string(), true, CharsetEncoding_UTF8), mirror(new SQLiteFileMemeroySharedInternal())
{
    mirror->fileDBs = fileDBs;
    mirror->memoryName = memoryName;
}

SQLiteFileMemeroyShared::SQLiteFileMemeroyShared(const std::shared_ptr<SQLiteConnectionIO>& io,
                                                 const std::string& name, const std::string& memoryName,
                                                 CharsetEncoding cs)
    : SQLiteConnection(std::string(), true, cs), mirror(new SQLiteFileMemeroySharedInternal())
{
    mirror->io = io;
    mirror->ioName = name;
    mirror->memoryName = memoryName;
    mirror->charset = cs;
}

SQLiteFileMemeroyShared::SQLiteFileMemeroyShared(const std::shared_ptr<SQLiteConnection>& memory,
                                                 const std::string& fileName, bool create, CharsetEncoding cs)
    : SQLiteConnection(std::string(), true, cs), mirror(new SQLiteFileMemeroySharedInternal())
{
    mirror->memory = memory;
    mirror->fileName = fileName;
    mirror->create = create;
    mirror->charset = cs;
}

// disconnect uses mirror, so it has to come before the delete.
SQLiteFileMemeroyShared::~SQLiteFileMemeroyShared()
{
    disconnect(nullptr);
    delete mirror;
}

// Removing the connection first keeps it in the list once, now at the end: adding a to a, b gives
// b, a. That can change which file is first, and connect loads memory from the first. Nothing is
// copied into the added file; it takes part from the next write that reads the list.
void SQLiteFileMemeroyShared::addDB(const std::shared_ptr<SQLiteConnection>& connection)
{
    std::lock_guard<std::mutex> guard(mirror->listMutex);
    auto& list = mirror->fileDBs;
    list.erase(std::remove(list.begin(), list.end(), connection), list.end());
    list.push_back(connection);
}

// A write already under way works on its own copy of the list and may still reach this connection
// after the return.
void SQLiteFileMemeroyShared::removeDB(const std::shared_ptr<SQLiteConnection>& connection)
{
    std::lock_guard<std::mutex> guard(mirror->listMutex);
    auto& list = mirror->fileDBs;
    list.erase(std::remove(list.begin(), list.end(), connection), list.end());
}

void SQLiteFileMemeroyShared::setFileDBs(const std::vector<std::shared_ptr<SQLiteConnection> >& connections)
{
    std::lock_guard<std::mutex> guard(mirror->listMutex);
    mirror->fileDBs = connections;
}

std::vector<std::shared_ptr<SQLiteConnection> > SQLiteFileMemeroyShared::fileDBs()
{
    return mirror->files();
}

std::shared_ptr<SQLiteConnection> SQLiteFileMemeroyShared::memDB()
{
    return mirror->memory.getPtr();
}

// Builds the mirror under writeMutex, so no write runs while memory is being loaded. A second call
// without disconnect is refused with code 1. If a step fails, the file opened here leaves the list
// again, while connections added by the caller stay in it.
bool SQLiteFileMemeroyShared::connect(SQLiteConnectionError* error)
{
    std::lock_guard<std::mutex> guard(mirror->writeMutex);
    // A second file connection would receive every write twice.
    if (mirror->connected) {
        if (error) error->code = 1;
        return false;
    }
    std::shared_ptr<SQLiteConnection> made = mirror->makeFileDB();
    if (made) {
        // Nothing has been added to the list yet, so there is nothing to undo.
        if (!made->connect(error)) return false;
        // This lock ends with the block. files() and removeDB below lock the same mutex, which a
        // thread must not lock twice.
        std::lock_guard<std::mutex> listGuard(mirror->listMutex);
        mirror->fileDBs.push_back(made);
    }
    // Undone on failure, so a mirror that failed to connect writes nowhere.
    const auto fail = [&](int code) {
        // Code 0 means that the failed call was given error itself, so what it stored there is
        // left alone.
        if (code != 0 && error) error->code = code;
        mirror->memory = std::shared_ptr<SQLiteConnection>();
        if (made) removeDB(made);
        return false;
    };
    // The file made above was appended. If addDB had already put x in the list, it is now x, made,
    // and memory is loaded from x.
    const std::vector<std::shared_ptr<SQLiteConnection> > files = mirror->files();
    if (files.empty() || !files.front()) return fail(1);

    auto memory = std::make_shared<SQLiteConnection>(mirror->memoryName, true, mirror->charset);
    mirror->memory = memory;
    if (!memory->connect(error)) return fail(0);
    if (!files.front()->backup(std::static_pointer_cast<SqlDB_Connection>(memory), error)) return fail(0);
    if (!memory->setJournalMode(JournalMode_MEMORY, error)) return fail(0);
    // Set last, so an earlier return leaves it false and connect can be tried again.
    mirror->connected = true;
    return true;
}

// Waits for a running write and then drops the references; it does not close connections that
// others still hold. The list is emptied of the caller's files too, so a mirror built from
// connections needs them set again before the next connect, which otherwise fails for lack of a
// file.
bool SQLiteFileMemeroyShared::disconnect(SQLiteConnectionError*)
{
    std::lock_guard<std::mutex> guard(mirror->writeMutex);
    {
        std::lock_guard<std::mutex> listGuard(mirror->listMutex);
        mirror->fileDBs.clear();
    }
    mirror->memory = std::shared_ptr<SQLiteConnection>();
    mirror->connected = false;
    return true;
}

std::string SQLiteFileMemeroyShared::databaseName()
{
    std::shared_ptr<SQLiteConnection> mem = mirror->memory.getPtr();
    return mem ? mem->databaseName() : std::string();
}

CharsetEncoding SQLiteFileMemeroyShared::charset() const
{
    std::shared_ptr<SQLiteConnection> mem = mirror->memory.getPtr();
    return mem ? mem->charset() : CharsetEncoding_UTF8;
}

// Memory's error comes first, then that of the first file in list order that has one. With memory
// at 0 and files at 0 and 11 the result is 11.
int SQLiteFileMemeroyShared::dbError()
{
    std::shared_ptr<SQLiteConnection> mem = mirror->memory.getPtr();
    if (mem && mem->dbError() != 0) return mem->dbError();
    for (const std::shared_ptr<SQLiteConnection>& file : mirror->files()) {
        if (file && file->dbError() != 0) return file->dbError();
    }
    return 0;
}

bool SQLiteFileMemeroyShared::_exec(const char* func, int line, const SqlDB_Sql& sql, bool runNow,
                                    SQLiteConnectionError* error, uint32_t* affected)
{
    return _exec(func, line, std::vector<SqlDB_Sql>{sql}, runNow, error, affected);
}

bool SQLiteFileMemeroyShared::_exec(const char* func, int line, const std::vector<SqlDB_Sql>& sqls, bool runNow,
                                    SQLiteConnectionError* error, uint32_t* affected)
{
    return mirror->write(func, line, sqls, runNow, error, affected);
}

bool SQLiteFileMemeroyShared::_exec(const char* func, int line, const std::list<SqlDB_Sql>& sqls, bool runNow,
                                    SQLiteConnectionError* error, uint32_t* affected)
{
    return mirror->write(func, line, sqls, runNow, error, affected);
}

// Does not take writeMutex, so a query does not wait for the files to be written and may see a
// change that they do not have yet.
std::shared_ptr<SqlDB_Recordset> SQLiteFileMemeroyShared::_query(const char* func, int line, const SqlDB_Sql& sql,
                                                                 bool printError, SQLiteConnectionError* error)
{
    std::shared_ptr<SQLiteConnection> mem = mirror->memory.getPtr();
    return mem ? mem->_query(func, line, sql, printError, error) : nullptr;
}

// Gives 0 without a memory database, the same as for an empty result.
uint32_t SQLiteFileMemeroyShared::_count(const char* func, int line, const SqlDB_Sql& sql, bool printError,
                                         SQLiteConnectionError* error)
{
    std::shared_ptr<SQLiteConnection> mem = mirror->memory.getPtr();
    return mem ? mem->_count(func, line, sql, printError, error) : 0;
}

Value SQLiteFileMemeroyShared::_firstValue(const char* func, int line, const SqlDB_Sql& sql,
                                           const Value& defaultValue, bool printError, SQLiteConnectionError* error)
{
    std::shared_ptr<SQLiteConnection> mem = mirror->memory.getPtr();
    return mem ? mem->_firstValue(func, line, sql, defaultValue, printError, error) : defaultValue;
}

// Checks the memory copy; a damaged file in the list does not show here.
bool SQLiteFileMemeroyShared::pragmaCheck(PragmaCheckMode mode, SQLiteConnectionError* error)
{
    std::shared_ptr<SQLiteConnection> mem = mirror->memory.getPtr();
    if (mem) return mem->pragmaCheck(mode, error);
    if (error) error->code = 1;
    return false;
}

bool SQLiteFileMemeroyShared::sync(SQLiteConnectionError* error)
{
    std::shared_ptr<SQLiteConnection> mem = mirror->memory.getPtr();
    return mem && mem->sync(error);
}

bool SQLiteFileMemeroyShared::outSql(const std::string& table, std::list<SqlDB_Sql>& out)
{
    std::shared_ptr<SQLiteConnection> mem = mirror->memory.getPtr();
    return mem && mem->outSql(table, out);
}

bool SQLiteFileMemeroyShared::dumpDBBySql(const std::shared_ptr<SQLiteConnection>& source)
{
    std::shared_ptr<SQLiteConnection> mem = mirror->memory.getPtr();
    return mem && mem->dumpDBBySql(source);
}

std::list<std::string> SQLiteFileMemeroyShared::queryTableNames()
{
    std::shared_ptr<SQLiteConnection> mem = mirror->memory.getPtr();
    return mem ? mem->queryTableNames() : std::list<std::string>();
}

std::list<std::string> SQLiteFileMemeroyShared::queryTableFileds(const std::string& table)
{
    std::shared_ptr<SQLiteConnection> mem = mirror->memory.getPtr();
    return mem ? mem->queryTableFileds(table) : std::list<std::string>();
}

bool SQLiteFileMemeroyShared::backup(const std::string& path, SQLiteConnectionError* error)
{
    std::shared_ptr<SQLiteConnection> mem = mirror->memory.getPtr();
    return mem && mem->backup(path, error);
}

// Passed to memory directly and not through write, so the files in the list get nothing from this
// call.
bool SQLiteFileMemeroyShared::recovery(const std::string& path, SQLiteConnectionError* error)
{
    std::shared_ptr<SQLiteConnection> mem = mirror->memory.getPtr();
    return mem && mem->recovery(path, error);
}

bool SQLiteFileMemeroyShared::backup(const std::shared_ptr<SqlDB_Connection>& destination,
                                     SQLiteConnectionError* error)
{
    std::shared_ptr<SQLiteConnection> mem = mirror->memory.getPtr();
    return mem && mem->backup(destination, error);
}

bool SQLiteFileMemeroyShared::recovery(const std::shared_ptr<SqlDB_Connection>& source, SQLiteConnectionError* error)
{
    std::shared_ptr<SQLiteConnection> mem = mirror->memory.getPtr();
    return mem && mem->recovery(source, error);
}

// SQLite keeps functions per connection, and this registers on memory alone. A write that uses the
// function is run again on each file, so the caller has to register it there as well. connect
// makes a new memory connection, which needs it registered again.
bool SQLiteFileMemeroyShared::createFunction(const std::string& name, const std::shared_ptr<SQLiteFunction>& function,
                                             SQLiteConnectionError* error)
{
    std::shared_ptr<SQLiteConnection> mem = mirror->memory.getPtr();
    return mem && mem->createFunction(name, function, error);
}

// As with functions, files need the collation registered separately if a repeated write depends on
// it.
bool SQLiteFileMemeroyShared::createCollation(const std::string& name,
                                              const std::shared_ptr<SQLiteCollation>& collation,
                                              SQLiteConnectionError* error)
{
    std::shared_ptr<SQLiteConnection> mem = mirror->memory.getPtr();
    return mem && mem->createCollation(name, collation, error);
}

}  // namespace Base
}  // namespace Public
