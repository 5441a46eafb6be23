// MemPool_Static allocate/free against glibc malloc/free, for the block
// sizes the pools serve (256 B to 64 KiB).

#include "Base/MemPool_Dynamic.h"
#include "Base/MemPool_Static.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

using namespace Public::Base;

namespace {

const unsigned int kPoolSize = 512u << 20;
const int kBatch = 1024;

// One pool shared by every thread of a benchmark, as a real user would.
MemPool_Static& sharedPool()
{
    static MemPool_Static pool(kPoolSize);
    return pool;
}

struct HeapAlloc {
    static void* alloc(unsigned int size) { return ::malloc(size); }
    static void release(void* p) { ::free(p); }
};

struct PoolAlloc {
    static void* alloc(unsigned int size)
    {
        unsigned int realSize = 0;
        return sharedPool().Malloc(size, realSize);
    }
    static void release(void* p) { sharedPool().Free(p); }
};

// Allocate and free one block of a fixed size (LIFO, the hot path).
template <typename A>
void BM_Lifo(benchmark::State& state)
{
    const unsigned int size = static_cast<unsigned int>(state.range(0));
    sharedPool();  // built outside the timed loop
    for (auto _ : state) {
        void* p = A::alloc(size);
        benchmark::DoNotOptimize(p);
        A::release(p);
    }
    state.SetItemsProcessed(state.iterations());
}

// A batch of random sizes between 256 B and 64 KiB, freed in random order.
template <typename A>
void BM_RandomBatch(benchmark::State& state)
{
    std::mt19937 rng(static_cast<unsigned int>(state.thread_index()) + 1);
    std::vector<unsigned int> sizes(kBatch);
    for (unsigned int& size : sizes) size = 256u << (rng() % 9), size -= rng() % (size / 2);
    std::vector<size_t> order(kBatch);
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    std::vector<void*> blocks(kBatch);
    sharedPool();
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) blocks[i] = A::alloc(sizes[i]);
        for (size_t i : order) A::release(blocks[i]);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_DynamicLifo(benchmark::State& state)
{
    static MemPool_Dynamic pool("bench");
    const unsigned int size = static_cast<unsigned int>(state.range(0));
    unsigned int warm = 0;
    pool.Free(pool.Malloc(size, warm));  // the first call builds a 256 MiB pool
    for (auto _ : state) {
        unsigned int realSize = 0;
        void* p = pool.Malloc(size, realSize);
        benchmark::DoNotOptimize(p);
        pool.Free(p);
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK_TEMPLATE(BM_Lifo, HeapAlloc)->Arg(256)->Arg(4096)->Arg(65536)->Threads(1)->Threads(8);
BENCHMARK_TEMPLATE(BM_Lifo, PoolAlloc)->Arg(256)->Arg(4096)->Arg(65536)->Threads(1)->Threads(8);
BENCHMARK_TEMPLATE(BM_RandomBatch, HeapAlloc)->Threads(1)->Threads(8);
BENCHMARK_TEMPLATE(BM_RandomBatch, PoolAlloc)->Threads(1)->Threads(8);
BENCHMARK(BM_DynamicLifo)->Arg(256)->Arg(4096)->Arg(65536);
