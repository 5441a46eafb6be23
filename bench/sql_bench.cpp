// The SQL layer against SQLite alone (sql_baseline, same rows): batched
// writes through _exec, rows read through getRow / getNextFiled, an online
// backup of about 100 MB and a dump of 20 tables. Run both side by side with
// bench/sql_bench.sh (medians of 5, ratios).
#include "Base/SQLiteConnection.h"
#include "SqlBenchRows.h"
#include "SqlLayerRead.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

using namespace Public::Base;
using namespace SqlBenchRows;

namespace {

std::shared_ptr<SQLiteConnection> openTarget(int target, const std::string& folder)
{
    const std::string name = targetName(target, folder);
    ::unlink(name.c_str());
    auto db = std::make_shared<SQLiteConnection>(target == Memory ? std::string() : name, true, CharsetEncoding_UTF8);
    db->connect();
    if (target == FileSyncOff) db->setSynchronousMode(SQLiteConnection::SynchronousMode_OFF);
    db->_exec("bench", __LINE__, SqlDB_Sql(createTable()));
    return db;
}

// 100k rows in _exec batches of 1000 statements with three bound values.
void BM_Exec(benchmark::State& state)
{
    const std::string folder = scratchFolder();
    for (auto _ : state) {
        state.PauseTiming();
        std::shared_ptr<SQLiteConnection> db = openTarget(static_cast<int>(state.range(0)), folder);
        state.ResumeTiming();
        for (int first = 0; first < kRows; first += kBatch) {
            std::vector<SqlDB_Sql> batch;
            batch.reserve(kBatch);
            for (int i = first; i < first + kBatch; ++i) {
                batch.push_back(SqlDB_Sql("insert into t(id, name, value) values(?, ?, ?)")
                                << Value(i) << Value(nameOf(i)) << Value(valueOf(i)));
            }
            if (!db->_exec("bench", __LINE__, batch)) state.SkipWithError("_exec");
        }
        state.PauseTiming();
        db.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_Exec)->Arg(Memory)->Arg(FileSyncOff)->Arg(FileDefault)->Unit(benchmark::kMillisecond);

// Every row through getRow and the typed getNextFiled.
void BM_ReadRows(benchmark::State& state)
{
    std::shared_ptr<SQLiteConnection> db = openTarget(Memory, "");
    std::vector<SqlDB_Sql> all;
    for (int i = 0; i < kRows; ++i) all.push_back(SqlDB_Sql(insertText(i)));
    db->_exec("bench", __LINE__, all);
    for (auto _ : state) {
        benchmark::DoNotOptimize(SqlLayerRead::readAllRows(*db));
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_ReadRows)->Unit(benchmark::kMillisecond);

// backup(path) of about 100 MB into a new file.
void BM_Backup(benchmark::State& state)
{
    auto source = std::make_shared<SQLiteConnection>(backupSource(), false, CharsetEncoding_UTF8);
    source->connect();
    const std::string copy = scratchFolder() + "/copy.db";
    for (auto _ : state) {
        state.PauseTiming();
        ::unlink(copy.c_str());
        state.ResumeTiming();
        if (!source->backup(copy)) state.SkipWithError("backup");
    }
}
BENCHMARK(BM_Backup)->Unit(benchmark::kMillisecond);

// dumpDBBySql of 20 tables into a new file database (its tables made first,
// as the dump needs them).
void BM_Dump(benchmark::State& state)
{
    auto source = std::make_shared<SQLiteConnection>(dumpSource(), false, CharsetEncoding_UTF8);
    source->connect();
    const std::string copy = scratchFolder() + "/dumped.db";
    for (auto _ : state) {
        state.PauseTiming();
        ::unlink(copy.c_str());
        state.ResumeTiming();
        auto target = std::make_shared<SQLiteConnection>(copy, true, CharsetEncoding_UTF8);
        target->connect();
        std::vector<SqlDB_Sql> schema;
        for (int t = 0; t < kDumpTables; ++t) {
            schema.push_back(SqlDB_Sql("create table t" + std::to_string(t) +
                                       "(id integer primary key, name text, value real, data blob)"));
        }
        target->_exec("bench", __LINE__, schema);
        if (!target->dumpDBBySql(source)) state.SkipWithError("dump");
    }
}
BENCHMARK(BM_Dump)->Unit(benchmark::kMillisecond);

}  // namespace
