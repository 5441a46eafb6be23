// The statement cache and SQLite's allocator hooks: 100k rows written one
// _exec per row into a cache and flushed in batches of 1000 (the flush the
// cache's timer makes), against the same rows in direct _exec batches of
// 1000; and 4 threads inserting through SQLite's own calls while libQKBase's
// allocator hooks count every block, against sql_baseline's BM_ThreadInserts
// (the same code without libQKBase), and SQLite's allocation calls alone
// through the hooks against BM_Allocations. bench/sql_bench.sh runs them side
// by side.
#include "Base/SQLiteConnection.h"
#include "Base/SqlDB_RunCache.h"
#include "SqlBenchRows.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

using namespace Public::Base;
using namespace SqlBenchRows;

namespace {

std::shared_ptr<SQLiteConnection> openTarget(int target, const std::string& folder,
                                             const std::shared_ptr<SqlDB_RunCache>& cache)
{
    const std::string name = targetName(target, folder);
    ::unlink(name.c_str());
    auto db = std::make_shared<SQLiteConnection>(target == Memory ? std::string() : name, true, CharsetEncoding_UTF8,
                                                 cache);
    db->connect();
    if (target == FileSyncOff) db->setSynchronousMode(SQLiteConnection::SynchronousMode_OFF);
    db->_exec("bench", __LINE__, SqlDB_Sql(createTable()));
    return db;
}

SqlDB_Sql rowInsert(int i)
{
    return SqlDB_Sql("insert into t(id, name, value) values(?, ?, ?)") << Value(i) << Value(nameOf(i))
                                                                          << Value(valueOf(i));
}

// Each row its own _exec into the cache; once 1000 wait, the flush the timer
// would make (count threshold reached).
void BM_CacheBatches(benchmark::State& state)
{
    const std::string folder = scratchFolder();
    for (auto _ : state) {
        state.PauseTiming();
        // The time threshold is out of reach: batches come from the count.
        auto cache = std::make_shared<SqlDB_RunCache>("bench", kBatch, 1u << 31);
        std::shared_ptr<SQLiteConnection> db = openTarget(static_cast<int>(state.range(0)), folder, cache);
        state.ResumeTiming();
        for (int first = 0; first < kRows; first += kBatch) {
            for (int i = first; i < first + kBatch; ++i) db->_exec("bench", __LINE__, rowInsert(i), false);
            if (!cache->poolRunSqls(false)) state.SkipWithError("flush");
        }
        state.PauseTiming();
        if (!cache->isEmpty()) state.SkipWithError("rows left in the cache");
        db.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}
// Process CPU time: the cache's timer may take a flush on its own thread.
BENCHMARK(BM_CacheBatches)->Arg(Memory)->Arg(FileSyncOff)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// The same rows in direct _exec batches of 1000.
void BM_DirectBatches(benchmark::State& state)
{
    const std::string folder = scratchFolder();
    for (auto _ : state) {
        state.PauseTiming();
        std::shared_ptr<SQLiteConnection> db = openTarget(static_cast<int>(state.range(0)), folder, nullptr);
        state.ResumeTiming();
        for (int first = 0; first < kRows; first += kBatch) {
            std::vector<SqlDB_Sql> batch;
            batch.reserve(kBatch);
            for (int i = first; i < first + kBatch; ++i) batch.push_back(rowInsert(i));
            if (!db->_exec("bench", __LINE__, batch)) state.SkipWithError("_exec");
        }
        state.PauseTiming();
        db.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_DirectBatches)->Arg(Memory)->Arg(FileSyncOff)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// sql_baseline's BM_ThreadInserts with every SQLite block counted by the
// hooks.
void BM_ThreadInsertsHooked(benchmark::State& state)
{
    for (auto _ : state) {
        if (!insertFromThreads(4, kRows / 4)) state.SkipWithError("insert");
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_ThreadInsertsHooked)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

// sql_baseline's BM_Allocations through the hooks.
void BM_AllocationsHooked(benchmark::State& state)
{
    for (auto _ : state) benchmark::DoNotOptimize(allocationCycles(1000000));
    state.SetItemsProcessed(state.iterations() * 1000000);
}
BENCHMARK(BM_AllocationsHooked)->Unit(benchmark::kMillisecond);

}  // namespace
