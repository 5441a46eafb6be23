/*
 * Runs SQL on one SQLite connection, either at once or through a run cache, and opens recordsets
 * for queries. A write enters by an _exec overload and, once valuesFit has accepted its values and
 * templates, is queued in the cache or run under the connection's mutex by _execSqls. That method
 * cuts the list into joined batches, which _execNoBlob wraps in a transaction, and single
 * statements with blobs, which _execBlob prepares and binds. doExecSqls leads a list of shared
 * statements into the same path. The steps share batchText and undoneChanges, so the mutex has to
 * be held around them; _query works without it.
 */
#include "Base/PrintLog.h"
#include "Base/SQLiteRecordset.h"
#include "Base/SqlDB_RunCache.h"
#include "Base/StringEx.h"
#include "Base/Thread.h"
#include "Base/Time.h"
#include "../Base/SqlStatementAccess.h"
#include "SQLiteConnectionInternal.h"
#include "SqlRunCacheRegistry.h"

#include <typeinfo>

namespace Public {
namespace Base {

namespace {

const std::string kPragmaPrefix = "PRAGMA ";
// A template of 600 bytes is logged as its first 512 and "...".
const size_t kLogTemplateBytes = 512;
// Bounds how long _query waits for a lock: after this many busy or locked answers, with a pause of
// kBusyPauseMs after each, it gives up.
const int kPrepareAttempts = 102;

bool isPragma(const char* text, size_t size)
{
    return size >= kPragmaPrefix.size() &&
           StringEx::strncasecmp(text, size, kPragmaPrefix, kPragmaPrefix.size()) == 0;
}

// Ends a statement appended to a batch's text (it began at start): ";" unless
// it ends with one, and CR LF.
void endStatement(std::string& text, size_t start)
{
    // The size test comes first because an empty statement has no last character of its own:
    // back() would read the statement before it, or an empty string.
    if (text.size() == start || text.back() != ';') text += ';';
    text += "\r\n";
}

// Above this a batch's buffer is given back after the batch.
const size_t kKeptBatchTextBytes = 1 << 20;

// True when the text from tail to end holds no further statement (blanks and
// comments only).
bool onlyBlanksFollow(sqlite3* handle, const char* tail, const char* end)
{
    if (tail == nullptr || tail >= end) return true;
    // For blanks and comments SQLite returns SQLITE_OK and leaves the statement null. A tail that
    // does not compile counts as a further statement, since its code is not SQLITE_OK. Finalizing
    // a null statement does nothing.
    sqlite3_stmt* next = nullptr;
    const int rc = sqlite3_prepare_v2(handle, tail, static_cast<int>(end - tail), &next, nullptr);
    sqlite3_finalize(next);
    return rc == SQLITE_OK && next == nullptr;
}

// The returned formatter may hold the bare connection pointer, so it must not outlive the
// connection; the callers here use it within one call. An empty formatter stands for the default
// quoting.
SqlDB_Sql::Formatter formatterOf(SqlDB_Connection* connection)
{
    // SQLiteConnection's own formatter doubles every quote, which expanding
    // without one does too: the same text without a call and a copy per
    // value. A subclass may format otherwise.
    if (typeid(*connection) == typeid(SQLiteConnection)) return SqlDB_Sql::Formatter();
    return SqlDB_Sql::Formatter(
        [connection](const std::string& text) { return connection->replaceSqlSpecialSymbol(text); });
}

}  // namespace

std::string templateForLog(const std::string& text)
{
    if (text.size() <= kLogTemplateBytes) return text;
    return text.substr(0, kLogTemplateBytes) + "...";
}

// Checks the whole list before anything runs or is queued, so one refused statement refuses them
// all. The first bad value or template ends the check with error code 1 and a log line.
bool SQLiteConnection::SQLiteConnectionInternal::valuesFit(const std::vector<SqlDB_Sql>& sqls,
                                                           SQLiteConnectionError* error)
{
    const bool gbk = charset == CharsetEncoding_GBK;
    // Statements of one template in a row have their template checked once.
    const std::string* checked = nullptr;
    for (const SqlDB_Sql& sql : sqls) {
        // Values differ between statements of one template, so they are checked before the
        // shortcut for repeated templates below.
        const int bad = sql.findUnsafeValue(gbk);
        if (bad >= 0) {
            fail(1, error);
            printerArgs(LOG_Level_ERROR, __FILE__, "_exec", __LINE__,
                        "refused value %d dbname:%s sql:%s (a NUL byte, or on a GBK connection text that is not "
                        "UTF-8 or has no GBK form)",
                        bad, name, templateForLog(sql.templateText()));
            return false;
        }
        // Only the template just before is remembered: for templates A, A, B, A the second is
        // skipped and the last is checked again. The pointer stays valid because sqls is not
        // changed during the loop.
        const std::string& templ = SqlStatementAccess::templateOf(sql);
        if (checked != nullptr && *checked == templ) continue;
        checked = &templ;
        // SQLite reads text only up to a NUL: what follows would not run.
        if (templ.find('\0') != std::string::npos) {
            fail(1, error);
            printerArgs(LOG_Level_ERROR, __FILE__, "_exec", __LINE__, "refused statement dbname:%s sql:%s (a NUL byte)",
                        name, templateForLog(templ.substr(0, templ.find('\0'))));
            return false;
        }
        // Converted, a text with a character GBK lacks would be no statement
        // at all, and run as nothing.
        if (gbk) {
            if (!SqlStatementText::hasGbkForm(templ)) {
                fail(1, error);
                printerArgs(LOG_Level_ERROR, __FILE__, "_exec", __LINE__,
                            "refused statement dbname:%s sql:%s (text that is not UTF-8 or has no GBK form on a GBK "
                            "connection)",
                            name, templateForLog(templ));
                return false;
            }
        }
    }
    return true;
}

// Runs the statements joined in batchText, with spans telling where each one lies. Several go in
// one transaction. If that fails it is rolled back and each statement is run alone, so one bad
// statement does not take the good ones with it: of insert, broken, insert, both inserts are kept,
// yet the result is false with the batch's error code. A caller must therefore not read false as
// "nothing was written".
bool SQLiteConnection::SQLiteConnectionInternal::_execNoBlob(const std::vector<StatementSpan>& spans,
                                                             SQLiteConnectionError* error)
{
    if (spans.empty()) return true;
    // Templates are gathered only for a failure's log line.
    const auto templates = [&]() {
        std::string joined;
        for (const StatementSpan& span : spans) {
            const size_t start = joined.size();
            joined += span.statement->templateText();
            endStatement(joined, start);
        }
        return joined;
    };
    int rc = 0;
    std::string message;
    const auto reportFailure = [&](const std::string& logText) {
        fail(rc, error);
        printerArgs(LOG_Level_ERROR, __FILE__, "_execNoBlob", __LINE__, "sqlite3_exec error dbname:%s error:%d:%s %s",
                    name, rc, message, templateForLog(logText));
    };
    if (spans.size() == 1) {
        // Alone, the statement runs as it was given, without the batch's end.
        batchText.resize(spans[0].size);
        if (_execAlway(batchText, rc, message)) return true;
        reportFailure(spans[0].statement->templateText());
        return false;
    }

    // Each statement alone, once; false when one fails.
    const auto runEachAlone = [&]() {
        bool all = true;
        for (const StatementSpan& span : spans) {
            if (_execAlway(batchText.substr(span.start, span.size), rc, message)) continue;
            reportFailure(span.statement->templateText());
            all = false;
        }
        return all;
    };
    // Has its own code and message, so rc and message still describe the failure that led here.
    // Its result is ignored: after some errors SQLite has already rolled back by itself, and this
    // statement then fails harmlessly.
    const auto rollback = [&]() {
        int rollbackRc = 0;
        std::string rollbackMessage;
        _execAlway("rollback transaction;\r\n", rollbackRc, rollbackMessage);
    };

    // With no transaction there is nothing to undo, so the statements run singly and their outcome
    // alone decides the result.
    if (!_execAlway("begin transaction;\r\n", rc, message)) {
        fail(rc, error);
        printerArgs(LOG_Level_WARN, __FILE__, "_execNoBlob", __LINE__,
                    "sqlite3_exec begintransaction dbname:%s error:%d:%s", name, rc, message);
        return runEachAlone();
    }
    const int64_t changesBefore = sqlite3_total_changes64(db.load());
    if (!_execAlway(batchText, rc, message)) {
        reportFailure(templates());
        // runEachAlone writes to the same rc, so the batch's code is kept aside and reported again
        // at the end.
        const int batchRc = rc;
        // SQLite's total does not go down on a rollback. If the batch changed 3 rows before
        // failing, 3 is added here, and runAtOnce takes it off the affected count.
        undoneChanges += sqlite3_total_changes64(db.load()) - changesBefore;
        rollback();
        // Nothing of the batch is left: run each statement once on its own.
        runEachAlone();
        fail(batchRc, error);
        return false;
    }
    // A failed commit, for example a busy one, can leave the transaction open. It has to be rolled
    // back before the statements run again, or their first effects could be kept along with the
    // second.
    if (!_execAlway("commit transaction;\r\n", rc, message)) {
        printerArgs(LOG_Level_WARN, __FILE__, "_execNoBlob", __LINE__,
                    "sqlite3_exec committransaction dbname:%s error:%d:%s", name, rc, message);
        const int commitRc = rc;
        undoneChanges += sqlite3_total_changes64(db.load()) - changesBefore;
        rollback();
        runEachAlone();
        fail(commitRc, error);
        return false;
    }
    return true;
}

// Runs one statement whose blobs are bound as parameters instead of written into the text. templ
// serves the log lines only. Each way out after a successful prepare finalizes the statement.
bool SQLiteConnection::SQLiteConnectionInternal::_execBlob(const std::string& text, const std::string& templ,
                                                           const std::list<SharedBuffer>& blobs,
                                                           SQLiteConnectionError* error)
{
    sqlite3* handle = db.load();
    std::string converted;
    // engine may refer to text or to converted, and tail below points into engine, so both strings
    // must live as long as they are used.
    const std::string& engine = engineText(text, converted);
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(handle, engine.c_str(), static_cast<int>(engine.size()), &stmt, &tail);
    if (rc == SQLITE_OK && stmt != nullptr && !onlyBlanksFollow(handle, tail, engine.data() + engine.size())) {
        // One statement is run with the blobs bound: the rest would be left
        // out unseen.
        sqlite3_finalize(stmt);
        rc = SQLITE_ERROR;
    }
    if (rc != SQLITE_OK) {
        fail(rc, error);
        printerArgs(LOG_Level_ERROR, __FILE__, "_execBlob", __LINE__, "execBlob sqlite3_prepare: dbname:%s error:%d sql:%s",
                    name, rc, templateForLog(templ));
        return false;
    }
    // SQLite counts parameters from 1. Blobs are bound in list order, which must be the order of
    // the placeholders left in the text.
    int index = 1;
    // SQLITE_STATIC makes SQLite read the buffers in place without a copy. The list in _execSqls
    // keeps them alive until the statement is finalized.
    for (const SharedBuffer& blob : blobs) {
        // An empty buffer stays an empty blob, not NULL.
        rc = blob.size() == 0 ? sqlite3_bind_zeroblob(stmt, index, 0)
                              : sqlite3_bind_blob(stmt, index, blob.buf(), static_cast<int>(blob.size()), SQLITE_STATIC);
        if (rc != SQLITE_OK) {
            fail(rc, error);
            printerArgs(LOG_Level_ERROR, __FILE__, "_execBlob", __LINE__, "sqlite3_bind_blob: dbname:%s error:%s %s index %d ",
                        name, std::string(sqlite3_errmsg(handle)), std::to_string(blob.size()) + " bytes", index);
            sqlite3_finalize(stmt);
            return false;
        }
        ++index;
    }
    rc = stepWithRetry(stmt);
    if (rc != SQLITE_DONE) {
        fail(rc, error);
        printerArgs(LOG_Level_ERROR, __FILE__, "_execBlob", __LINE__, "sqlite3_step: dbname:%s error:%s sql:%s ", name,
                    std::string(sqlite3_errmsg(handle)), templateForLog(templ));
        sqlite3_finalize(stmt);
        return false;
    }
    rc = sqlite3_finalize(stmt);
    if (rc != SQLITE_OK) {
        fail(rc, error);
        printerArgs(LOG_Level_ERROR, __FILE__, "_execBlob", __LINE__, "sqlite3_finalize: dbname:%s error:%s sql:%s ", name,
                    std::string(sqlite3_errmsg(handle)), templateForLog(templ));
        return false;
    }
    return true;
}

bool SQLiteConnection::SQLiteConnectionInternal::_execSqls(SqlDB_Connection* connection,
                                                           const std::vector<SqlDB_Sql>& sqls, SQLiteConnectionError* error)
{
    if (!valuesFit(sqls, error)) return false;
    const SqlDB_Sql::Formatter formatter = formatterOf(connection);
    bool ok = true;
    SQLiteConnectionError first;
    const auto collect = [&](const SQLiteConnectionError& failure) {
        if (ok) first = failure;
        ok = false;
    };
    // Statements are expanded straight into the batch's text, which keeps
    // its buffer between batches; sized once, as every growth of a large
    // vector is a large allocation.
    std::vector<StatementSpan> spans;
    spans.reserve(sqls.size());
    std::list<SharedBuffer> blobs;
    std::string blobText;
    SqlStatementText::PlaceholderScan scan;
    size_t next = 0;
    while (next < sqls.size()) {
        spans.clear();
        batchText.clear();
        const SqlDB_Sql* blobStatement = nullptr;
        while (next < sqls.size()) {
            const SqlDB_Sql& sql = sqls[next];
            const size_t start = batchText.size();
            SqlStatementAccess::appendExpanded(sql, formatter, batchText, blobs, scan);
            // A statement that leaves a quote or comment open would take in
            // the statements joined after it: it runs alone, as a pragma does.
            const bool alone = scan.open || isPragma(batchText.data() + start, batchText.size() - start);
            // The statement was expanded only to find out that it must run alone. Its text and
            // blobs are taken back and next stays put, so the following round expands it again as
            // its first statement.
            if (alone && !spans.empty()) {
                batchText.resize(start);
                blobs.clear();
                break;
            }
            ++next;
            // Blobs mean the statement has to be prepared and bound. Its text moves out of the
            // batch, and the statements gathered before it still run first, which keeps the order.
            if (!blobs.empty()) {
                blobStatement = &sql;
                blobText.assign(batchText, start, std::string::npos);
                batchText.resize(start);
                break;
            }
            // The size is taken before the ending is added. "delete from t" at start 0 gets size
            // 13, the batch grows to 16 bytes, and the next statement starts at 16. The span
            // points into sqls, which must stay unchanged until the round is over.
            spans.push_back(StatementSpan{&sql, start, batchText.size() - start});
            endStatement(batchText, start);
            if (alone) break;
        }
        // spans is empty when the round holds only a blob statement, and _execNoBlob then returns
        // true at once.
        SQLiteConnectionError failure;
        if (!_execNoBlob(spans, &failure)) collect(failure);
        if (blobStatement && !_execBlob(blobText, blobStatement->templateText(), blobs, &failure)) collect(failure);
        blobs.clear();
    }
    // Swapping with an empty string frees the memory; clear() would keep the capacity.
    if (batchText.capacity() > kKeptBatchTextBytes) std::string().swap(batchText);
    if (error) error->code = ok ? 0 : first.code;
    return ok;
}

// Takes the mutex itself, so it must not be called with it held. The handle is looked at again
// under the lock because _exec tested it without one.
bool SQLiteConnection::SQLiteConnectionInternal::runAtOnce(SqlDB_Connection* connection, const std::vector<SqlDB_Sql>& sqls,
                                                           SQLiteConnectionError* error, uint32_t* affected)
{
    if (affected) *affected = 0;
    std::lock_guard<std::mutex> guard(mutex);
    sqlite3* handle = db.load();
    if (handle == nullptr) return false;
    // Rows undone by a rollback are left out on both sides. With a total of 100 and nothing undone
    // before, a batch that changes 3 rows, is rolled back and then changes 2 singly ends at 105
    // with 3 undone: 105 - 3 - 100 gives 2.
    const int64_t before = sqlite3_total_changes64(handle) - undoneChanges;
    const bool ok = _execSqls(connection, sqls, error);
    if (affected) *affected = static_cast<uint32_t>(sqlite3_total_changes64(handle) - undoneChanges - before);
    return ok;
}

bool SQLiteConnection::_exec(const char* func, int line, const SqlDB_Sql& sql, bool runNow,
                             SQLiteConnectionError* error, uint32_t* affected)
{
    return _exec(func, line, std::vector<SqlDB_Sql>{sql}, runNow, error, affected);
}

// With a run cache and runNow false, true means only that the statements were accepted and queued;
// a later failure does not reach this caller. Without a cache they run before the return, whatever
// runNow says.
bool SQLiteConnection::_exec(const char* func, int line, const std::vector<SqlDB_Sql>& sqls, bool runNow,
                             SQLiteConnectionError* error, uint32_t* affected)
{
    const uint64_t start = Time::getCurrentMilliSecond();
    if (internal->db.load() == nullptr) return false;
    bool ok = false;
    if (std::shared_ptr<SqlDB_RunCache> cache = internal->runCache.getPtr()) {
        // Rows change later, in the cache's batch.
        if (affected) *affected = 0;
        // Refused here, while the caller can still be told.
        if (internal->valuesFit(sqls, error)) {
            cache->addSqls(sqls);
            // The forced run gives only true or false, so the code comes from the connection's
            // last recorded error, or is 1 if none is recorded.
            ok = !runNow || cache->poolRunSqls(true);
            if (error) error->code = ok ? 0 : (internal->dbError ? internal->dbError.load() : 1);
        }
    } else {
        ok = internal->runAtOnce(this, sqls, error, affected);
    }
    // Failed writes are timed too. For statements that were only queued, the time covers the check
    // and the queueing, not the run.
    SQLConnectionAddSqlOperation(func, line, Time::getCurrentMilliSecond() - start);
    return ok;
}

bool SQLiteConnection::_exec(const char* func, int line, const std::list<SqlDB_Sql>& sqls, bool runNow,
                             SQLiteConnectionError* error, uint32_t* affected)
{
    return _exec(func, line, std::vector<SqlDB_Sql>(sqls.begin(), sqls.end()), runNow, error, affected);
}

// Empties the caller's list in both outcomes: statements for a closed connection are logged as
// dropped, and those that fail in the run are not handed back. It locks the mutex itself, so the
// caller must not hold it.
bool SQLiteConnection::doExecSqls(std::list<std::shared_ptr<SqlDB_Sql> >& sqls)
{
    // The copies let sqls be cleared before the run; null entries are left out.
    std::vector<SqlDB_Sql> list;
    for (const std::shared_ptr<SqlDB_Sql>& sql : sqls) {
        if (sql) list.push_back(*sql);
    }
    std::lock_guard<std::mutex> guard(internal->mutex);
    if (internal->db.load() == nullptr) {
        logDroppedStatements("database " + internal->name, "connection closed", sqls);
        sqls.clear();
        return false;
    }
    sqls.clear();
    return internal->_execSqls(this, list, nullptr);
}

// Only prepares the statement; its rows are read later through the recordset. Null means a refused
// value or text, or a prepare error other than a lock. A closed connection or a lock that outlasts
// the attempts gives a recordset without a statement, so callers must look at error to tell that
// from an empty result.
std::shared_ptr<SqlDB_Recordset> SQLiteConnection::_query(const char* func, int line, const SqlDB_Sql& sql,
                                                          bool printError, SQLiteConnectionError* error)
{
    const uint64_t start = Time::getCurrentMilliSecond();
    std::shared_ptr<SQLiteRecordset> rows = std::make_shared<SQLiteRecordset>(internal->charset);
    SqlDB_Sql statement = sql;
    if (!internal->valuesFit({statement}, error)) return nullptr;
    const std::string text = statement.sql(formatterOf(this));
    sqlite3* handle = internal->db.load();
    if (handle == nullptr) {
        internal->fail(1, error);
        return rows;
    }
    std::string converted;
    const std::string& engine = internal->engineText(text, converted);
    int rc = SQLITE_OK;
    // Only busy and locked are worth another try; other errors would come back the same. Since no
    // tail is asked for, just the first statement of the text is compiled.
    for (int attempt = 0; attempt < kPrepareAttempts; ++attempt) {
        sqlite3_stmt* stmt = nullptr;
        rc = sqlite3_prepare_v2(handle, engine.c_str(), -1, &stmt, nullptr);
        if (rc == SQLITE_OK) {
            // From here the recordset holds the statement, and nothing in this method finalizes
            // it.
            rows->setStatement(stmt);
            break;
        }
        if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) break;
        Thread::sleep(kBusyPauseMs);
    }
    if (rc != SQLITE_OK && rc != SQLITE_BUSY && rc != SQLITE_LOCKED) {
        internal->fail(rc, error);
        if (printError) {
            printerArgs(LOG_Level_ERROR, __FILE__, "_query", __LINE__, "sqlite3_prepare_v2 %s %s sql %s",
                        internal->name, std::string(sqlite3_errmsg(handle)), templateForLog(statement.templateText()));
        }
        return nullptr;
    }
    // A lock timeout is logged even when printError is false, unlike the errors above.
    if (rc != SQLITE_OK) {
        printerArgs(LOG_Level_ERROR, __FILE__, "_query", __LINE__, "sqlite3_prepare_v2  %s lock error timeout",
                    templateForLog(statement.templateText()));
        internal->fail(rc, error);
        return rows;
    }
    // Covers the prepare and its waits for a lock, not the reading of rows.
    const uint64_t elapsed = Time::getCurrentMilliSecond() - start;
    SQLConnectionAddSqlOperation(func, line, elapsed);
    if (elapsed > 1000) {
        printerArgs(LOG_Level_WARN, __FILE__, "_query", __LINE__, "%s %d runtime %llu", std::string(func ? func : ""),
                    line, static_cast<unsigned long long>(elapsed));
    }
    return rows;
}

// Wraps the query as a subquery, so it must be a single select without a closing ";" and must not
// end in a "--" comment, which would swallow the bracket. A failure also gives 0, so only error
// tells it from an empty result.
uint32_t SQLiteConnection::_count(const char* func, int line, const SqlDB_Sql& sql, bool printError,
                                  SQLiteConnectionError* error)
{
    SqlDB_Sql statement = sql;
    const std::string text = statement.sql(formatterOf(this));
    const SqlDB_Sql counting("select count(*) from (" + text + ")");
    return _firstValue(func, line, counting, Value(0), printError, error).toUint32();
}

// Gives the first column of the first row. The default covers a closed connection, a failed query
// and a result without rows alike.
Value SQLiteConnection::_firstValue(const char* func, int line, const SqlDB_Sql& sql, const Value& defaultValue,
                                    bool printError, SQLiteConnectionError* error)
{
    if (internal->db.load() == nullptr) return defaultValue;
    std::shared_ptr<SqlDB_Recordset> rows = _query(func, line, sql, printError, error);
    if (!rows) return defaultValue;
    std::shared_ptr<SqlDB_Row> row = rows->getRow(50, error);
    if (!row) return defaultValue;
    return row->nextFiled();
}

// Doubles single quotes, so O'Brien becomes O''Brien and cannot end a quoted text early.
// formatterOf skips this method for a plain SQLiteConnection and relies on the default expansion
// doing the same, so a change here has to be matched there.
std::string SQLiteConnection::replaceSqlSpecialSymbol(const std::string& text)
{
    return StringEx::replace(text, "'", "''");
}

}  // namespace Base
}  // namespace Public
