// Re-listing a bucket of N objects through the in-memory S3 store: the whole
// pass (1000-key pages, index refresh, used size), its time and the peak
// resident memory it adds. Baselines: the same rows written by SQLite alone,
// with the statement reused and (as an index without that reuse would) with
// one prepare per row.
#include "PeriodicScheduler.h"
#include "PluginPaths.h"
#include "S3CacheManager.h"
#include "S3Storage.h"
#include "s3/S3FakeClient.h"

#include "Base/File.h"

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

using namespace Public::Base;

namespace {

const char kBucket[] = "archive";
std::atomic<int64_t> gNow{0};
int64_t benchClock() { return gNow.load(); }

// A recording key as a camera archive names them: 44 bytes.
std::string keyOf(int64_t i)
{
    char key[96];
    std::snprintf(key, sizeof(key), "hi/cam%04lld/%lld_60000.mkv", static_cast<long long>(i % 100),
                  1700000000000LL + i * 60000LL);
    return key;
}

// Resident and peak resident memory of the process, in KiB.
long statusKiB(const char* field)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string name = std::string(field) + ":";
    while (std::getline(in, line)) {
        if (line.compare(0, name.size(), name) == 0) return std::atol(line.c_str() + name.size());
    }
    return -1;
}

// Sets the peak back to the current resident size.
void resetPeak()
{
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
}

// A working folder with the settings and cache folders, removed on exit (a
// million-row index and its backup take hundreds of MB).
std::string gWorkDir;
void removeWorkDir() { File::removeDirectory(gWorkDir); }

void enterWorkDir()
{
    static bool done = false;
    if (done) return;
    done = true;
    char pattern[] = "/tmp/relist_bench.XXXXXX";
    if (!mkdtemp(pattern) || chdir(pattern) != 0) std::abort();
    gWorkDir = pattern;
    std::atexit(removeWorkDir);
    PluginPathsTest::setMountRoot(std::string(pattern) + "/no-mnt");
    File::makeDirectory("qkplugin_config");
    std::ofstream("qkplugin_config/storage_config.json") << "{\"logLevel\":1}";
    PeriodicScheduler::setClockForTest(&benchClock);
}

void BM_RelistPass(benchmark::State& state)
{
    enterWorkDir();
    const int64_t count = state.range(0);
    auto fake = std::make_shared<S3FakeClient>();
    fake->createBucket(kBucket);
    for (int64_t i = 0; i < count; ++i) fake->putObject(kBucket, keyOf(i), "0123456789");
    File::removeDirectory(GetCacheDir());
    gNow = 1700000000LL * 1000000000LL;

    S3Storage* storage = new S3Storage("https://k:s@127.0.0.1:9/archive", kBucket, 1ULL << 40, fake);
    // The new index's own first pass, outside the measurement.
    storage->onPoolTimer(0);
    storage->onPoolTimer(0);

    long addedPeak = 0;
    for (auto _ : state) {
        // Memory the allocator kept from the last pass would hide this one's.
        malloc_trim(0);
        const long before = statusKiB("VmRSS");
        resetPeak();
        gNow = storage->relistSchedule()->nextRunTime();
        storage->onPoolTimer(0);
        const long peak = statusKiB("VmHWM") - before;
        if (peak > addedPeak) addedPeak = peak;
    }
    if (storage->usedBytes() != static_cast<uint64_t>(count) * 10) state.SkipWithError("used size wrong");
    state.counters["objects/s"] =
        benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["peak_MiB"] = addedPeak / 1024.0;
    state.counters["peak_B/obj"] = addedPeak * 1024.0 / count;
    storage->releaseRef();
}
BENCHMARK(BM_RelistPass)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The rows alone: one transaction of DELETE and N inserts.
void sqliteRows(benchmark::State& state, bool reuse)
{
    enterWorkDir();
    const int64_t count = state.range(0);
    std::vector<std::string> keys;
    keys.reserve(count);
    for (int64_t i = 0; i < count; ++i) keys.push_back(keyOf(i));
    const std::string path = reuse ? "baseline_reuse.db" : "baseline_prepare.db";
    std::remove(path.c_str());
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db,
                 "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA cache_size=-4096;"
                 "CREATE TABLE objects (key TEXT PRIMARY KEY,deleted INTEGER DEFAULT 0,size INTEGER);"
                 "CREATE INDEX idx_deleted_key ON objects(deleted, key);",
                 nullptr, nullptr, nullptr);
    const char* insertSql = "INSERT INTO objects (key, size, deleted) VALUES (?, ?, 0);";
    for (auto _ : state) {
        sqlite3_exec(db, "BEGIN; DELETE FROM objects;", nullptr, nullptr, nullptr);
        sqlite3_stmt* stmt = nullptr;
        if (reuse) sqlite3_prepare_v2(db, insertSql, -1, &stmt, nullptr);
        for (const std::string& key : keys) {
            if (reuse) {
                sqlite3_reset(stmt);
            } else {
                sqlite3_prepare_v2(db, insertSql, -1, &stmt, nullptr);
            }
            sqlite3_bind_text(stmt, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
            sqlite3_bind_int64(stmt, 2, 10);
            sqlite3_step(stmt);
            if (!reuse) sqlite3_finalize(stmt);
        }
        if (reuse) sqlite3_finalize(stmt);
        sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
    }
    sqlite3_close(db);
    state.counters["objects/s"] =
        benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_SqliteRowsReused(benchmark::State& state) { sqliteRows(state, true); }
void BM_SqliteRowsPreparePerRow(benchmark::State& state) { sqliteRows(state, false); }
BENCHMARK(BM_SqliteRowsReused)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SqliteRowsPreparePerRow)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace
