/*
 * Copies whole databases between two SQLite connections, or between a connection and a file,
 * through SQLite's online backup interface. The path overloads open a short-lived connection and
 * hand it to the overloads that take one, which end in copyPages. When the two connections differ,
 * the one written to keeps its mutex locked during the copy.
 */
#include "Base/Thread.h"
#include "SQLiteConnectionInternal.h"
#include "SqlSeam.h"

namespace Public {
namespace Base {

namespace {

// Every page of source's main database into target's, in one step; a step
// that finds either side busy or locked is tried again within the budget.
// SQLITE_OK only when the copy reached its end.
int copyPages(sqlite3* target, sqlite3* source)
{
    sqlite3_backup* copy = sqlite3_backup_init(target, "main", source, "main");
    if (copy == nullptr) {
        const int rc = sqlite3_errcode(target);
        // SQLite leaves the reason for a null copy in the target handle; SQLITE_ERROR stands in
        // when none is there, so this path never returns SQLITE_OK.
        return rc != SQLITE_OK ? rc : SQLITE_ERROR;
    }
    const uint64_t start = SqlSeam::now();
    int rc = SQLITE_OK;
    for (;;) {
        rc = sqlite3_backup_step(copy, -1);
        if (rc == SQLITE_DONE) break;
        if ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && SqlSeam::now() - start <= kBusyBudgetMs) {
            Thread::sleep(kBusyPauseMs);
            continue;
        }
        break;
    }
    const int finished = sqlite3_backup_finish(copy);
    // After a last BUSY or LOCKED step, finish itself returns SQLITE_OK, so rc is returned
    // instead; otherwise an exhausted budget would look like a complete copy.
    return rc == SQLITE_DONE ? finished : rc;
}

}  // namespace

bool SQLiteConnection::backup(const std::shared_ptr<SqlDB_Connection>& destination, SQLiteConnectionError* error)
{
    SQLiteConnection* target = dynamic_cast<SQLiteConnection*>(destination.get());
    sqlite3* source = internal->db.load();
    if (target == nullptr || source == nullptr) {
        internal->fail(1, error);
        return false;
    }
    if (target->internal->db.load() == nullptr) {
        // The code is recorded on the target here, and this connection's dbError keeps its earlier
        // value.
        target->internal->dbError = 1;
        if (error) error->code = 1;
        return false;
    }
    int rc = SQLITE_OK;
    if (target == this) {
        // SQLite refuses a backup between equal handles, so this yields an error code, not a copy.
        rc = copyPages(source, source);
    } else {
        // The copy must not land between the statements of a batch there.
        std::lock_guard<std::mutex> guard(target->internal->mutex);
        rc = copyPages(target->internal->db.load(), source);
    }
    internal->fail(rc, error);
    return rc == SQLITE_OK;
}

bool SQLiteConnection::recovery(const std::shared_ptr<SqlDB_Connection>& source, SQLiteConnectionError* error)
{
    SQLiteConnection* from = dynamic_cast<SQLiteConnection*>(source.get());
    std::lock_guard<std::mutex> guard(internal->mutex);
    sqlite3* target = internal->db.load();
    if (from == nullptr || target == nullptr || from->internal->db.load() == nullptr) {
        internal->fail(1, error);
        return false;
    }
    const int rc = copyPages(target, from->internal->db.load());
    internal->fail(rc, error);
    return rc == SQLITE_OK;
}

bool SQLiteConnection::backup(const std::string& path, SQLiteConnectionError* error)
{
    std::shared_ptr<SQLiteConnection> file = std::make_shared<SQLiteConnection>(path, true, internal->charset);
    if (!file->connect(error)) return false;
    return backup(std::static_pointer_cast<SqlDB_Connection>(file), error);
}

bool SQLiteConnection::recovery(const std::string& path, SQLiteConnectionError* error)
{
    // With create false, connect fails on a missing file; creating it would give an empty database
    // that then replaces this one's contents.
    std::shared_ptr<SQLiteConnection> file = std::make_shared<SQLiteConnection>(path, false, internal->charset);
    if (!file->connect(error)) return false;
    return recovery(std::static_pointer_cast<SqlDB_Connection>(file), error);
}

}  // namespace Base
}  // namespace Public
