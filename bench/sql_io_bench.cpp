// The mirror (memory database mirrored to a file) against a plain file
// connection, for writes and reads, and an I/O-backed connection against
// ":memory:" for inserts. Baselines run in the same program, interleaved:
//   sql_io_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include "../tests/sql/SqlMemoryIO.h"
#include "Base/SQLiteFileMemeroyShared.h"
#include "SqlBenchRows.h"
#include "SqlLayerRead.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

using namespace Public::Base;
using namespace SqlBenchRows;

namespace {

constexpr int kSingleRows = 500;
constexpr int kLookups = 20000;

enum Kind { PlainFile = 0, Mirror = 1 };

std::shared_ptr<SQLiteConnection> openKind(int kind, const std::string& folder)
{
    const std::string name = folder + "/db";
    ::unlink(name.c_str());
    ::unlink((name + "-journal").c_str());
    std::shared_ptr<SQLiteConnection> db;
    if (kind == Mirror) {
        db = std::make_shared<SQLiteFileMemeroyShared>(name);
    } else {
        db = std::make_shared<SQLiteConnection>(name, true, CharsetEncoding_UTF8);
    }
    db->connect();
    db->_exec("bench", __LINE__, SqlDB_Sql(createTable()));
    return db;
}

SqlDB_Sql insertOf(int i)
{
    return SqlDB_Sql("insert into t(id, name, value) values(?, ?, ?)") << Value(i) << Value(nameOf(i))
                                                                       << Value(valueOf(i));
}

// 100k rows in _exec batches of 1000.
void insertBatches(SqlDB_Connection& db, benchmark::State& state)
{
    for (int first = 0; first < kRows; first += kBatch) {
        std::vector<SqlDB_Sql> batch;
        batch.reserve(kBatch);
        for (int i = first; i < first + kBatch; ++i) batch.push_back(insertOf(i));
        if (!db._exec("bench", __LINE__, batch)) state.SkipWithError("_exec");
    }
}

// One _exec per row (a commit each), file with its default synchronous mode.
void BM_WriteSingle(benchmark::State& state)
{
    const std::string folder = scratchFolder();
    for (auto _ : state) {
        state.PauseTiming();
        std::shared_ptr<SQLiteConnection> db = openKind(static_cast<int>(state.range(0)), folder);
        state.ResumeTiming();
        for (int i = 0; i < kSingleRows; ++i) {
            if (!db->_exec("bench", __LINE__, insertOf(i))) state.SkipWithError("_exec");
        }
    }
    state.SetItemsProcessed(state.iterations() * kSingleRows);
}
BENCHMARK(BM_WriteSingle)->Arg(PlainFile)->Arg(Mirror)->Unit(benchmark::kMillisecond);

void BM_WriteBatches(benchmark::State& state)
{
    const std::string folder = scratchFolder();
    for (auto _ : state) {
        state.PauseTiming();
        std::shared_ptr<SQLiteConnection> db = openKind(static_cast<int>(state.range(0)), folder);
        state.ResumeTiming();
        insertBatches(*db, state);
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_WriteBatches)->Arg(PlainFile)->Arg(Mirror)->Unit(benchmark::kMillisecond);

std::shared_ptr<SQLiteConnection> filledKind(int kind, const std::string& folder)
{
    std::shared_ptr<SQLiteConnection> db = openKind(kind, folder);
    for (int first = 0; first < kRows; first += kBatch) {
        std::vector<SqlDB_Sql> batch;
        for (int i = first; i < first + kBatch; ++i) batch.push_back(SqlDB_Sql(insertText(i)));
        db->_exec("bench", __LINE__, batch);
    }
    return db;
}

// Point lookups by key, each a query of its own.
void BM_ReadLookups(benchmark::State& state)
{
    std::shared_ptr<SQLiteConnection> db = filledKind(static_cast<int>(state.range(0)), scratchFolder());
    for (auto _ : state) {
        int64_t sum = 0;
        for (int i = 0; i < kLookups; ++i) {
            const int id = static_cast<int>((i * 7919LL) % kRows);
            sum += db->_firstValue("bench", __LINE__, SqlDB_Sql("select value from t where id = ?") << Value(id),
                                   Value(0))
                       .toInt64();
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kLookups);
}
BENCHMARK(BM_ReadLookups)->Arg(PlainFile)->Arg(Mirror)->Unit(benchmark::kMillisecond);

// Every row of the table through getRow.
void BM_ReadScan(benchmark::State& state)
{
    std::shared_ptr<SQLiteConnection> db = filledKind(static_cast<int>(state.range(0)), scratchFolder());
    for (auto _ : state) {
        benchmark::DoNotOptimize(SqlLayerRead::readAllRows(*db));
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_ReadScan)->Arg(PlainFile)->Arg(Mirror)->Unit(benchmark::kMillisecond);

// 100k rows in batches of 1000 into ":memory:" (0) and into an I/O-backed
// connection whose storage is in memory (1).
void BM_IoInserts(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        std::shared_ptr<SQLiteConnection> db;
        if (state.range(0) == 0) {
            db = std::make_shared<SQLiteConnection>(CharsetEncoding_UTF8);
        } else {
            db = std::make_shared<SQLiteConnection>(std::make_shared<SqlMemoryIO::Storage>(), "io.db",
                                                    CharsetEncoding_UTF8);
        }
        db->connect();
        db->_exec("bench", __LINE__, SqlDB_Sql(createTable()));
        state.ResumeTiming();
        insertBatches(*db, state);
        state.PauseTiming();
        db.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_IoInserts)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
