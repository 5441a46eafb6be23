#include "Base/StringEx.h"
#include "Base/Thread.h"
#include "SQLiteConnectionInternal.h"
#include "SqlSeam.h"

namespace Public {
namespace Base {

namespace {

bool isBusy(int rc)
{
    return (rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED;
}

}  // namespace

int stepWithRetry(sqlite3_stmt* stmt)
{
    // The clock is read only once the database is busy.
    uint64_t start = 0;
    bool waited = false;
    for (;;) {
        const int rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW) continue;
        if (!isBusy(rc)) return rc;
        const uint64_t now = SqlSeam::now();
        if (!waited) {
            start = now;
            waited = true;
        }
        if (now - start > kBusyBudgetMs) return rc;
        sqlite3_reset(stmt);
        Thread::sleep(kBusyPauseMs);
    }
}

bool SQLiteConnection::SQLiteConnectionInternal::_execAlway(const std::string& text, int& rc, std::string& message)
{
    rc = SQLITE_OK;
    sqlite3* handle = db.load();
    if (handle == nullptr) {
        rc = SQLITE_MISUSE;
        message = "database is not open";
        return false;
    }
    std::string converted;
    const std::string& engine = engineText(text, converted);
    const char* tail = engine.c_str();
    const char* const end = tail + engine.size();
    while (tail < end && StringEx::ascii_isspace(*tail)) ++tail;
    // Preparing meets BUSY while another connection changes the schema; the
    // budget starts at the first busy answer for a statement.
    uint64_t prepareStart = 0;
    bool preparing = false;

    while (tail < end) {
        sqlite3_stmt* stmt = nullptr;
        const char* next = nullptr;
        // -1: with a length SQLite would copy the whole rest of the text for
        // every statement.
        rc = sqlite3_prepare_v2(handle, tail, -1, &stmt, &next);
        if (isBusy(rc)) {
            const uint64_t now = SqlSeam::now();
            if (!preparing) {
                prepareStart = now;
                preparing = true;
            }
            if (now - prepareStart <= kBusyBudgetMs) {
                Thread::sleep(kBusyPauseMs);
                continue;
            }
        }
        preparing = false;
        if (rc != SQLITE_OK) {
            message = sqlite3_errmsg(handle);
            return false;
        }
        tail = next;
        while (tail < end && StringEx::ascii_isspace(*tail)) ++tail;
        if (stmt == nullptr) continue;  // blanks or a comment
        rc = stepWithRetry(stmt);
        if (rc != SQLITE_DONE) {
            message = sqlite3_errmsg(handle);
            sqlite3_finalize(stmt);
            return false;
        }
        sqlite3_finalize(stmt);
    }
    rc = SQLITE_OK;
    return true;
}

}  // namespace Base
}  // namespace Public
