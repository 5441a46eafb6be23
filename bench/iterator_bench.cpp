// Folder listing latency over the storage's object index: the index's
// one-level listing plus the file iterator the server walks, built and walked
// as S3Storage::getFileIterator does (the storage itself needs a bucket; its
// path checks are left out). StartupWalk lists every folder of the tree, as
// the server does at start-up. Folders: the root "", one camera folder (365 day
// folders of 60 recordings) and one day folder.
//
//   cold   the 60-second listing cache expired before every listing
//   warm   the listing served from that cache
//
// Baselines, on a second connection to the same database file:
//   RawRange     one prepared SELECT over the prefix's key range, every row
//                read with the C API (what the index's query costs alone)
//   RawSkipScan  the same folder level read by seeking past each sub-folder
//                (one LIMIT 1 lookup per entry): a listing that does not
//                read every key below the folder
//
// Log entries above WARN (the plug-in's default "logLevel" 3) are not made;
// IteratorWarmDefaultLog keeps the library's default print level, under
// which the iterator's trace line of every entry is printed (send stdout to
// /dev/null and the results to --benchmark_out).
#include "S3CacheManager.h"
#include "S3FileIter.h"

#include "Base/PrintLog.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace Public::Base;

namespace {

const int kDays = 365;
const int kFilesPerDay = 60;
const int kRowsPerCamera = kDays * kFilesPerDay;
// 2025-07-01 00:00:00 UTC: the year of days spans two year folders.
const time_t kFirstDay = 1751328000;

enum Place { Root = 0, Camera = 1, Leaf = 2 };

std::atomic<int64_t> gNowNs{1000000000000LL};

std::chrono::steady_clock::time_point benchClock()
{
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(gNowNs.load()));
}

std::string dayFolder(int camera, int day)
{
    const time_t t = kFirstDay + static_cast<time_t>(day) * 86400;
    struct tm parts;
    gmtime_r(&t, &parts);
    char folder[64];
    std::snprintf(folder, sizeof(folder), "hi/cam%d/%04d/%02d/%02d/", camera, parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday);
    return folder;
}

// Row i: camera i / 21900, then day, then one recording a minute from 08:00.
ObjectInfo rowOf(int64_t i)
{
    const int camera = static_cast<int>(i / kRowsPerCamera);
    const int day = static_cast<int>(i % kRowsPerCamera / kFilesPerDay);
    const int file = static_cast<int>(i % kFilesPerDay);
    const long long startMs = (static_cast<long long>(kFirstDay) + day * 86400LL + 8 * 3600 + file * 60) * 1000;
    ObjectInfo row;
    row.key = dayFolder(camera, day) + std::to_string(startMs) + "_60000.mkv";
    row.size = 6000000 + static_cast<uint64_t>(i % 1000);
    return row;
}

std::string prefixOf(int place)
{
    switch (place) {
    case Root: return "";
    case Camera: return "hi/cam0/";
    default: return dayFolder(0, 200);
    }
}

const char* placeName(int place)
{
    static const char* const names[] = {"root", "camera", "leaf"};
    return names[place];
}

// The same bound the index uses: last byte plus one; empty for "".
std::string upperBound(const std::string& prefix)
{
    if (prefix.empty()) return std::string();
    std::string bound = prefix;
    bound.back() = static_cast<char>(bound.back() + 1);
    return bound;
}

long long fileSize(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

// One index of a given row count, built once per process.
struct Index {
    std::string dbPath;
    std::unique_ptr<S3CacheManager> manager;
    sqlite3* raw = nullptr;
    double buildSeconds = 0;
    double bytesPerRow = 0;

    ~Index()
    {
        sqlite3_close(raw);
        manager.reset();
        for (const char* suffix : {"", "-wal", "-shm", ".backup"}) std::remove((dbPath + suffix).c_str());
        rmdir(dbPath.substr(0, dbPath.rfind('/')).c_str());
    }
};

// covering: with a second index on (deleted, key, size), so a listing reads
// the size from the index instead of one table row per entry (an experiment:
// the index's schema has no such index).
Index& indexOf(int64_t rows, bool covering = false)
{
    static std::map<std::pair<int64_t, bool>, std::unique_ptr<Index>> indexes;
    std::unique_ptr<Index>& slot = indexes[std::make_pair(rows, covering)];
    if (slot) return *slot;

    char pattern[] = "/tmp/iterator_bench.XXXXXX";
    if (!mkdtemp(pattern)) std::abort();
    slot.reset(new Index);
    Index& index = *slot;
    setprintloglevel(LOG_Level_WARN);
    index.dbPath = std::string(pattern) + "/archive_cache.db";

    S3CacheManagerOptions options;
    options.clock = &benchClock;
    options.backupInterval = std::chrono::hours(24 * 365);
    index.manager.reset(new S3CacheManager(index.dbPath, nullptr, "archive", options));

    std::vector<ObjectInfo> listing;
    listing.reserve(static_cast<size_t>(rows));
    for (int64_t i = 0; i < rows; ++i) listing.push_back(rowOf(i));
    std::vector<ObjectInfo> written;
    const auto start = std::chrono::steady_clock::now();
    if (!index.manager->refreshCache(listing, written) || written.size() != listing.size()) std::abort();
    index.buildSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    if (sqlite3_open_v2(index.dbPath.c_str(), &index.raw, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) std::abort();
    // The same page cache as the index's connection.
    sqlite3_exec(index.raw, "PRAGMA cache_size=-4096;", nullptr, nullptr, nullptr);
    if (covering &&
        sqlite3_exec(index.raw, "CREATE INDEX idx_deleted_key_size ON objects(deleted, key, size);", nullptr, nullptr,
                     nullptr) != SQLITE_OK) {
        std::abort();
    }
    // Rows still in the write-ahead log go to the file, so its size is the
    // index's size.
    sqlite3_exec(index.raw, "PRAGMA wal_checkpoint(TRUNCATE);", nullptr, nullptr, nullptr);
    index.bytesPerRow = static_cast<double>(fileSize(index.dbPath) + fileSize(index.dbPath + "-wal")) / rows;
    std::fprintf(stderr, "index %lld rows: built in %.2f s, %lld bytes (+%lld WAL), %.1f B/row\n",
                 static_cast<long long>(rows), index.buildSeconds, fileSize(index.dbPath),
                 fileSize(index.dbPath + "-wal"), index.bytesPerRow);
    return index;
}

struct Walked {
    int64_t entries = 0;
    uint64_t checksum = 0;
};

// getFileIterator's work: the listing, the sub-folder check, the iterator,
// then the server's walk over every entry.
Walked listThroughIterator(S3CacheManager& manager, const std::string& prefix)
{
    S3CacheManager::SharedListing listing = manager.folderListing(prefix, "/");
    const bool valid = std::all_of(listing->subDirs.begin(), listing->subDirs.end(),
                                   [&](const std::string& subDir) { return subDir.size() > prefix.size(); });
    if (!valid) std::abort();
    S3FileIter* iterator = new S3FileIter(std::move(listing));
    Walked walked;
    int code = 0;
    while (nx_spl::FileInfo* info = iterator->next(&code)) {
        ++walked.entries;
        walked.checksum += info->size + static_cast<unsigned char>(info->url[1]);
    }
    iterator->releaseRef();
    return walked;
}

// The server's walk at start-up: every folder of the tree listed through the
// iterator, depth first, each sub-folder as the iterator names it.
void walkTree(S3CacheManager& manager, const std::string& prefix, Walked& walked)
{
    std::vector<std::string> subFolders;
    S3FileIter* iterator = new S3FileIter(manager.folderListing(prefix, "/"));
    int code = 0;
    while (nx_spl::FileInfo* info = iterator->next(&code)) {
        ++walked.entries;
        walked.checksum += info->size;
        if (info->type == nx_spl::isDir) subFolders.push_back(std::string(info->url + 1) + "/");
    }
    iterator->releaseRef();
    for (const std::string& subFolder : subFolders) walkTree(manager, subFolder, walked);
}

void setCounters(benchmark::State& state, const Index& index, int64_t entries, int64_t rowsRead)
{
    state.counters["entries"] = static_cast<double>(entries);
    state.counters["rows_read"] = static_cast<double>(rowsRead);
    state.counters["B/row"] = index.bytesPerRow;
    state.SetLabel(placeName(static_cast<int>(state.range(1))));
}

// Rows below a place, as the layout puts them.
int64_t rowsBelow(int64_t rows, int place)
{
    switch (place) {
    case Root: return rows;
    case Camera: return rows < kRowsPerCamera ? rows : kRowsPerCamera;
    default: return kFilesPerDay;
    }
}

void BM_Iterator(benchmark::State& state, bool cold, LOG_Level printLevel = LOG_Level_WARN, bool covering = false)
{
    setprintloglevel(printLevel);
    const int64_t rows = state.range(0);
    const int place = static_cast<int>(state.range(1));
    Index& index = indexOf(rows, covering);
    const std::string prefix = prefixOf(place);
    Walked walked = listThroughIterator(*index.manager, prefix);
    for (auto _ : state) {
        // Past the 60-second lifetime: the next listing reads the database.
        if (cold) gNowNs += 61LL * 1000000000LL;
        walked = listThroughIterator(*index.manager, prefix);
        benchmark::DoNotOptimize(walked.checksum);
    }
    // A cold listing reads one row per entry and the row past the folder.
    setCounters(state, index, walked.entries, cold ? walked.entries + 1 : 0);
    setprintloglevel(LOG_Level_WARN);
}

// The index's listing alone, without the iterator: splits the iterator's
// share (copies of every entry, a trace entry packed per entry) from the
// listing's.
void BM_Listing(benchmark::State& state, bool cold)
{
    const int64_t rows = state.range(0);
    const int place = static_cast<int>(state.range(1));
    Index& index = indexOf(rows);
    const std::string prefix = prefixOf(place);
    size_t entries = 0;
    for (auto _ : state) {
        if (cold) gNowNs += 61LL * 1000000000LL;
        const S3CacheManager::SharedListing listing = index.manager->folderListing(prefix, "/");
        entries = listing->subDirs.size() + listing->objects.size();
        benchmark::DoNotOptimize(entries);
    }
    setCounters(state, index, static_cast<int64_t>(entries), cold ? static_cast<int64_t>(entries) + 1 : 0);
}

// The whole tree walked once per iteration, every listing cold.
void BM_StartupWalk(benchmark::State& state)
{
    const int64_t rows = state.range(0);
    Index& index = indexOf(rows);
    Walked walked;
    for (auto _ : state) {
        gNowNs += 61LL * 1000000000LL;
        walked = Walked();
        walkTree(*index.manager, "", walked);
        benchmark::DoNotOptimize(walked.checksum);
    }
    state.counters["entries"] = static_cast<double>(walked.entries);
    state.counters["B/row"] = index.bytesPerRow;
}

void BM_ListingCold(benchmark::State& state) { BM_Listing(state, true); }
void BM_ListingWarm(benchmark::State& state) { BM_Listing(state, false); }

void BM_IteratorCold(benchmark::State& state) { BM_Iterator(state, true); }
void BM_IteratorWarm(benchmark::State& state) { BM_Iterator(state, false); }
void BM_IteratorColdCovering(benchmark::State& state) { BM_Iterator(state, true, LOG_Level_WARN, true); }
void BM_IteratorWarmDefaultLog(benchmark::State& state) { BM_Iterator(state, false, LOG_Level_DEBUG); }

// The index's range query alone: every row below the prefix, in key order.
void BM_RawRangeOn(benchmark::State& state, bool covering)
{
    const int64_t rows = state.range(0);
    const int place = static_cast<int>(state.range(1));
    Index& index = indexOf(rows, covering);
    const std::string prefix = prefixOf(place);
    const std::string bound = upperBound(prefix);
    const char* sql = bound.empty()
                          ? "SELECT key, size FROM objects WHERE deleted = 0 AND key >= ? ORDER BY key;"
                          : "SELECT key, size FROM objects WHERE deleted = 0 AND key >= ? AND key < ? ORDER BY key;";
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(index.raw, sql, -1, &stmt, nullptr) != SQLITE_OK) std::abort();
    int64_t read = 0;
    for (auto _ : state) {
        sqlite3_reset(stmt);
        sqlite3_bind_text(stmt, 1, prefix.data(), static_cast<int>(prefix.size()), SQLITE_STATIC);
        if (!bound.empty()) sqlite3_bind_text(stmt, 2, bound.data(), static_cast<int>(bound.size()), SQLITE_STATIC);
        uint64_t checksum = 0;
        read = 0;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            const unsigned char* key = sqlite3_column_text(stmt, 0);
            checksum += static_cast<uint64_t>(sqlite3_column_bytes(stmt, 0)) + key[0] +
                        static_cast<uint64_t>(sqlite3_column_int64(stmt, 1));
            ++read;
        }
        benchmark::DoNotOptimize(checksum);
    }
    sqlite3_finalize(stmt);
    if (read != rowsBelow(rows, place)) state.SkipWithError("row count wrong");
    setCounters(state, index, read, read);
}

void BM_RawRange(benchmark::State& state) { BM_RawRangeOn(state, false); }
void BM_RawRangeCovering(benchmark::State& state) { BM_RawRangeOn(state, true); }

// One folder level by seeking: the first key at or after the position; a key
// with a "/" past the prefix names a sub-folder, and the next seek starts
// after every key of that sub-folder.
void BM_RawSkipScan(benchmark::State& state)
{
    const int64_t rows = state.range(0);
    const int place = static_cast<int>(state.range(1));
    Index& index = indexOf(rows);
    const std::string prefix = prefixOf(place);
    const std::string bound = upperBound(prefix);
    sqlite3_stmt* atOrAfter = nullptr;
    sqlite3_stmt* after = nullptr;
    const char* atOrAfterSql = "SELECT key, size FROM objects WHERE deleted = 0 AND key >= ? ORDER BY key LIMIT 1;";
    const char* afterSql = "SELECT key, size FROM objects WHERE deleted = 0 AND key > ? ORDER BY key LIMIT 1;";
    if (sqlite3_prepare_v2(index.raw, atOrAfterSql, -1, &atOrAfter, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(index.raw, afterSql, -1, &after, nullptr) != SQLITE_OK) {
        std::abort();
    }
    int64_t entries = 0;
    int64_t read = 0;
    for (auto _ : state) {
        entries = 0;
        read = 0;
        uint64_t checksum = 0;
        std::string position = prefix;
        sqlite3_stmt* seek = atOrAfter;
        for (;;) {
            sqlite3_reset(seek);
            sqlite3_bind_text(seek, 1, position.data(), static_cast<int>(position.size()), SQLITE_TRANSIENT);
            if (sqlite3_step(seek) != SQLITE_ROW) break;
            ++read;
            const char* key = reinterpret_cast<const char*>(sqlite3_column_text(seek, 0));
            const std::string found(key, static_cast<size_t>(sqlite3_column_bytes(seek, 0)));
            if (!bound.empty() && found >= bound) break;
            const size_t slash = found.find('/', prefix.size());
            ++entries;
            if (slash == std::string::npos) {
                checksum += static_cast<uint64_t>(sqlite3_column_int64(seek, 1));
                position = found;
                seek = after;
            } else {
                // "a/b/" -> "a/b0": above every key below "a/b/".
                position = upperBound(found.substr(0, slash + 1));
                checksum += slash;
                seek = atOrAfter;
            }
        }
        benchmark::DoNotOptimize(checksum);
    }
    sqlite3_finalize(atOrAfter);
    sqlite3_finalize(after);
    setCounters(state, index, entries, read);
}

void places(benchmark::internal::Benchmark* b)
{
    for (int64_t rows : {100000LL, 1000000LL}) {
        for (int place : {Root, Camera, Leaf}) b->Args({rows, place});
    }
}

}  // namespace

BENCHMARK(BM_IteratorCold)->Apply(places)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IteratorWarm)->Apply(places)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IteratorWarmDefaultLog)->Args({100000, Camera})->Args({100000, Leaf})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListingCold)->Args({100000, Leaf})->Args({1000000, Leaf})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListingWarm)->Args({100000, Leaf})->Args({1000000, Leaf})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawRange)->Apply(places)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IteratorColdCovering)->Args({100000, Leaf})->Args({1000000, Leaf})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawRangeCovering)->Args({100000, Leaf})->Args({1000000, Leaf})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawSkipScan)->Apply(places)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StartupWalk)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(1);
