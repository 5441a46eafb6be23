/*
 * Lets a test see which statements reach doExecSqls and when. A call there copies the template
 * texts, empties the caller's list, waits on a condition variable while the held flag is set, and
 * then appends the batch to a log. The test steers this from another thread with hold and letGo,
 * and watches it with running and batches. One mutex guards the flag, the counter and the log. The
 * _exec and _query overrides touch none of that and simply report failure or no result.
 */
#pragma once
// A connection that runs nothing: it records each batch a statement cache
// hands to doExecSqls and can hold batches until the test lets them go, to
// make flushes slow on purpose.

#include "Base/SqlDB_Connection.h"
#include "Base/SqlDB_RunCache.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

class RecordingConnection : public Public::Base::SqlDB_Connection {
public:
    typedef std::vector<std::string> Batch;

    // While held, batches wait inside doExecSqls.
    void hold()
    {
        std::lock_guard<std::mutex> guard(mutex);
        held = true;
    }
    // Every hold needs a later letGo, or a thread inside doExecSqls waits forever. All waiting
    // batches are woken, not just one.
    void letGo()
    {
        std::lock_guard<std::mutex> guard(mutex);
        held = false;
        changed.notify_all();
    }
    // Counts batches that have entered and not yet finished: with one flush blocked by hold it
    // returns 1, while batches() does not list that flush yet.
    int running()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return inside;
    }
    std::vector<Batch> batches()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return done;
    }

    bool doExecSqls(std::list<std::shared_ptr<Public::Base::SqlDB_Sql> >& sqls) override
    {
        Batch batch;
        // The texts are taken before the list is cleared, since clearing drops its references to
        // the statements.
        for (auto& sql : sqls) batch.push_back(sql->templateText());
        sqls.clear();
        std::unique_lock<std::mutex> lock(mutex);
        ++inside;
        // Waiting releases the mutex, so letGo, running and batches can still be called meanwhile.
        // If nothing is held, the wait returns at once.
        changed.wait(lock, [this] { return !held; });
        --inside;
        // Batches released together are logged in the order they regain the mutex, which need not
        // be the order they arrived in.
        done.push_back(batch);
        return true;
    }

    std::string databaseName() override { return "recording"; }
    Public::Base::CharsetEncoding charset() const override { return Public::Base::CharsetEncoding_UTF8; }
    int dbError() override { return 0; }
    void setRunCache(const std::shared_ptr<Public::Base::SqlDB_RunCache>& c) override
    {
        cache = c;
        _setRunCache(c);
    }
    std::shared_ptr<Public::Base::SqlDB_RunCache> runCache() override { return cache; }
    bool _exec(const char*, int, const Public::Base::SqlDB_Sql&, bool, Public::Base::SQLiteConnectionError*,
               uint32_t*) override
    {
        return false;
    }
    bool _exec(const char*, int, const std::vector<Public::Base::SqlDB_Sql>&, bool,
               Public::Base::SQLiteConnectionError*, uint32_t*) override
    {
        return false;
    }
    bool _exec(const char*, int, const std::list<Public::Base::SqlDB_Sql>&, bool, Public::Base::SQLiteConnectionError*,
               uint32_t*) override
    {
        return false;
    }
    std::shared_ptr<Public::Base::SqlDB_Recordset> _query(const char*, int, const Public::Base::SqlDB_Sql&, bool,
                                                          Public::Base::SQLiteConnectionError*) override
    {
        return nullptr;
    }
    uint32_t _count(const char*, int, const Public::Base::SqlDB_Sql&, bool, Public::Base::SQLiteConnectionError*) override
    {
        return 0;
    }
    Public::Base::Value _firstValue(const char*, int, const Public::Base::SqlDB_Sql&, const Public::Base::Value& v, bool,
                                    Public::Base::SQLiteConnectionError*) override
    {
        return v;
    }
    std::string replaceSqlSpecialSymbol(const std::string& text) override { return text; }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    int inside = 0;
    std::vector<Batch> done;
    std::shared_ptr<Public::Base::SqlDB_RunCache> cache;
};
