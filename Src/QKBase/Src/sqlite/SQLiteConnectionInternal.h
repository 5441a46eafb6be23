#ifndef __QKBASE_SQLITECONNECTIONINTERNAL_H__
#define __QKBASE_SQLITECONNECTIONINTERNAL_H__

// Private record of SQLiteConnection and the statement runner under it.

#include "Base/SQLiteConnection.h"
#include "Base/SQLiteConnectionIO.h"
#include "Base/SQLiteExtIO.h"
#include "Base/SafeSharedPtr.h"
#include "Base/SharedBuffer.h"

#include <sqlite3.h>

#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Public {
namespace Base {

class SqliteConnectionFunction;
class SqliteConnectionCollation;

// How long a statement that finds the database busy or locked is tried again,
// and how long it waits between tries.
constexpr uint64_t kBusyBudgetMs = 30000;
constexpr int kBusyPauseMs = 10;

struct SQLiteConnection::SQLiteConnectionInternal {
    // First member: the callbacks find the record at the table's address.
    sqlite3_extio_methods ioMethods = bridgeTable();
    // Storage of an I/O-backed connection; empty for a file or memory one.
    SafeSharedPtr<SQLiteConnectionIO> io;
    CharsetEncoding charset = CharsetEncoding_UTF8;
    std::atomic<sqlite3*> db{nullptr};
    // Serialises connect, every batch of writes, recovery and dumps.
    std::mutex mutex;
    std::atomic<int> dbError{0};
    std::string name;
    bool create = true;
    SafeSharedPtr<SqlDB_RunCache> runCache;
    // Changes of rolled-back batches, left out of what _exec reports as
    // affected. Guarded by mutex.
    int64_t undoneChanges = 0;
    // The text of the batch being run, kept between batches so its buffer is
    // allocated once rather than per batch. Guarded by mutex.
    std::string batchText;
    // Names given to createFunction and createCollation, kept across
    // reconnects. Guarded by mutex.
    std::map<std::string, std::shared_ptr<SqliteConnectionFunction> > functions;
    std::map<std::string, std::shared_ptr<SqliteConnectionCollation> > collations;

    // Statement text in the connection's charset: text itself, or the
    // conversion kept in scratch.
    const std::string& engineText(const std::string& text, std::string& scratch) const;
    void fail(int code, SQLiteConnectionError* error);

    // Runs every statement of text in order; a statement that meets BUSY or
    // LOCKED is tried again every 10 ms within the budget (never one that
    // already ran). rc gets the result, message SQLite's message on failure.
    bool _execAlway(const std::string& text, int& rc, std::string& message);

    // Runs a statement list: plain statements in batches sharing a
    // transaction, pragmas and blob statements alone. error gets the first
    // failing code. Called with mutex held.
    bool _execSqls(SqlDB_Connection* connection, const std::vector<SqlDB_Sql>& sqls, SQLiteConnectionError* error);
    // Where a statement's expansion lies in batchText (without the ";" and
    // CR LF that end it there).
    struct StatementSpan {
        const SqlDB_Sql* statement;
        size_t start;
        size_t size;
    };
    // One batch, the statements' text in batchText (their templates go to
    // the log). A failed batch leaves nothing behind.
    bool _execNoBlob(const std::vector<StatementSpan>& spans, SQLiteConnectionError* error);
    bool _execBlob(const std::string& text, const std::string& templ, const std::list<SharedBuffer>& blobs,
                   SQLiteConnectionError* error);
    // Takes the mutex and runs the list; affected gets the rows changed.
    bool runAtOnce(SqlDB_Connection* connection, const std::vector<SqlDB_Sql>& sqls, SQLiteConnectionError* error,
                   uint32_t* affected);
    // Forced flush of a held statement cache bound to connection, before it
    // closes; with unbind the cache is left unbound.
    void flushRunCache(SqlDB_Connection& connection, bool unbind);
    // Refuses (code 1, an ERROR line) a statement list holding a value that
    // statement text cannot carry.
    bool valuesFit(const std::vector<SqlDB_Sql>& sqls, SQLiteConnectionError* error);

    // The callbacks of an I/O-backed connection: 0, or 1 when the I/O object
    // fails (read also answers SQLITE_IOERR_SHORT_READ past the end).
    static sqlite3_extio_methods bridgeTable();
    static SQLiteConnectionInternal* ownerOf(sqlite3_extio_methods* table);
    static int doExtDelete(sqlite3_extio_methods* table, const char* path, int syncDir);
    static int doExtAccess(sqlite3_extio_methods* table, const char* path, int flags, int* result);
    static int doExtOpen(sqlite3_extio_methods* table, sqlite3_file* file, const char* path, int flags);
    static int doExtClose(sqlite3_file* file);
    static int doExtSync(sqlite3_file* file, int flags);
    static int doExtFileSize(sqlite3_file* file, int64_t* size);
    static int doExtTruncate(sqlite3_file* file, int64_t size);
    static int doExtRead(sqlite3_file* file, void* buffer, int amount, int64_t offset);
    static int doExtWrite(sqlite3_file* file, const void* buffer, int amount, int64_t offset);
};

// Closes a handle, letting go of an I/O-backed one's callback table first.
BASE_HIDDEN void closeHandle(sqlite3* db);
// True when the handle's main database file holds no byte.
BASE_HIDDEN bool mainFileEmpty(sqlite3* db);

// Steps a bound statement to its end; BUSY or LOCKED before it took effect
// resets it (bindings stay) and tries again every 10 ms within the budget.
BASE_HIDDEN int stepWithRetry(sqlite3_stmt* stmt);

// A template for an ERROR line: at most about 512 bytes, values never shown.
BASE_HIDDEN std::string templateForLog(const std::string& text);

}  // namespace Base
}  // namespace Public

#endif
