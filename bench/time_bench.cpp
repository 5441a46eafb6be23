// The millisecond clock against the raw monotonic sources, and Time::format
// of the console-log stamp against strftime.

#include "Base/Time.h"

#include <benchmark/benchmark.h>

#include <sys/times.h>
#include <time.h>

#include <chrono>
#include <cstdio>

using namespace Public::Base;

static void BM_TimeGetCurrentMilliSecond(benchmark::State& state) {
    // DoNotOptimize keeps the compiler from dropping a call whose result nobody reads.
    for (auto _ : state) benchmark::DoNotOptimize(Time::getCurrentMilliSecond());
}
// Runs with 1, 2, 4 and 8 threads, which shows whether concurrent callers slow each other down.
BENCHMARK(BM_TimeGetCurrentMilliSecond)->ThreadRange(1, 8);

static void BM_Times(benchmark::State& state) {
    struct tms unused;
    for (auto _ : state) benchmark::DoNotOptimize(times(&unused));
}
BENCHMARK(BM_Times)->ThreadRange(1, 8);

static void BM_ClockMonotonicCoarse(benchmark::State& state) {
    struct timespec ts;
    for (auto _ : state) {
        clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
        // The result arrives through the pointer, so ts is what has to be kept alive.
        benchmark::DoNotOptimize(ts);
    }
}
BENCHMARK(BM_ClockMonotonicCoarse)->ThreadRange(1, 8);

static void BM_SteadyClock(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(std::chrono::steady_clock::now());
}
BENCHMARK(BM_SteadyClock)->ThreadRange(1, 8);

static void BM_TimeFormatLogStamp(benchmark::State& state) {
    // Taken once before the loop, so reading the clock is not part of the formatting time.
    const Time t = Time::getCurrentTime();
    for (auto _ : state) benchmark::DoNotOptimize(t.format("yyyy-MM-dd HH:mm:ss.SSS"));
}
BENCHMARK(BM_TimeFormatLogStamp);

static void BM_StrftimeLogStamp(benchmark::State& state) {
    const time_t now = time(nullptr);
    struct tm fields;
    // The split into fields also stays outside the loop.
    gmtime_r(&now, &fields);
    char out[64];
    for (auto _ : state) {
        const size_t n = strftime(out, sizeof(out), "%Y-%m-%d %H:%M:%S", &fields);
        // strftime has no milliseconds. It returns n = 19 for a four-digit year, so ".007"
        // overwrites the terminator at out[19] and the stamp becomes 23 characters long.
        snprintf(out + n, sizeof(out) - n, ".%03d", 7);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_StrftimeLogStamp);

static void BM_TimeGetCurrentTime(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(Time::getCurrentTime());
}
BENCHMARK(BM_TimeGetCurrentTime);
