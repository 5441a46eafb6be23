// Baseline of sql_bench and sql_cache_bench: the same rows written and read
// with SQLite alone, in a program that does not load libQKBase (so SQLite
// keeps its own allocator), and the sqlite3 program's .backup and .dump.
#include "SqlBenchRows.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <string>

using namespace SqlBenchRows;

namespace {

// Times plain SQLite work through Google Benchmark cases that share the row and source helpers of
// SqlBenchRows. The two write cases open an emptied database through openTarget for each
// iteration, with opening and closing kept off the clock. The read case fills one in-memory table
// before its loop and scans it again each time. The last two hand shell commands to runShell, so
// their work happens in child processes. A failed check marks its case as skipped with an error.
sqlite3* openTarget(int target, const std::string& folder)
{
    const std::string name = targetName(target, folder);
    ::unlink(name.c_str());
    sqlite3* db = nullptr;
    sqlite3_open(name.c_str(), &db);
    if (target == FileSyncOff) sqlite3_exec(db, "pragma synchronous=OFF", nullptr, nullptr, nullptr);
    sqlite3_exec(db, createTable(), nullptr, nullptr, nullptr);
    return db;
}

// sqlite3_exec of the text an _exec batch sends: begin, the statements, commit.
void BM_ExecText(benchmark::State& state)
{
    const std::string folder = scratchFolder();
    for (auto _ : state) {
        state.PauseTiming();
        sqlite3* db = openTarget(static_cast<int>(state.range(0)), folder);
        state.ResumeTiming();
        // The inner loop runs to first + kBatch without a clip at kRows, so kRows must be a
        // multiple of kBatch; otherwise more rows are written than counted below.
        for (int first = 0; first < kRows; first += kBatch) {
            std::string text;
            // Building the text is on the clock. The semicolons let one sqlite3_exec call run the
            // whole batch; it stops at the first failing statement, so a single result code covers
            // them all.
            for (int i = first; i < first + kBatch; ++i) text += insertText(i) + ";\r\n";
            // Without an open transaction each insert would commit by itself, and a file database
            // would pay for that per row.
            sqlite3_exec(db, "begin transaction;\r\n", nullptr, nullptr, nullptr);
            if (sqlite3_exec(db, text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) state.SkipWithError("exec");
            sqlite3_exec(db, "commit transaction;\r\n", nullptr, nullptr, nullptr);
        }
        state.PauseTiming();
        sqlite3_close(db);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_ExecText)->Arg(Memory)->Arg(FileSyncOff)->Arg(FileDefault)->Unit(benchmark::kMillisecond);

// One prepared insert, bound and stepped per row, 1000 rows a transaction.
void BM_PrepareBindStep(benchmark::State& state)
{
    const std::string folder = scratchFolder();
    for (auto _ : state) {
        state.PauseTiming();
        sqlite3* db = openTarget(static_cast<int>(state.range(0)), folder);
        state.ResumeTiming();
        sqlite3_stmt* insert = nullptr;
        // Compiled once per iteration, inside the timing, then reused for all the rows.
        sqlite3_prepare_v2(db, "insert into t(id, name, value) values(?, ?, ?)", -1, &insert, nullptr);
        for (int first = 0; first < kRows; first += kBatch) {
            sqlite3_exec(db, "begin", nullptr, nullptr, nullptr);
            for (int i = first; i < first + kBatch; ++i) {
                const std::string name = nameOf(i);
                sqlite3_bind_int(insert, 1, i);
                // SQLITE_STATIC makes SQLite keep the pointer without copying, so name must
                // outlive the step. It lives to the end of the loop body, and the next row binds a
                // new one before stepping.
                sqlite3_bind_text(insert, 2, name.c_str(), static_cast<int>(name.size()), SQLITE_STATIC);
                sqlite3_bind_double(insert, 3, valueOf(i));
                sqlite3_step(insert);
                // A stepped statement refuses new bindings until it is reset.
                sqlite3_reset(insert);
            }
            sqlite3_exec(db, "commit", nullptr, nullptr, nullptr);
        }
        // Must precede sqlite3_close, which refuses to close a connection that still has an
        // unfinalized statement.
        sqlite3_finalize(insert);
        state.PauseTiming();
        sqlite3_close(db);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_PrepareBindStep)->Arg(Memory)->Arg(FileSyncOff)->Arg(FileDefault)->Unit(benchmark::kMillisecond);

// Every row of the table: step and the three column reads.
void BM_ReadRaw(benchmark::State& state)
{
    sqlite3* db = openTarget(Memory, "");
    sqlite3_exec(db, "begin", nullptr, nullptr, nullptr);
    for (int i = 0; i < kRows; ++i) sqlite3_exec(db, insertText(i).c_str(), nullptr, nullptr, nullptr);
    sqlite3_exec(db, "commit", nullptr, nullptr, nullptr);
    for (auto _ : state) {
        sqlite3_stmt* query = nullptr;
        sqlite3_prepare_v2(db, "select id, name, value from t", -1, &query, nullptr);
        int64_t sum = 0;
        while (sqlite3_step(query) == SQLITE_ROW) {
            const int64_t id = sqlite3_column_int64(query, 0);
            // Copied because SQLite's text pointer is valid only until the next step.
            const std::string name(reinterpret_cast<const char*>(sqlite3_column_text(query, 1)),
                                   static_cast<size_t>(sqlite3_column_bytes(query, 1)));
            const double value = sqlite3_column_double(query, 2);
            // Uses all three columns so no read can be optimized away: id 7, a 6-byte name and
            // value 3.5 add 7 + 6 + 3 = 16.
            sum += id + static_cast<int64_t>(name.size()) + static_cast<int64_t>(value);
        }
        sqlite3_finalize(query);
        benchmark::DoNotOptimize(sum);
    }
    sqlite3_close(db);
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_ReadRaw)->Unit(benchmark::kMillisecond);

// 4 threads inserting 25k rows each into their own databases.
void BM_ThreadInserts(benchmark::State& state)
{
    for (auto _ : state) {
        // The division must leave no remainder for the item count to hold: 4 threads of 25,000
        // make 100,000 rows.
        if (!insertFromThreads(4, kRows / 4)) state.SkipWithError("insert");
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}
// The inserts run on other threads, so the CPU time is taken for the whole process.
BENCHMARK(BM_ThreadInserts)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

// One million allocations and releases through sqlite3_malloc/sqlite3_free.
void BM_Allocations(benchmark::State& state)
{
    for (auto _ : state) benchmark::DoNotOptimize(allocationCycles(1000000));
    state.SetItemsProcessed(state.iterations() * 1000000);
}
BENCHMARK(BM_Allocations)->Unit(benchmark::kMillisecond);

void runShell(benchmark::State& state, const std::string& command)
{
    // Non-zero also when the shell can't find sqlite3; the command itself becomes the error
    // message.
    if (std::system(command.c_str()) != 0) state.SkipWithError(command.c_str());
}

// The sqlite3 program's .backup of about 100 MB into a new file.
void BM_CliBackup(benchmark::State& state)
{
    const std::string source = backupSource();
    const std::string copy = scratchFolder() + "/copy.db";
    for (auto _ : state) {
        state.PauseTiming();
        ::unlink(copy.c_str());
        state.ResumeTiming();
        // The single quotes pass .backup and its path to sqlite3 as one argument.
        runShell(state, "sqlite3 " + source + " '.backup " + copy + "'");
    }
}
BENCHMARK(BM_CliBackup)->Unit(benchmark::kMillisecond);

// The sqlite3 program's .dump of 20 tables piped into a new database.
void BM_CliDump(benchmark::State& state)
{
    const std::string source = dumpSource();
    const std::string copy = scratchFolder() + "/dumped.db";
    for (auto _ : state) {
        state.PauseTiming();
        ::unlink(copy.c_str());
        state.ResumeTiming();
        // The dump carries its own create table statements, which would fail on tables left from
        // an earlier pass; hence the unlink above.
        runShell(state, "sqlite3 " + source + " .dump | sqlite3 " + copy);
    }
}
BENCHMARK(BM_CliDump)->Unit(benchmark::kMillisecond);

}  // namespace
