// Task dispatch through ThreadPool against asio::thread_pool.

#include "Base/ThreadPool.h"

#include <asio.hpp>
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

using namespace Public::Base;

namespace {

// Both pools get the same number of workers, so the figures compare dispatch cost and not pool
// size.
const int kWorkers = 8;
const int kBatch = 10000;

// Counts finished tasks; the measuring thread waits for a whole batch.
class Countdown {
public:
    // Call it before the first task of a batch goes out; a task that finished earlier would count
    // against the old value.
    void reset(int n)
    {
        std::lock_guard<std::mutex> lock(mutex);
        left = n;
    }
    void done()
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Notifying under the lock keeps the waiter from returning, and the owner from destroying
        // cond, while the notify is still running.
        if (--left == 0) cond.notify_all();
    }
    void wait()
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate covers a batch that finished before wait() was called, and spurious
        // wake-ups.
        cond.wait(lock, [this] { return left == 0; });
    }

private:
    std::mutex mutex;
    std::condition_variable cond;
    int left = 0;
};

// Throughput: a batch of empty tasks from one dispatching thread.
void BM_ThreadPool_DispatchBatch(benchmark::State& state)
{
    ThreadPool pool("bench", kWorkers);
    Countdown countdown;
    // Built once outside the loop, so the timing holds the dispatch of a ready Proc and not its
    // construction.
    const ThreadPool::Proc proc([&countdown](const std::shared_ptr<ThreadPool::ThreadPoolParam>&) { countdown.done(); });
    for (auto _ : state) {
        countdown.reset(kBatch);
        for (int i = 0; i < kBatch; ++i) pool.dispatch(nullptr, proc, nullptr);
        countdown.wait();
    }
    // Each iteration counts as 10000 items, which turns the batch time into tasks per second.
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_ThreadPool_DispatchBatch)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Asio_PostBatch(benchmark::State& state)
{
    asio::thread_pool pool(kWorkers);
    Countdown countdown;
    for (auto _ : state) {
        countdown.reset(kBatch);
        for (int i = 0; i < kBatch; ++i) asio::post(pool, [&countdown] { countdown.done(); });
        countdown.wait();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    pool.join();
}
BENCHMARK(BM_Asio_PostBatch)->UseRealTime()->Unit(benchmark::kMillisecond);

// Latency: one task to an idle pool, from the call to the task's start.
template <typename Post>
void measureStartLatency(benchmark::State& state, Post post)
{
    std::atomic<int64_t> startedNs{0};
    for (auto _ : state) {
        // Zero stands for "not started yet", so it must be restored before each post.
        startedNs = 0;
        const auto begin = std::chrono::steady_clock::now();
        post([&startedNs] {
            startedNs = std::chrono::steady_clock::now().time_since_epoch().count();
        });
        // The task writes through a reference to startedNs, so the round may not end before that
        // write is seen.
        while (startedNs.load(std::memory_order_acquire) == 0) {
        }
        const int64_t ns = startedNs.load() - begin.time_since_epoch().count();
        // SetIterationTime takes seconds: 5000 ns becomes 0.000005 s, reported as 5 us.
        state.SetIterationTime(static_cast<double>(ns) / 1e9);
    }
}

void BM_ThreadPool_StartLatency(benchmark::State& state)
{
    ThreadPool pool("bench", kWorkers);
    measureStartLatency(state, [&pool](const std::function<void()>& body) {
        // Wraps a copy of body in the signature Proc expects, since the reference need not outlive
        // this call.
        pool.dispatch(nullptr, ThreadPool::Proc([body](const std::shared_ptr<ThreadPool::ThreadPoolParam>&) { body(); }),
                      nullptr);
    });
}
BENCHMARK(BM_ThreadPool_StartLatency)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_Asio_StartLatency(benchmark::State& state)
{
    asio::thread_pool pool(kWorkers);
    measureStartLatency(state, [&pool](const std::function<void()>& body) { asio::post(pool, body); });
    pool.join();
}
BENCHMARK(BM_Asio_StartLatency)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
