// SQLite's allocator hooks: the bookkeeping of each call, a system allocator
// that refuses, and the running total against SQLite's own count
// (sqlite3_memory_used) while connections open and close on several threads.
// ctest-labels: threaded
// ctest-link: sqlite3
#include "Base/SQLiteMemoryHooks.h"
#include "SqlTestKit.h"
#include "TestSupport.h"
#include "sqlite/SQLiteMemoryBlockCache.h"
#include "sqlite/SQLiteMemoryLiveSet.h"
#include "sqlite/SqlSeam.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <cstdlib>
#include <random>
#include <thread>

using namespace Public::Base;

namespace {

void* refuse(void*, size_t)
{
    return nullptr;
}

uint64_t total()
{
    return SqlSeam::sqliteMemoryTotal();
}

// Released blocks are kept for SQLite's next allocations, except under the
// address checker, which must see each block at its own size.
bool keepsBlocks()
{
#if defined(__SANITIZE_ADDRESS__)
    return false;
#else
    return true;
#endif
}

// A block filled with a pattern of its own.
void fill(void* block, int size, unsigned seed)
{
    for (int i = 0; i < size; ++i) static_cast<unsigned char*>(block)[i] = static_cast<unsigned char>(seed + i * 7);
}

bool holds(const void* block, int size, unsigned seed)
{
    for (int i = 0; i < size; ++i) {
        if (static_cast<const unsigned char*>(block)[i] != static_cast<unsigned char>(seed + i * 7)) return false;
    }
    return true;
}

// The total once SQLite's one-time set-up has been made (one connection
// opened and closed).
uint64_t warmBaseline()
{
    SqlTestKit::connected()->disconnect();
    return total();
}

}  // namespace

TEST(SQLiteMemoryHooksTest, InstalledBeforeSQLiteStarts)
{
    EXPECT_TRUE(SqlSeam::sqliteMemoryHooksInstalled());
    auto db = SqlTestKit::connected();
    EXPECT_GT(total(), 0u);
    EXPECT_EQ(total(), static_cast<uint64_t>(sqlite3_memory_used()));
}

TEST(SQLiteMemoryHooksTest, EachCallKeepsTheTotal)
{
    const uint64_t base = total();
    void* hundred = _Base_Sqlite_MemMalloc(100);
    void* small = _Base_Sqlite_MemMalloc(28);
    ASSERT_TRUE(hundred && small);
    EXPECT_EQ(total() - base, 128u);
    EXPECT_EQ(_Base_Sqlite_MallocSize(hundred), 100);
    EXPECT_EQ(_Base_Sqlite_MallocSize(small), 28);

    void* grown = _Base_Sqlite_MemRealloc(hundred, 300);
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(total() - base, 328u);
    EXPECT_EQ(_Base_Sqlite_MallocSize(grown), 300);
    if (grown != hundred) {
        EXPECT_EQ(_Base_Sqlite_MallocSize(hundred), 0);
    }

    // The system refuses: null, and nothing changes.
    SqlSeam::setSystemAllocator(nullptr, &refuse);
    EXPECT_EQ(_Base_Sqlite_MemRealloc(grown, 5000), nullptr);
    SqlSeam::setSystemAllocator(nullptr, nullptr);
    EXPECT_EQ(_Base_Sqlite_MallocSize(grown), 300);
    EXPECT_EQ(total() - base, 328u);

    // Null and foreign blocks: size 0, freeing null changes nothing.
    void* foreign = std::malloc(64);
    EXPECT_EQ(_Base_Sqlite_MallocSize(nullptr), 0);
    EXPECT_EQ(_Base_Sqlite_MallocSize(foreign), 0);
    std::free(foreign);
    _Base_Sqlite_MemFree(nullptr);
    EXPECT_EQ(total() - base, 328u);

    _Base_Sqlite_MemFree(grown);
    _Base_Sqlite_MemFree(small);
    EXPECT_EQ(total(), base);
    EXPECT_EQ(_Base_Sqlite_MallocSize(small), 0);

    // The steps behind the hooks report the sizes they handled.
    int outSize = 0;
    void* block = mem_malloc(40, &outSize);
    EXPECT_EQ(outSize, 40);
    int size = 0, realSize = 0;
    EXPECT_TRUE(getMemPtrRealSize(block, &size, &realSize));
    EXPECT_EQ(size, 40);
    EXPECT_EQ(realSize, 40);
    block = mem_remalloc(block, 40, 48, &outSize);
    EXPECT_EQ(outSize, 48);
    EXPECT_EQ(total() - base, 48u);
    mem_free(block);
    EXPECT_FALSE(getMemPtrRealSize(block, &size, &realSize));
    EXPECT_EQ(total(), base);
}

// Blocks of every kind the system hands out (small ones from the heap,
// large ones mapped on their own and unmapped when freed): each keeps its size
// and its bytes through resizes, and once released its address sizes 0
// without the hooks reading memory that is gone. A block from malloc resized
// through the hooks keeps its bytes and is counted from then on.
TEST(SQLiteMemoryHooksTest, LargeAndForeignBlocks)
{
    const uint64_t base = total();
    for (int size : {1, 24, 4096, 300000, 8 << 20}) {
        SCOPED_TRACE(size);
        char* block = static_cast<char*>(_Base_Sqlite_MemMalloc(size));
        ASSERT_NE(block, nullptr);
        std::memset(block, 'a', static_cast<size_t>(size));
        EXPECT_EQ(_Base_Sqlite_MallocSize(block), size);
        char* grown = static_cast<char*>(_Base_Sqlite_MemRealloc(block, size * 3));
        ASSERT_NE(grown, nullptr);
        EXPECT_EQ(_Base_Sqlite_MallocSize(grown), size * 3);
        EXPECT_EQ(total() - base, static_cast<uint64_t>(size) * 3);
        EXPECT_EQ(grown[0], 'a');
        EXPECT_EQ(grown[size - 1], 'a');
        if (grown != block) {
            EXPECT_EQ(_Base_Sqlite_MallocSize(block), 0);
        }
        _Base_Sqlite_MemFree(grown);
        EXPECT_EQ(_Base_Sqlite_MallocSize(grown), 0);
        EXPECT_EQ(total(), base);
    }

    char* foreign = static_cast<char*>(std::malloc(100));
    ASSERT_NE(foreign, nullptr);
    for (int i = 0; i < 100; ++i) foreign[i] = static_cast<char>(i);
    char* adopted = static_cast<char*>(_Base_Sqlite_MemRealloc(foreign, 200));
    ASSERT_NE(adopted, nullptr);
    EXPECT_EQ(_Base_Sqlite_MallocSize(adopted), 200);
    EXPECT_EQ(total() - base, 200u);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(adopted[i], static_cast<char>(i)) << i;
    _Base_Sqlite_MemFree(adopted);
    EXPECT_EQ(total(), base);

    // A foreign block given to the release is released as it is.
    _Base_Sqlite_MemFree(std::malloc(40));
    EXPECT_EQ(total(), base);
}

// The live set alone, on addresses that are never read: neighbours 8 and 16
// bytes apart (the ones off the 16-byte grid are kept aside), both sides of
// a leaf's and a middle table's border, the ends of the 48-bit space and
// addresses above it.
TEST(SQLiteMemoryHooksTest, LiveSetAddresses)
{
    auto live = std::make_unique<SQLiteMemoryLiveSet>();
    const uintptr_t twoMB = uintptr_t(1) << 21, middle = uintptr_t(1) << 35, top = uintptr_t(1) << 48;
    const std::vector<uintptr_t> addresses = {8,          16,         twoMB - 8,      twoMB,     twoMB + 8,
                                              middle - 8, middle,     0x7f0012345678, top - 8,   top,
                                              top + 8,    ~uintptr_t(7), 0x55aa55aa55aa55a8};
    auto at = [](uintptr_t address) { return reinterpret_cast<const void*>(address); };
    for (uintptr_t address : addresses) {
        ASSERT_FALSE(live->contains(at(address))) << std::hex << address;
        ASSERT_TRUE(live->insert(at(address))) << std::hex << address;
    }
    for (uintptr_t address : addresses) {
        EXPECT_TRUE(live->contains(at(address))) << std::hex << address;
        // Inside a live block or unaligned: not a block of its own.
        EXPECT_FALSE(live->contains(at(address + 4))) << std::hex << address;
    }
    EXPECT_FALSE(live->contains(at(24)));
    EXPECT_FALSE(live->contains(at(0)));
    for (size_t i = 0; i < addresses.size(); i += 2) EXPECT_TRUE(live->erase(at(addresses[i])));
    for (size_t i = 0; i < addresses.size(); ++i) {
        EXPECT_EQ(live->contains(at(addresses[i])), i % 2 == 1) << std::hex << addresses[i];
        EXPECT_EQ(live->erase(at(addresses[i])), i % 2 == 1) << std::hex << addresses[i];
        EXPECT_FALSE(live->contains(at(addresses[i])));
    }
    // An unaligned address has its own entry too.
    EXPECT_TRUE(live->insert(at(0x1003)));
    EXPECT_TRUE(live->contains(at(0x1003)));
    EXPECT_FALSE(live->contains(at(0x1000)));
    EXPECT_TRUE(live->erase(at(0x1003)));
    EXPECT_FALSE(live->contains(at(0x1003)));
}

// Tens of thousands of live blocks: the records grow and lose entries in
// any order, and every block keeps its own size throughout, also while other
// threads do the same.
TEST(SQLiteMemoryHooksTest, ManyBlocksKeepTheirSizes)
{
    auto churn = [](unsigned seed, bool checkReleased) {
        const int count = 20000;
        std::vector<std::pair<void*, int> > blocks;
        for (int i = 0; i < count; ++i) {
            const int size = 1 + static_cast<int>((i * 7919u + seed) % 1000);
            blocks.emplace_back(_Base_Sqlite_MemMalloc(size), size);
            ASSERT_NE(blocks.back().first, nullptr);
        }
        std::mt19937 random(seed);
        std::shuffle(blocks.begin(), blocks.end(), random);
        for (size_t released = 0; released < blocks.size(); ++released) {
            if (released % 2500 == 0) {
                for (size_t i = released; i < blocks.size(); ++i)
                    ASSERT_EQ(_Base_Sqlite_MallocSize(blocks[i].first), blocks[i].second) << i;
            }
            _Base_Sqlite_MemFree(blocks[released].first);
            if (checkReleased) {
                ASSERT_EQ(_Base_Sqlite_MallocSize(blocks[released].first), 0);
            }
        }
    };
    const uint64_t base = total();
    churn(1, true);
    EXPECT_EQ(total(), base);

    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 4; ++t) threads.emplace_back([&churn, t] { churn(100 + t, false); });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(total(), base);
}

// Size classes: every size up to the largest kept block has a class at
// least as large and less than a step larger; larger sizes have none.
TEST(SQLiteMemoryHooksTest, BlockClasses)
{
    using Cache = SQLiteMemoryBlockCache;
    unsigned previous = 0;
    for (size_t bytes = 1; bytes <= Cache::kLargestBlock; ++bytes) {
        const unsigned blockClass = Cache::classOf(bytes);
        ASSERT_GE(blockClass, 1u) << bytes;
        ASSERT_LE(blockClass, Cache::kClasses) << bytes;
        ASSERT_GE(blockClass, previous) << bytes;
        const size_t step = bytes <= Cache::kLargestSmall ? Cache::kSmallStep : Cache::kLargeStep;
        ASSERT_GE(Cache::bytesOf(blockClass), bytes) << bytes;
        ASSERT_LT(Cache::bytesOf(blockClass), bytes + step) << bytes;
        ASSERT_EQ(Cache::bytesOf(blockClass) % 16, 0u) << bytes;
        previous = blockClass;
    }
    EXPECT_EQ(Cache::classOf(Cache::kLargestBlock), Cache::kClasses);
    EXPECT_EQ(Cache::classOf(Cache::kLargestBlock + 1), 0u);
    EXPECT_EQ(Cache::classOf(1u << 20), 0u);

    // A class keeps at most its share, then the caller frees.
    SQLiteMemoryBlockCache cache;
    const unsigned blockClass = Cache::classOf(100);
    size_t kept = 0;
    while (true) {
        void* block = std::malloc(Cache::bytesOf(blockClass));
        if (!cache.keep(block, blockClass)) {
            std::free(block);
            break;
        }
        ++kept;
    }
    EXPECT_EQ(kept, Cache::kKeptBytesPerClass / Cache::bytesOf(blockClass));
    EXPECT_EQ(cache.keptBytes(), kept * Cache::bytesOf(blockClass));
    EXPECT_EQ(cache.take(Cache::classOf(20)), nullptr);
    void* taken = cache.take(blockClass);
    EXPECT_NE(taken, nullptr);
    std::free(taken);
    EXPECT_EQ(cache.keptBytes(), (kept - 1) * Cache::bytesOf(blockClass));
    cache.releaseAll();
    EXPECT_EQ(cache.keptBytes(), 0u);
}

// SQLite's own calls (sqlite3_malloc, sqlite3_realloc, sqlite3_free) on
// blocks of every kept class and beyond: each keeps its size and bytes
// through resizes within a class, across classes and out of them, a
// released block's address sizes 0, the calls from elsewhere take SQLite's
// blocks, and a burst leaves at most each class's share kept.
TEST(SQLiteMemoryHooksTest, SQLiteBlocksAreKeptForReuse)
{
    auto db = SqlTestKit::connected();
    const uint64_t base = total();
    for (int size : {1, 8, 40, 56, 496, 497, 1008, 2424, 4080, 4081, 10000}) {
        SCOPED_TRACE(size);
        void* block = sqlite3_malloc(size);
        ASSERT_NE(block, nullptr);
        const int rounded = (size + 7) & ~7;
        EXPECT_EQ(_Base_Sqlite_MallocSize(block), rounded);
        EXPECT_EQ(total() - base, static_cast<uint64_t>(rounded));
        fill(block, size, 3);
        for (int resized : {size + 1, size + 200, size * 3, 16, 9000, size}) {
            void* moved = sqlite3_realloc(block, resized);
            ASSERT_NE(moved, nullptr) << resized;
            ASSERT_TRUE(holds(moved, std::min(size, resized), 3)) << resized;
            EXPECT_EQ(sqlite3_msize(moved), static_cast<sqlite3_uint64>((resized + 7) & ~7));
            EXPECT_EQ(total(), static_cast<uint64_t>(sqlite3_memory_used()));
            fill(moved, resized, 3);
            size = resized;
            block = moved;
        }
        sqlite3_free(block);
        EXPECT_EQ(_Base_Sqlite_MallocSize(block), 0);
        EXPECT_EQ(total(), base);
    }

    // A burst of 40,000 blocks of 8 bytes to 4 KB.
    std::vector<void*> burst;
    for (int i = 0; i < 40000; ++i) burst.push_back(sqlite3_malloc(8 + (i * 97) % 4072));
    for (void* block : burst) sqlite3_free(block);
    EXPECT_EQ(total(), base);
    const size_t kept = SqlSeam::sqliteMemoryKeptBytes();
    EXPECT_LE(kept, SQLiteMemoryBlockCache::kKeptBytesPerClass * SQLiteMemoryBlockCache::kClasses);
    if (keepsBlocks()) {
        EXPECT_GT(kept, SQLiteMemoryBlockCache::kKeptBytesPerClass);
    } else {
        EXPECT_EQ(kept, 0u);
    }
    EXPECT_EQ(total(), static_cast<uint64_t>(sqlite3_memory_used()));

    // SQLite's blocks through the calls from elsewhere, and theirs through
    // SQLite, in pairs that leave SQLite's own count right.
    void* engine = sqlite3_malloc(104);
    fill(engine, 104, 9);
    void* grown = _Base_Sqlite_MemRealloc(engine, 3000);
    ASSERT_NE(grown, nullptr);
    EXPECT_TRUE(holds(grown, 104, 9));
    EXPECT_EQ(_Base_Sqlite_MallocSize(grown), 3000);
    void* back = _Base_Sqlite_MemRealloc(grown, 104);
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(holds(back, 104, 9));
    sqlite3_free(back);
    _Base_Sqlite_MemFree(sqlite3_malloc(24));
    sqlite3_free(_Base_Sqlite_MemMalloc(24));
    EXPECT_EQ(total(), base);
    EXPECT_EQ(total(), static_cast<uint64_t>(sqlite3_memory_used()));
}

// SQLite stopped and started with memory statistics off calls the hooks
// without its memory mutex: the blocks are then not kept (and the kept ones
// were given back when it stopped); started again with them on, they are.
TEST(SQLiteMemoryHooksTest, KeptOnlyUnderSQLitesMemoryMutex)
{
    auto churn = [] {
        std::vector<void*> blocks;
        for (int i = 0; i < 1000; ++i) blocks.push_back(sqlite3_malloc(16 + i % 300));
        for (void* block : blocks) sqlite3_free(block);
    };
    churn();
    ASSERT_EQ(sqlite3_shutdown(), SQLITE_OK);
    EXPECT_EQ(SqlSeam::sqliteMemoryKeptBytes(), 0u);
    ASSERT_EQ(sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0), SQLITE_OK);
    ASSERT_EQ(sqlite3_initialize(), SQLITE_OK);
    churn();
    EXPECT_EQ(SqlSeam::sqliteMemoryKeptBytes(), 0u);
    {
        auto db = SqlTestKit::connected();
        EXPECT_TRUE(db->_exec("test", __LINE__, SqlDB_Sql("create table t(v text)")));
        EXPECT_TRUE(db->_exec("test", __LINE__, SqlDB_Sql("insert into t values(?)") << Value("kept")));
        EXPECT_EQ(SqlTestKit::rowsOf(*db, "select v from t"), std::vector<std::string>{"kept"});
    }
    EXPECT_EQ(SqlSeam::sqliteMemoryKeptBytes(), 0u);

    ASSERT_EQ(sqlite3_shutdown(), SQLITE_OK);
    ASSERT_EQ(sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 1), SQLITE_OK);
    ASSERT_EQ(sqlite3_initialize(), SQLITE_OK);
    churn();
    EXPECT_EQ(SqlSeam::sqliteMemoryKeptBytes() > 0, keepsBlocks());
    EXPECT_EQ(total(), static_cast<uint64_t>(sqlite3_memory_used()));
}

// Threads allocating, resizing and releasing through SQLite at once: the
// kept blocks are shared under SQLite's memory mutex, and no block's bytes
// are touched by another thread.
TEST(SQLiteMemoryHooksTest, SQLiteBlocksOnThreads)
{
    const uint64_t base = total();
    std::vector<std::thread> threads;
    std::atomic<int> damaged{0};
    for (unsigned t = 0; t < 4; ++t) {
        threads.emplace_back([t, &damaged] {
            std::vector<std::pair<void*, int> > live(64, {nullptr, 0});
            for (int i = 0; i < 20000; ++i) {
                auto& slot = live[static_cast<size_t>(i * 31 + t) % live.size()];
                const unsigned seed = t * 1000 + static_cast<unsigned>(slot.second);
                if (slot.first != nullptr && !holds(slot.first, slot.second, seed)) ++damaged;
                const int size = 1 + (i * 53 + static_cast<int>(t)) % 700;
                if (i % 3 == 0 && slot.first != nullptr) {
                    slot.first = sqlite3_realloc(slot.first, size);
                    if (!holds(slot.first, std::min(size, slot.second), seed)) ++damaged;
                } else {
                    sqlite3_free(slot.first);
                    slot.first = sqlite3_malloc(size);
                }
                slot.second = size;
                fill(slot.first, size, t * 1000 + static_cast<unsigned>(size));
            }
            for (auto& slot : live) sqlite3_free(slot.first);
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(damaged.load(), 0);
    EXPECT_EQ(total(), base);
}

TEST(SQLiteMemoryHooksTest, SQLiteRunsOutOfMemoryCleanly)
{
    auto db = SqlTestKit::connected();
    const uint64_t base = total();
    SqlSeam::setSystemAllocator(
        [](size_t size) -> void* { return size > 100000 ? nullptr : std::malloc(size); }, nullptr);
    // A blob larger than any block the allocator still gives.
    SQLiteConnectionError error;
    EXPECT_FALSE(db->_query("test", __LINE__, SqlDB_Sql("select zeroblob(1000000) || zeroblob(1000000)"), false, &error)
                     ->getRow(50, &error));
    SqlSeam::setSystemAllocator(nullptr, nullptr);
    EXPECT_EQ(error.code, SQLITE_NOMEM);
    EXPECT_EQ(total(), static_cast<uint64_t>(sqlite3_memory_used()));
    EXPECT_GE(total(), base);
}

TEST(SQLiteMemoryHooksTest, TotalFollowsConnectionsOnThreads)
{
    const uint64_t base = warmBaseline();
    {
        std::vector<std::shared_ptr<SQLiteConnection> > open;
        for (int i = 0; i < 10; ++i) {
            open.push_back(SqlTestKit::connected());
            ASSERT_TRUE(open.back()->_exec("test", __LINE__, SqlDB_Sql("create table t(v text)")));
        }
        EXPECT_GT(total(), base);
        EXPECT_EQ(total(), static_cast<uint64_t>(sqlite3_memory_used()));
    }
    EXPECT_EQ(total(), base);

    // Eight threads, each on its own connection, allocating as they write.
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([] {
            auto db = SqlTestKit::connected();
            db->_exec("test", __LINE__, SqlDB_Sql("create table t(v text)"));
            for (int round = 0; round < 20; ++round) {
                std::vector<SqlDB_Sql> rows;
                for (int i = 0; i < 50; ++i) rows.push_back(SqlDB_Sql("insert into t values(?)") << Value(std::string(100 + i, 'x')));
                EXPECT_TRUE(db->_exec("test", __LINE__, rows));
            }
            EXPECT_EQ(db->_count("test", __LINE__, SqlDB_Sql("select * from t")), 1000u);
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(total(), base);
    EXPECT_EQ(total(), static_cast<uint64_t>(sqlite3_memory_used()));
}

// python3's sqlite3 module starts SQLite before libQKBase is loaded: SQLite
// keeps its own allocator and the hooks count nothing.
TEST(SQLiteMemoryHooksTest, RefusedWhenSQLiteStartedFirst)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "python3 does not run under this build's thread checker";
#endif
    std::string preload;
#if defined(__SANITIZE_ADDRESS__)
    preload = "ASAN_OPTIONS=detect_leaks=0 LD_PRELOAD=$(gcc -print-file-name=libasan.so) ";
#endif
    const std::string script =
        "import ctypes, sqlite3, sys\n"
        "sqlite3.connect(':memory:').execute('create table t(x)')\n"
        "lib = ctypes.CDLL(sys.argv[1])\n"
        "installed = lib._ZN6Public4Base7SqlSeam26sqliteMemoryHooksInstalledEv\n"
        "installed.restype = ctypes.c_bool\n"
        "total = lib._ZN6Public4Base7SqlSeam17sqliteMemoryTotalEv\n"
        "total.restype = ctypes.c_uint64\n"
        "db = sqlite3.connect(':memory:')\n"
        "db.execute('create table t(x)')\n"
        "db.executemany('insert into t values(?)', [(i,) for i in range(1000)])\n"
        "print(installed(), total())\n";
    TestSupport::TempDir dir;
    const std::string path = dir.file("refused.py");
    FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs(script.c_str(), file);
    std::fclose(file);
    int status = -1;
    const std::string out = TestSupport::runCommand(
        preload + "python3 " + path + " " + TestSupport::shellQuote(QK_BINARY_DIR "/lib/libQKBase.so"), &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "False 0\n");
}
