// Timer start-to-callback latency and the jitter of a 10 ms period, against
// asio::steady_timer driven by one io_context thread.

#include "Base/Timer.h"

#include <asio.hpp>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

using namespace Public::Base;

namespace {

typedef std::chrono::steady_clock Clock;

const int kPeriodMs = 10;
const int kIntervals = 50;

double msBetween(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// Collects callback start times until enough have come.
class Stamps {
public:
    explicit Stamps(size_t wanted) : wanted(wanted) {}
    void add()
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (times.size() < wanted) times.push_back(Clock::now());
        if (times.size() == wanted) cond.notify_all();
    }
    std::vector<Clock::time_point> wait()
    {
        std::unique_lock<std::mutex> lock(mutex);
        cond.wait(lock, [this] { return times.size() == wanted; });
        return times;
    }

private:
    const size_t wanted;
    std::mutex mutex;
    std::condition_variable cond;
    std::vector<Clock::time_point> times;
};

// Mean interval as the iteration time; jitter as counters.
void reportIntervals(benchmark::State& state, const std::vector<Clock::time_point>& times, double& sum, double& sumSq,
                     double& worst, int& count)
{
    for (size_t i = 1; i < times.size(); ++i) {
        const double interval = msBetween(times[i - 1], times[i]);
        sum += interval;
        sumSq += interval * interval;
        worst = std::max(worst, std::abs(interval - kPeriodMs));
        ++count;
    }
    state.SetIterationTime(msBetween(times.front(), times.back()) / (times.size() - 1) / 1000.0);
}

void finishIntervals(benchmark::State& state, double sum, double sumSq, double worst, int count)
{
    const double mean = sum / count;
    state.counters["mean_ms"] = mean;
    state.counters["stddev_ms"] = std::sqrt(std::max(0.0, sumSq / count - mean * mean));
    state.counters["worst_dev_ms"] = worst;
}

// From start() to the first callback; the service calls at its next tick.
void BM_Timer_StartToCallback(benchmark::State& state)
{
    int round = 0;
    for (auto _ : state) {
        // A fresh timer: one stopped and started again keeps its next run time.
        Timer timer("bench");
        Stamps stamps(1);
        // Each round would otherwise begin right after a tick; spread the
        // starts over the tick's 10 ms.
        state.PauseTiming();
        std::this_thread::sleep_for(std::chrono::milliseconds(round++ * 3 % 10));
        state.ResumeTiming();
        const Clock::time_point begin = Clock::now();
        timer.start(Timer::Proc([&stamps](unsigned long) { stamps.add(); }), 0, 1000, 0);
        const Clock::time_point called = stamps.wait().front();
        timer.stopAndWait();
        state.SetIterationTime(msBetween(begin, called) / 1000.0);
    }
}
BENCHMARK(BM_Timer_StartToCallback)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

// The same request of asio: a timer armed for the 10 ms granularity.
void BM_AsioSteadyTimer_StartToCallback(benchmark::State& state)
{
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread runner([&io] { io.run(); });
    asio::steady_timer timer(io);
    int round = 0;
    for (auto _ : state) {
        Stamps stamps(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(round++ * 3 % 10));
        const Clock::time_point begin = Clock::now();
        asio::post(io, [&] {
            timer.expires_after(std::chrono::milliseconds(kPeriodMs));
            timer.async_wait([&stamps](const std::error_code&) { stamps.add(); });
        });
        const Clock::time_point called = stamps.wait().front();
        state.SetIterationTime(msBetween(begin, called) / 1000.0);
    }
    work.reset();
    runner.join();
}
BENCHMARK(BM_AsioSteadyTimer_StartToCallback)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

// A 10 ms period: intervals between callback starts.
void BM_Timer_Period10ms(benchmark::State& state)
{
    double sum = 0, sumSq = 0, worst = 0;
    int count = 0;
    for (auto _ : state) {
        Stamps stamps(kIntervals + 1);
        Timer timer("bench");
        timer.start(Timer::Proc([&stamps](unsigned long) { stamps.add(); }), 0, kPeriodMs, 0);
        const std::vector<Clock::time_point> times = stamps.wait();
        timer.stopAndWait();
        reportIntervals(state, times, sum, sumSq, worst, count);
    }
    finishIntervals(state, sum, sumSq, worst, count);
}
BENCHMARK(BM_Timer_Period10ms)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// asio with the same rule: the next wait is armed when a callback ends.
void BM_AsioSteadyTimer_Period10ms(benchmark::State& state)
{
    double sum = 0, sumSq = 0, worst = 0;
    int count = 0;
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread runner([&io] { io.run(); });
    for (auto _ : state) {
        Stamps stamps(kIntervals + 1);
        asio::steady_timer timer(io);
        std::atomic<int> left{kIntervals + 1};
        std::function<void(const std::error_code&)> tick;
        tick = [&](const std::error_code&) {
            stamps.add();
            if (--left > 0) {
                timer.expires_after(std::chrono::milliseconds(kPeriodMs));
                timer.async_wait(tick);
            }
        };
        asio::post(io, [&] {
            timer.expires_after(std::chrono::milliseconds(0));
            timer.async_wait(tick);
        });
        const std::vector<Clock::time_point> times = stamps.wait();
        // Let the last handler return before the timer goes.
        std::promise<void> drained;
        asio::post(io, [&drained] { drained.set_value(); });
        drained.get_future().wait();
        reportIntervals(state, times, sum, sumSq, worst, count);
    }
    finishIntervals(state, sum, sumSq, worst, count);
    work.reset();
    runner.join();
}
BENCHMARK(BM_AsioSteadyTimer_Period10ms)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
