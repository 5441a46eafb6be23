#pragma once
// The rows both SQL benchmark programs write and read, so the layer and its
// baseline (SQLite alone) do the same work.

#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace SqlBenchRows {

constexpr int kRows = 100000;
constexpr int kBatch = 1000;
constexpr int kDumpTables = 20;
constexpr int kDumpRowsPerTable = 5000;
// Rows of about 1 KiB make a database of about 100 MB to back up.
constexpr int kBackupRows = 100000;

inline const char* createTable()
{
    return "create table t(id integer primary key, name text, value real)";
}

inline std::string nameOf(int i)
{
    return "camera-" + std::to_string(i % 977) + "/it's " + std::to_string(i);
}

inline double valueOf(int i)
{
    return i * 0.125 + 1.0 / (1 + i % 7);
}

// The insert of row i as an application writes it by hand.
inline std::string insertText(int i)
{
    std::string name = nameOf(i);
    std::string quoted;
    for (char c : name) {
        quoted += c;
        if (c == '\'') quoted += '\'';
    }
    char number[64];
    std::snprintf(number, sizeof(number), "%.17g", valueOf(i));
    return "insert into t(id, name, value) values(" + std::to_string(i) + ", '" + quoted + "', " + number + ")";
}

// A fresh folder for the files of one benchmark, removed with its files when
// the program ends (the backup source alone is about 100 MB).
inline std::string scratchFolder()
{
    static std::vector<std::string> folders;
    static const bool cleanupRegistered = [] {
        std::atexit([] {
            for (const std::string& folder : folders) std::system(("rm -rf '" + folder + "'").c_str());
        });
        return true;
    }();
    (void)cleanupRegistered;
    char pattern[] = "/tmp/sqlbench.XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (made == nullptr) std::abort();
    folders.push_back(made);
    return made;
}

// A file database of tables t0.. each holding rows of about rowBytes, made
// with SQLite alone (once per path).
inline void makeSourceDatabase(const std::string& path, int tables, int rows, int rowBytes)
{
    if (::access(path.c_str(), F_OK) == 0) return;
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, "pragma synchronous=OFF; begin;", nullptr, nullptr, nullptr);
    const std::string filler(static_cast<size_t>(rowBytes), 'x');
    for (int t = 0; t < tables; ++t) {
        const std::string table = "t" + std::to_string(t);
        sqlite3_exec(db, ("create table " + table + "(id integer primary key, name text, value real, data blob)").c_str(),
                     nullptr, nullptr, nullptr);
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(db, ("insert into " + table + " values(?, ?, ?, ?)").c_str(), -1, &insert, nullptr);
        for (int i = 0; i < rows; ++i) {
            sqlite3_bind_int(insert, 1, i);
            const std::string name = nameOf(i);
            sqlite3_bind_text(insert, 2, name.c_str(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
            sqlite3_bind_double(insert, 3, valueOf(i));
            sqlite3_bind_blob(insert, 4, filler.data(), static_cast<int>(filler.size()), SQLITE_STATIC);
            sqlite3_step(insert);
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
    }
    sqlite3_exec(db, "commit;", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

// The shared source files: kBackupRows rows of 1 KiB, and kDumpTables tables.
inline std::string backupSource()
{
    static const std::string path = scratchFolder() + "/backup-source.db";
    makeSourceDatabase(path, 1, kBackupRows, 1000);
    return path;
}

inline std::string dumpSource()
{
    static const std::string path = scratchFolder() + "/dump-source.db";
    makeSourceDatabase(path, kDumpTables, kDumpRowsPerTable, 40);
    return path;
}

// Where a write benchmark writes: memory, a file with synchronous=OFF, or a
// file with SQLite's defaults.
enum Target { Memory = 0, FileSyncOff = 1, FileDefault = 2 };

inline std::string targetName(int target, const std::string& folder)
{
    return target == Memory ? std::string(":memory:") : folder + "/rows.db";
}

// SQLite's allocation calls as a parse makes them: blocks of 8-200 bytes
// kept in a window of 256 live ones, each released 256 allocations later.
// Returns a checksum so the calls stay.
inline uint64_t allocationCycles(int count)
{
    void* live[256] = {};
    uint64_t sum = 0;
    for (int i = 0; i < count; ++i) {
        void*& slot = live[i & 255];
        sqlite3_free(slot);
        slot = sqlite3_malloc(8 + (i * 37) % 193);
        sum += static_cast<uint64_t>(sqlite3_msize(slot));
    }
    for (void* block : live) sqlite3_free(block);
    return sum;
}

// threads threads, each inserting rowsEach rows into its own ":memory:"
// database through SQLite's own calls (prepare once, bind and step, 1000 rows
// a transaction): what SQLite's allocator is measured with.
inline bool insertFromThreads(int threads, int rowsEach)
{
    std::vector<std::thread> workers;
    std::vector<int> failed(static_cast<size_t>(threads), 0);
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([t, rowsEach, &failed] {
            sqlite3* db = nullptr;
            sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
            sqlite3_exec(db, createTable(), nullptr, nullptr, nullptr);
            sqlite3_stmt* insert = nullptr;
            sqlite3_prepare_v2(db, "insert into t(id, name, value) values(?, ?, ?)", -1, &insert, nullptr);
            for (int first = 0; first < rowsEach; first += kBatch) {
                sqlite3_exec(db, "begin", nullptr, nullptr, nullptr);
                for (int i = first; i < first + kBatch && i < rowsEach; ++i) {
                    const std::string name = nameOf(i);
                    sqlite3_bind_int(insert, 1, i);
                    sqlite3_bind_text(insert, 2, name.c_str(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
                    sqlite3_bind_double(insert, 3, valueOf(i));
                    if (sqlite3_step(insert) != SQLITE_DONE) failed[static_cast<size_t>(t)] = 1;
                    sqlite3_reset(insert);
                }
                sqlite3_exec(db, "commit", nullptr, nullptr, nullptr);
            }
            sqlite3_finalize(insert);
            sqlite3_close(db);
        });
    }
    for (std::thread& worker : workers) worker.join();
    for (int f : failed)
        if (f) return false;
    return true;
}

}  // namespace SqlBenchRows
