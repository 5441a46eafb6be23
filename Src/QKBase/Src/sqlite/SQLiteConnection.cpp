#include "Base/SQLiteConnection.h"

#include "Base/File.h"
#include "Base/PrintLog.h"
#include "Base/SqlDB_Recordset.h"
#include "Base/SqlDB_RunCache.h"
#include "Base/StringEx.h"
#include "Base/Time.h"
#include "SQLiteConnectionInternal.h"
#include "SqlIdentifier.h"

#include <fcntl.h>
#include <unistd.h>

namespace Public {
namespace Base {

namespace {

bool isMemoryName(const std::string& name)
{
    return StringEx::indexOfByCase(name, std::string(":memory:")) >= 0 ||
           StringEx::indexOfByCase(name, std::string("mode=memory")) >= 0;
}

// An empty file readable by all and writable by its owner only.
void createEmptyFile(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
}

}  // namespace

const std::string& SQLiteConnection::SQLiteConnectionInternal::engineText(const std::string& text,
                                                                          std::string& scratch) const
{
    if (charset != CharsetEncoding_GBK) return text;
    scratch = StringEx::string2ansi(text);
    return scratch;
}

void SQLiteConnection::SQLiteConnectionInternal::fail(int code, SQLiteConnectionError* error)
{
    dbError = code;
    if (error) error->code = code;
}

SQLiteConnection::SQLiteConnection(CharsetEncoding cs) : internal(new SQLiteConnectionInternal())
{
    internal->charset = cs;
}

SQLiteConnection::SQLiteConnection(const std::string& name, bool create, CharsetEncoding cs,
                                   const std::shared_ptr<SqlDB_RunCache>& cache)
    : internal(new SQLiteConnectionInternal())
{
    internal->name = name;
    internal->create = create;
    internal->charset = cs;
    internal->runCache = cache;
}

SQLiteConnection::SQLiteConnection(const std::shared_ptr<SQLiteConnectionIO>& io, const std::string& name,
                                   CharsetEncoding cs, const std::shared_ptr<SqlDB_RunCache>& cache)
    : internal(new SQLiteConnectionInternal())
{
    internal->io = io;
    internal->name = name;
    internal->create = true;
    internal->charset = cs;
    internal->runCache = cache;
}

void SQLiteConnection::SQLiteConnectionInternal::flushRunCache(SqlDB_Connection& connection, bool unbind)
{
    std::shared_ptr<SqlDB_RunCache> cache = runCache.getPtr();
    // Closed and staying: nothing to run. Closed and going: what waits is
    // dropped and logged now rather than left to a cache nobody flushes.
    if (cache && (db.load() != nullptr || unbind)) cache->flushForClosing(connection, unbind);
}

SQLiteConnection::~SQLiteConnection()
{
    // Writes that _exec accepted reach the database before it closes.
    internal->flushRunCache(*this, true);
    disconnect(nullptr);
    delete internal;
}

bool SQLiteConnection::connect(SQLiteConnectionError* error)
{
    bool fresh = true;
    {
        std::lock_guard<std::mutex> guard(internal->mutex);
        if (internal->name.empty()) internal->name = ":memory:";
        const std::string& name = internal->name;
        const bool ioBacked = internal->io.getPtr() != nullptr;
        if (!isMemoryName(name) && !ioBacked) {
            const bool exists = File::access(name, File::AccessMode_Exist);
            if (!exists && !internal->create) {
                internal->fail(1, error);
                return false;
            }
            if (!exists) createEmptyFile(name);
            fresh = !exists || File::getLength(name) == 0;
        }
        if (internal->db.load() != nullptr) {
            internal->fail(1, error);
            return false;
        }
        // Accepted only before SQLite's first use; the handle is opened with
        // its own mutex in any case.
        sqlite3_config(SQLITE_CONFIG_MULTITHREAD);
        sqlite3* db = nullptr;
        const int rc = ioBacked ? sqlite3_open_io(&internal->ioMethods, StringEx::string2utf8(name).c_str(), &db)
                                : sqlite3_open_v2(StringEx::string2utf8(name).c_str(), &db,
                                                  SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                                                      SQLITE_OPEN_FULLMUTEX,
                                                  nullptr);
        if (rc != SQLITE_OK) {
            const std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
            closeHandle(db);
            internal->fail(rc, error);
            printerArgs(LOG_Level_WARN, __FILE__, "connect", __LINE__, "sqlite3_open %s error %s", name, message);
            return false;
        }
        if (ioBacked) fresh = mainFileEmpty(db);
        internal->db = db;
        // Opening reads nothing: a file that is not a database, or one cut
        // short, shows only here, when its schema is read.
        int readRc = SQLITE_OK;
        std::string message;
        if (!internal->_execAlway("SELECT count(*) FROM sqlite_master;", readRc, message)) {
            closeHandle(internal->db.exchange(nullptr));
            internal->fail(readRc, error);
            printerArgs(LOG_Level_WARN, __FILE__, "connect", __LINE__, "sqlite3_open %s error %s", name, message);
            return false;
        }
        internal->fail(0, error);
    }
    // Set-up pragmas run at once, past a held cache (not bound yet): each
    // result is the pragma's alone.
    const auto runAtOnce = [&](const char* text, int line) {
        const uint64_t start = Time::getCurrentMilliSecond();
        std::vector<SqlDB_Sql> pragma{SqlDB_Sql(text)};
        const bool ok = internal->runAtOnce(this, pragma, error, nullptr);
        SQLConnectionAddSqlOperation("connect", line, Time::getCurrentMilliSecond() - start);
        return ok;
    };
    // The I/O object offers no nameless files: temporary tables, sorts and
    // statement journals stay in memory.
    if (internal->io.getPtr() != nullptr && !runAtOnce("PRAGMA temp_store=MEMORY;", __LINE__)) return false;
    // The mode takes effect only on a database without pages, and setting it
    // on one that has them rewrites its header: an existing file is opened
    // without a write (and without a read, so damage shows at its first use).
    if (fresh && !runAtOnce("PRAGMA auto_vacuum = FULL;", __LINE__)) return false;

    // Raises bad_weak_ptr when the connection is not owned by a shared pointer.
    (void)shared_from_this();
    // A cache given to the constructor is bound here, or its flushes would
    // find no connection and drop every write.
    _setRunCache(internal->runCache.getPtr());
    if (error) error->code = 0;
    return true;
}

bool SQLiteConnection::disconnect(SQLiteConnectionError* error)
{
    internal->flushRunCache(*this, false);
    {
        // Functions and collations live in the handle: the next connect
        // starts without them, and their names are free again.
        std::lock_guard<std::mutex> guard(internal->mutex);
        closeHandle(internal->db.exchange(nullptr));
        internal->functions.clear();
        internal->collations.clear();
    }
    internal->fail(0, error);
    return true;
}

std::string SQLiteConnection::databaseName()
{
    std::lock_guard<std::mutex> guard(internal->mutex);
    return internal->name;
}

CharsetEncoding SQLiteConnection::charset() const
{
    return internal->charset;
}

int SQLiteConnection::dbError()
{
    return internal->dbError;
}

void SQLiteConnection::setRunCache(const std::shared_ptr<SqlDB_RunCache>& cache)
{
    std::shared_ptr<SqlDB_RunCache> held = internal->runCache.getPtr();
    if (cache && held) return;
    internal->runCache = cache;
    // What the detached cache holds was accepted by _exec: it runs here now
    // (a statement that cannot is logged), and the cache lets go of this
    // connection, whose destructor no longer flushes it.
    if (held) held->flushForClosing(*this, true);
    _setRunCache(cache);
}

std::shared_ptr<SqlDB_RunCache> SQLiteConnection::runCache()
{
    return internal->runCache.getPtr();
}

int SQLiteConnection::maxAttachDBNum()
{
    return 120;
}

bool SQLiteConnection::setJournalMode(JournalMode mode, SQLiteConnectionError* error)
{
    static const char* const texts[] = {"DELETE", "TRUNCATE", "PERSIST", "MEMORY", "OFF"};
    const char* text = mode >= 0 && mode <= 4 ? texts[mode] : "DELETE";
    return _exec("setJournalMode", __LINE__, SqlDB_Sql(std::string("PRAGMA journal_mode = ") + text + ";"), true,
                 error);
}

bool SQLiteConnection::setSynchronousMode(SynchronousMode mode, SQLiteConnectionError* error)
{
    const char* text = mode == SynchronousMode_FULL ? "FULL" : mode == SynchronousMode_OFF ? "OFF" : "NORMAL";
    return _exec("setSynchronousMode", __LINE__, SqlDB_Sql(std::string("PRAGMA synchronous = ") + text + ";"),
                 true, error);
}

bool SQLiteConnection::pragmaCheck(PragmaCheckMode mode, SQLiteConnectionError* error)
{
    if (internal->db.load() == nullptr) return false;
    const char* text = mode == PragmaCheckMode_Integrity ? "PRAGMA integrity_check;"
                       : mode == PragmaCheckMode_Quick   ? "PRAGMA quick_check;"
                                                         : "";
    std::shared_ptr<SqlDB_Recordset> rows = _query("pragmaCheck", __LINE__, SqlDB_Sql(text), false, error);
    if (!rows) return false;
    std::shared_ptr<SqlDB_Row> row = rows->getRow(50, error);
    if (!row) return false;
    std::string answer;
    row->getNextFiled(answer);
    internal->fail(0, error);
    return StringEx::iequals(answer, std::string("ok"));
}

bool SQLiteConnection::sync(SQLiteConnectionError* error)
{
    if (error) error->code = 0;
    std::shared_ptr<SqlDB_RunCache> cache = internal->runCache.getPtr();
    return cache ? cache->poolRunSqls(true) : false;
}

std::list<std::string> SQLiteConnection::queryTableNames()
{
    std::list<std::string> names;
    std::shared_ptr<SqlDB_Recordset> rows = _query(
        "queryTableNames", __LINE__, SqlDB_Sql("select tbl_name from sqlite_master where type='table';"), true);
    if (!rows) return names;
    while (std::shared_ptr<SqlDB_Row> row = rows->getRow(50)) names.push_back(row->nextFiled().toString());
    return names;
}

std::list<std::string> SQLiteConnection::queryTableFileds(const std::string& table)
{
    std::list<std::string> columns;
    bool known = false;
    for (const std::string& name : queryTableNames()) known = known || StringEx::iequals(name, table);
    if (!known) return columns;

    std::shared_ptr<SqlDB_Recordset> rows = _query(
        "queryTableFileds", __LINE__, SqlDB_Sql("select * from " + SqlIdentifier::quoted(table) + " limit 1"), true);
    if (!rows) return columns;
    std::shared_ptr<SqlDB_Row> row = rows->getRow(50);
    if (!row) return columns;
    for (int i = 0; i < row->getColumnCount(); ++i) {
        SqlDB_Row::FiledType type = SqlDB_Row::FiledType_None;
        std::string name;
        Value ignored;
        row->getNextFiled(type, name, &ignored, SqlDB_Row::ValueType_Value, typeid(Value).name(),
                          static_cast<int>(sizeof(Value)), nullptr);
        if (name.empty()) return std::list<std::string>();
        columns.push_back(name);
    }
    return columns;
}

}  // namespace Base
}  // namespace Public
