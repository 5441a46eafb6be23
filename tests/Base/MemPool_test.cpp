// ctest-labels: threaded
#include "Base/MemPool_Dynamic.h"
#include "Base/MemPool_Static.h"
#include "Base/PrintLog.h"

#include "Base/MemPoolSeam.h"
#include "Eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace Public::Base;

namespace {

// A reference model of the buddy rules, kept in unit numbers: the unit count
// is the largest that fits heads, nodes and data into the buffer; free lists
// are deques whose front is the list head; a freed block joins only the
// block heading its level's list when that one starts right after it.
class BuddyModel {
public:
    explicit BuddyModel(uint64_t poolSize)
    {
        const uint64_t buffer = poolSize + 16 * (poolSize / 256) + 16;
        if (buffer > 0xFFFFFFFFULL) return;
        for (uint64_t n = poolSize / 256; n > 0; --n) {
            if (8 * (log2Floor(n) + 1) + 16 * n + 256 * n <= buffer) {
                units = n;
                break;
            }
        }
        if (units == 0) return;
        top = log2Floor(units);
        lists.resize(top + 1);
        levelAt.assign(units, -1);
        for (uint64_t start = 0; start < units;) {
            const int level = log2Floor(units - start);
            lists[level].push_front(start);
            levelAt[start] = level;
            start += 1ULL << level;
        }
    }

    static int log2Floor(uint64_t v)
    {
        int l = -1;
        while (v != 0) {
            v >>= 1;
            ++l;
        }
        return l;
    }

    static int levelFor(uint64_t size)
    {
        int level = 0;
        while ((256ULL << level) < size) ++level;
        return level;
    }

    // Unit of the block, or -1.
    int64_t malloc(uint64_t size, uint64_t& realSize)
    {
        const int level = levelFor(size);
        if (units == 0 || level > top) return -1;
        int from = level;
        while (from <= top && lists[from].empty()) ++from;
        if (from > top) return -1;
        const uint64_t start = lists[from].front();
        if (from == level) {
            lists[from].pop_front();
        } else {
            for (int j = from - 1; j >= level; --j) place(start + (1ULL << j), j);
            for (auto it = lists[from].begin(); it != lists[from].end(); ++it) {
                if (*it == start) {
                    lists[from].erase(it);
                    break;
                }
            }
        }
        levelAt[start] = level;
        realSize = 256ULL << level;
        return static_cast<int64_t>(start);
    }

    void free(uint64_t unit) { place(unit, levelAt[unit]); }

    int topLevel() const { return top; }
    uint64_t unitCount() const { return units; }

private:
    void place(uint64_t start, int level)
    {
        while (level < top && !lists[level].empty() && lists[level].front() == start + (1ULL << level)) {
            lists[level].pop_front();
            ++level;
        }
        lists[level].push_front(start);
        levelAt[start] = level;
    }

    uint64_t units = 0;
    int top = -1;
    std::vector<std::deque<uint64_t>> lists;
    std::vector<int> levelAt;
};

// The start of a fresh pool's data area: its top-level block is unit 0.
// Freeing it restores the fresh state.
char* dataStart(MemPool_Static& pool, int topLevel)
{
    unsigned int realSize = 0;
    char* base = static_cast<char*>(pool.Malloc(256u << topLevel, realSize));
    pool.Free(base);
    return base;
}

int64_t unitOf(const void* block, const char* base)
{
    return block == nullptr ? -1 : (static_cast<const char*>(block) - base) / 256;
}

// How many 256-byte blocks a fresh pool hands out before it runs dry.
size_t unitsServed(unsigned int poolSize)
{
    MemPool_Static pool(poolSize);
    size_t count = 0;
    unsigned int realSize = 0;
    while (pool.Malloc(1, realSize) != nullptr) ++count;
    return count;
}

}  // namespace

TEST(MemPoolStatic, UnitCountMatchesModel)
{
    EXPECT_EQ(unitsServed(1024), 3u);   // 4 units would need 8 bytes more than the buffer
    EXPECT_EQ(unitsServed(1040), 4u);
    EXPECT_EQ(unitsServed(768), 3u);
    EXPECT_EQ(unitsServed(255), 0u);
    EXPECT_EQ(unitsServed(0), 0u);
    for (unsigned int size = 0; size <= 20000; size += 7)
        ASSERT_EQ(unitsServed(size), BuddyModel(size).unitCount()) << size;
    // Multiples of 256 from 1024 up lose one unit.
    for (unsigned int units = 4; units <= 64; ++units) EXPECT_EQ(unitsServed(units * 256), units - 1) << units;
}

TEST(MemPoolStatic, SizeClasses)
{
    struct Case {
        unsigned int size;
        unsigned int realSize;
    };
    const Case cases[] = {{0, 256},     {1, 256},      {256, 256},     {257, 512},    {512, 512},
                          {513, 1024},  {4096, 4096},  {4097, 8192},   {65535, 65536}, {65536, 65536}};
    MemPool_Static pool(1 << 20);
    for (const Case& c : cases) {
        unsigned int realSize = 0;
        void* block = pool.Malloc(c.size, realSize);
        ASSERT_NE(block, nullptr) << c.size;
        EXPECT_EQ(realSize, c.realSize) << c.size;
        memset(block, 0x5A, realSize);
        pool.Free(block);
    }
}

TEST(MemPoolStatic, FailureLeavesRealSizeAlone)
{
    MemPool_Static small(1024);  // 3 units, top level 1
    unsigned int realSize = 12345;
    EXPECT_EQ(small.Malloc(513, realSize), nullptr);
    EXPECT_EQ(small.Malloc(0xFFFFFFFFu, realSize), nullptr);
    EXPECT_EQ(realSize, 12345u);

    MemPool_Static tiny(255);
    EXPECT_EQ(tiny.Malloc(0, realSize), nullptr);
    EXPECT_EQ(realSize, 12345u);
    int outside = 0;
    EXPECT_TRUE(tiny.Free(&outside));
}

// The 32-bit buffer size would wrap (to 0 for 0xF0F0F0F0); such pools are
// refused: no units, nothing allocated, every request fails.
TEST(MemPoolStatic, LayoutBeyond32BitsIsRefused)
{
    for (unsigned int size : {0xF0F0F0F0u, 0xF7777777u, 0xFFFFFFFFu}) {
        MemPool_Static pool(size);
        unsigned int realSize = 7;
        EXPECT_EQ(pool.Malloc(1, realSize), nullptr) << size;
        EXPECT_EQ(realSize, 7u);
        int outside = 0;
        EXPECT_TRUE(pool.Free(&outside));
    }
}

TEST(MemPoolStatic, SplitAndJoinIn1040BytePool)
{
    MemPool_Static pool(1040);  // 4 units, one level-2 block
    char* base = dataStart(pool, 2);
    unsigned int realSize = 0;
    void* first = pool.Malloc(1, realSize);
    EXPECT_EQ(unitOf(first, base), 0);
    EXPECT_EQ(realSize, 256u);
    // The split left a level-1 block at unit 2 and a level-0 block at unit 1.
    void* pair = pool.Malloc(512, realSize);
    EXPECT_EQ(unitOf(pair, base), 2);
    void* single = pool.Malloc(256, realSize);
    EXPECT_EQ(unitOf(single, base), 1);
    pool.Free(pair);
    pool.Free(single);

    // Unit 0 joins unit 1, then the pair at unit 2: the pool is whole again.
    pool.Free(first);
    EXPECT_EQ(unitOf(pool.Malloc(1024, realSize), base), 0);
    EXPECT_EQ(realSize, 1024u);
}

TEST(MemPoolStatic, FreeOrderDecidesFragmentationIn768BytePool)
{
    MemPool_Static pool(768);  // 3 units, top level 1
    char* base = dataStart(pool, 1);
    unsigned int realSize = 0;

    auto takeAll = [&] {
        std::vector<void*> blocks;
        for (int i = 0; i < 3; ++i) blocks.push_back(pool.Malloc(256, realSize));
        EXPECT_EQ(unitOf(blocks[0], base), 2);
        EXPECT_EQ(unitOf(blocks[1], base), 0);
        EXPECT_EQ(unitOf(blocks[2], base), 1);
        EXPECT_EQ(pool.Malloc(1, realSize), nullptr);
        return blocks;
    };

    // Units 2, 0, 1: each right neighbour is hidden behind another head.
    std::vector<void*> blocks = takeAll();
    pool.Free(blocks[0]);
    pool.Free(blocks[1]);
    pool.Free(blocks[2]);
    EXPECT_EQ(pool.Malloc(512, realSize), nullptr);

    // Start again from a fresh pool and free 1, 0, 2: the pair at 0 forms.
    MemPool_Static again(768);
    base = dataStart(again, 1);
    std::vector<void*> taken;
    for (int i = 0; i < 3; ++i) taken.push_back(again.Malloc(256, realSize));
    again.Free(taken[2]);
    again.Free(taken[1]);
    again.Free(taken[0]);
    EXPECT_EQ(unitOf(again.Malloc(512, realSize), base), 0);
    EXPECT_EQ(realSize, 512u);
}

TEST(MemPoolStatic, PointerIntoFirstUnitFreesTheBlock)
{
    MemPool_Static pool(1040);
    char* base = dataStart(pool, 2);
    unsigned int realSize = 0;
    char* block = static_cast<char*>(pool.Malloc(1024, realSize));
    ASSERT_EQ(block, base);
    pool.Free(block + 255);
    EXPECT_EQ(pool.Malloc(1024, realSize), base);
    // Before and past the data area: ignored.
    EXPECT_TRUE(pool.Free(base - 1));
    EXPECT_TRUE(pool.Free(base + 1024));
    EXPECT_EQ(pool.Malloc(1, realSize), nullptr);
}

// 10^5 random operations per pool size against the model: the same address
// (or failure) and size every time, no two live blocks overlapping, and every
// block's bytes untouched by the pool while it is out (ASan watches the rest).
TEST(MemPoolStatic, MatchesModelOverRandomOperations)
{
    const unsigned int sizes[] = {768, 1040, 64 * 1024 + 4000, 300 * 1024 + 123, 1 << 20};
    std::mt19937_64 rng(119);
    for (unsigned int poolSize : sizes) {
        MemPool_Static pool(poolSize);
        BuddyModel model(poolSize);
        ASSERT_GE(model.topLevel(), 0);
        char* base = dataStart(pool, model.topLevel());

        struct Live {
            char* block;
            uint64_t realSize;
            unsigned char tag;
        };
        std::vector<Live> live;
        std::map<char*, char*> spans;  // start -> end of every live block
        const uint64_t maxRequest = 256ULL << (model.topLevel() + 1);

        for (int op = 0; op < 100000; ++op) {
            const bool allocate = live.empty() || rng() % 100 < 55;
            if (allocate) {
                // Log-uniform sizes, some beyond what the pool can make.
                const uint64_t size = rng() % (1ULL << (rng() % 64 < 63 ? rng() % 20 : 33)) % (maxRequest + 1);
                unsigned int realSize = 0xDEAD;
                void* got = pool.Malloc(static_cast<unsigned int>(size), realSize);
                uint64_t modelReal = 0;
                const int64_t unit = model.malloc(size, modelReal);
                ASSERT_EQ(unitOf(got, base), unit) << "pool " << poolSize << " op " << op << " size " << size;
                if (got == nullptr) {
                    ASSERT_EQ(realSize, 0xDEADu);
                    continue;
                }
                ASSERT_EQ(realSize, modelReal);
                char* block = static_cast<char*>(got);
                auto next = spans.lower_bound(block);
                ASSERT_TRUE(next == spans.end() || next->first >= block + realSize) << "overlaps the next block";
                ASSERT_TRUE(next == spans.begin() || std::prev(next)->second <= block) << "overlaps the previous block";
                spans[block] = block + realSize;
                const unsigned char tag = static_cast<unsigned char>(rng());
                memset(block, tag, realSize);
                live.push_back(Live{block, realSize, tag});
            } else {
                const size_t index = rng() % live.size();
                const Live victim = live[index];
                live[index] = live.back();
                live.pop_back();
                for (uint64_t i = 0; i < victim.realSize; i += 61)
                    ASSERT_EQ(static_cast<unsigned char>(victim.block[i]), victim.tag) << "block changed while out";
                ASSERT_EQ(static_cast<unsigned char>(victim.block[victim.realSize - 1]), victim.tag);
                spans.erase(victim.block);
                // Any pointer into the first unit names the block.
                pool.Free(victim.block + (rng() % 4 == 0 ? rng() % 256 : 0));
                model.free(static_cast<uint64_t>(unitOf(victim.block, base)));
            }
        }
    }
}

TEST(MemPoolStatic, ConcurrentUseKeepsBlocksApart)
{
    MemPool_Static pool(4 << 20);
    std::vector<std::thread> threads;
    std::atomic<int> corrupted{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 rng(t);
            std::vector<std::pair<unsigned char*, unsigned int>> mine;
            for (int i = 0; i < 5000; ++i) {
                if (mine.empty() || rng() % 2 == 0) {
                    unsigned int realSize = 0;
                    void* block = pool.Malloc(rng() % 8192, realSize);
                    if (block == nullptr) continue;
                    memset(block, t + 1, realSize);
                    mine.emplace_back(static_cast<unsigned char*>(block), realSize);
                } else {
                    auto entry = mine.back();
                    mine.pop_back();
                    for (unsigned int k = 0; k < entry.second; k += 97)
                        if (entry.first[k] != t + 1) ++corrupted;
                    pool.Free(entry.first);
                }
            }
            for (auto& entry : mine) pool.Free(entry.first);
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(corrupted.load(), 0);
    // Everything came back and joined: the largest block is available again.
    unsigned int realSize = 0;
    EXPECT_NE(pool.Malloc(2 << 20, realSize), nullptr);
}

namespace {

std::atomic<uint64_t> gFakeNow{1000000};
uint64_t fakeNow() { return gFakeNow.load(); }

// Drives the dynamic pool's clock for one test.
class MemPoolDynamic : public ::testing::Test {
protected:
    void SetUp() override
    {
        gFakeNow = 1000000;
        MemPoolSeam::setClock(&fakeNow);
    }
    void TearDown() override { MemPoolSeam::setClock(nullptr); }
};

}  // namespace

// Sizes above a pool's largest block (128 MiB) go to the heap and add no
// pool; the largest block itself comes from a pool.
TEST_F(MemPoolDynamic, LargeRequestsGoToTheHeapWithoutAPool)
{
    MemPool_Dynamic pool("large");
    for (unsigned int size : {0x10000000u, 0x9000000u, 0x8000001u}) {
        unsigned int realSize = 0;
        char* block = static_cast<char*>(pool.Malloc(size, realSize));
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(realSize, size);
        EXPECT_EQ(MemPoolSeam::poolCount(pool), 0u) << size;
        block[0] = 1;
        block[size - 1] = 2;  // ASan: the heap block is exactly size bytes
        int asked = -1, real = -1;
        EXPECT_TRUE(pool.getMemInfo(block, asked, real));
        EXPECT_EQ(asked, -1);
        EXPECT_EQ(real, -1);
        EXPECT_TRUE(pool.Free(block));  // LeakSanitizer: back to the heap
    }

    unsigned int realSize = 0;
    void* largest = pool.Malloc(0x8000000, realSize);
    ASSERT_NE(largest, nullptr);
    EXPECT_EQ(realSize, 0x8000000u);
    EXPECT_EQ(MemPoolSeam::poolCount(pool), 1u);
    int asked = -1, real = -1;
    pool.getMemInfo(largest, asked, real);
    EXPECT_EQ(asked, 0x8000000);
    EXPECT_EQ(real, 0x8000000);
    pool.Free(largest);
}

TEST_F(MemPoolDynamic, BlocksComeFromTheOldestPoolThatServes)
{
    MemPool_Dynamic pool("oldest");
    unsigned int realSize = 0;
    void* first = pool.Malloc(0x8000000, realSize);
    void* second = pool.Malloc(0x8000000, realSize);  // the first pool has no second 128 MiB block
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(MemPoolSeam::poolCount(pool), 2u);

    void* small = pool.Malloc(1000, realSize);  // still fits in the first pool
    EXPECT_EQ(realSize, 1024u);
    EXPECT_EQ(MemPoolSeam::poolCount(pool), 2u);
    int asked = -1, real = -1;
    pool.getMemInfo(small, asked, real);
    EXPECT_EQ(asked, 1000);
    EXPECT_EQ(real, 1024);
    // Only the exact address is known.
    asked = real = -1;
    pool.getMemInfo(static_cast<char*>(small) + 1, asked, real);
    EXPECT_EQ(asked, -1);

    pool.Free(first);
    EXPECT_EQ(pool.Malloc(0x8000000, realSize), first);
    EXPECT_EQ(MemPoolSeam::poolCount(pool), 2u);

    EXPECT_TRUE(pool.Free(nullptr));
    void* foreign = malloc(64);  // not the pool's: handed to the heap's free
    EXPECT_TRUE(pool.Free(foreign));
    pool.Free(first);
    pool.Free(second);
    pool.Free(small);
}

TEST_F(MemPoolDynamic, IdlePoolsAreReleasedAfterFiveMinutes)
{
    MemPool_Dynamic pool("idle");
    unsigned int realSize = 0;
    void* kept = pool.Malloc(0x8000000, realSize);
    void* other = pool.Malloc(0x8000000, realSize);  // second pool
    ASSERT_EQ(MemPoolSeam::poolCount(pool), 2u);

    gFakeNow += 1000;
    pool.Free(other);  // the second pool's last use is now
    const uint64_t lastUse = gFakeNow;

    gFakeNow = lastUse + 299999;
    MemPoolSeam::runFreeTimer(pool);
    EXPECT_EQ(MemPoolSeam::poolCount(pool), 2u);

    gFakeNow = lastUse + 300000;
    MemPoolSeam::runFreeTimer(pool);
    EXPECT_EQ(MemPoolSeam::poolCount(pool), 1u);  // the busy pool stays

    gFakeNow += 10 * 300000;
    MemPoolSeam::runFreeTimer(pool);
    EXPECT_EQ(MemPoolSeam::poolCount(pool), 1u);

    pool.Free(kept);
    const uint64_t freedAt = gFakeNow;
    // A clock behind the last use keeps the pool.
    gFakeNow = freedAt - 500000;
    MemPoolSeam::runFreeTimer(pool);
    EXPECT_EQ(MemPoolSeam::poolCount(pool), 1u);

    gFakeNow = freedAt + 300000;
    MemPoolSeam::runFreeTimer(pool);
    EXPECT_EQ(MemPoolSeam::poolCount(pool), 0u);

    // A new request makes a fresh pool.
    void* again = pool.Malloc(100, realSize);
    EXPECT_EQ(MemPoolSeam::poolCount(pool), 1u);
    pool.Free(again);
}

TEST_F(MemPoolDynamic, TimerPassLogsPoolTotals)
{
    struct Captured {
        std::mutex mutex;
        std::vector<std::shared_ptr<LogPrintInfo>> entries;
    };
    static Captured captured;
    static int key;
    setlogprinter(&key, LogPrinterProc([](const std::shared_ptr<LogPrintInfo>& info) {
                      std::lock_guard<std::mutex> guard(captured.mutex);
                      captured.entries.push_back(info);
                  }));

    MemPool_Dynamic pool("pool-log-check");
    MemPoolSeam::runFreeTimer(pool);
    unsigned int realSize = 0;
    void* block = pool.Malloc(1, realSize);
    MemPoolSeam::runFreeTimer(pool);

    // The hook runs on the console thread; wait for both lines.
    auto linesFor = [&](const std::string& tail) {
        std::lock_guard<std::mutex> guard(captured.mutex);
        std::vector<std::shared_ptr<LogPrintInfo>> found;
        for (auto& entry : captured.entries) {
            const std::string& text = entry->message;
            if (text.rfind("Base DynamicMemPool:", 0) == 0 && text.size() >= tail.size() &&
                text.compare(text.size() - tail.size(), tail.size(), tail) == 0)
                found.push_back(entry);
        }
        return found;
    };
    const std::string none = " pool-log-check totalmemsize:0M totalpoolsize:0";
    const std::string one = " pool-log-check totalmemsize:256M totalpoolsize:1";
    TestSupport::eventually([&] { return !linesFor(none).empty() && !linesFor(one).empty(); }, TestSupport::kHangMs, 10);
    cleanlogprinter(&key);

    const auto empty = linesFor(none);
    ASSERT_FALSE(empty.empty());
    ASSERT_FALSE(linesFor(one).empty());
    EXPECT_EQ(empty[0]->level, LOG_Level_INFO);
    EXPECT_EQ(empty[0]->funcName, "freeTimerProc");
    EXPECT_EQ(empty[0]->line, 165);
    pool.Free(block);
}

TEST_F(MemPoolDynamic, ConcurrentMallocFreeWithTimerPasses)
{
    MemPool_Dynamic pool("threads");
    std::atomic<bool> stop{false};
    std::thread sweeper([&] {
        for (int pass = 0; pass < 50 && !stop.load(); ++pass) {
            gFakeNow += 400000;
            MemPoolSeam::runFreeTimer(pool);
            // Each release and re-creation of a 256 MiB pool is costly.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    std::vector<std::thread> threads;
    std::atomic<int> corrupted{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 rng(t + 10);
            std::vector<std::pair<unsigned char*, unsigned int>> mine;
            for (int i = 0; i < 3000; ++i) {
                if (mine.empty() || rng() % 2 == 0) {
                    unsigned int realSize = 0;
                    const unsigned int size = rng() % 500 == 0 ? 0x8000001u + rng() % 4096 : rng() % 20000;
                    auto* block = static_cast<unsigned char*>(pool.Malloc(size, realSize));
                    ASSERT_NE(block, nullptr);
                    block[0] = static_cast<unsigned char>(t + 1);
                    block[size == 0 ? 0 : size - 1] = static_cast<unsigned char>(t + 1);
                    mine.emplace_back(block, size);
                } else {
                    auto entry = mine.back();
                    mine.pop_back();
                    if (entry.first[0] != t + 1) ++corrupted;
                    pool.Free(entry.first);
                }
            }
            for (auto& entry : mine) pool.Free(entry.first);
        });
    }
    for (std::thread& thread : threads) thread.join();
    stop = true;
    sweeper.join();
    EXPECT_EQ(corrupted.load(), 0);
    gFakeNow += 400000;
    MemPoolSeam::runFreeTimer(pool);
    EXPECT_EQ(MemPoolSeam::poolCount(pool), 0u);
}
