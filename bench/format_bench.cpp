// The printf engine over Value lists against the C library's snprintf on the
// same formats. "Prebuilt" passes a ready argument vector; "WithArgs" also
// builds the vector, as every log call does.
#include "Base/StringEx.h"
#include "Base/Value.h"

#include <benchmark/benchmark.h>

#include <cstdarg>
#include <cstdio>
#include <vector>

using Public::Base::StringEx;
using Public::Base::Value;

namespace {

// Times three kinds of format, a mixed log line, integers only and plain text, through snprintf
// and through StringEx::_snprintf_x. Both sides of a pair share the format constant and are given
// equal argument values, so a change to one argument list has to be made in its partners too. Each
// loop writes into a local buffer and hands both the length and the buffer to DoNotOptimize, so
// the compiler can't drop the formatting as unused.
const char* const kLogFormat = "%s:%d connection from %s port %u sent %llu bytes in %.3f ms (%s)\n";
const char* const kIntFormat = "%d %d %d %d %08x %llu";
const char* const kTextFormat = "a plain log line of about sixty characters with no conversions";

void BM_Log_Snprintf(benchmark::State& state)
{
    char buf[1024];
    for (auto _ : state) {
        // The suffixes matter here: varargs carry no type, so 8080u has to match %u and the ULL
        // constant %llu.
        int n = snprintf(buf, sizeof(buf), kLogFormat, "Server.cpp", 128, "192.168.10.23", 8080u,
                         1234567890123ULL, 12.345, "ok");
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(buf);
    }
}
BENCHMARK(BM_Log_Snprintf);

void BM_Log_EnginePrebuilt(benchmark::State& state)
{
    char buf[1024];
    // Built once before the loop, so the cost of making the Values and the vector stays out of the
    // timing.
    const std::vector<Value> args = {Value("Server.cpp"), Value(128),           Value("192.168.10.23"), Value(8080u),
                                     Value(1234567890123UL), Value(12.345), Value("ok")};
    for (auto _ : state) {
        int n = StringEx::_snprintf_x(buf, sizeof(buf), kLogFormat, args);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(buf);
    }
}
BENCHMARK(BM_Log_EnginePrebuilt);

void BM_Log_EngineWithArgs(benchmark::State& state)
{
    char buf[1024];
    for (auto _ : state) {
        // Built inside the loop, so each iteration pays for seven Values, their copies into the
        // vector, its allocation and the clean-up at the end of the pass.
        const std::vector<Value> args = {Value("Server.cpp"), Value(128),           Value("192.168.10.23"), Value(8080u),
                                         Value(1234567890123UL), Value(12.345), Value("ok")};
        int n = StringEx::_snprintf_x(buf, sizeof(buf), kLogFormat, args);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(buf);
    }
}
BENCHMARK(BM_Log_EngineWithArgs);

void BM_Ints_Snprintf(benchmark::State& state)
{
    char buf[256];
    for (auto _ : state) {
        // 0xbeefu under %08x is padded to 0000beef, and 5000000000 is above 4294967295, so the
        // last conversion needs more than 32 bits.
        int n = snprintf(buf, sizeof(buf), kIntFormat, 1, -22, 333, 4444, 0xbeefu, 5000000000ULL);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(buf);
    }
}
BENCHMARK(BM_Ints_Snprintf);

void BM_Ints_EnginePrebuilt(benchmark::State& state)
{
    char buf[256];
    const std::vector<Value> args = {Value(1), Value(-22), Value(333), Value(4444), Value(0xbeefu), Value(5000000000UL)};
    for (auto _ : state) {
        int n = StringEx::_snprintf_x(buf, sizeof(buf), kIntFormat, args);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(buf);
    }
}
BENCHMARK(BM_Ints_EnginePrebuilt);

// Passes its variable arguments on to vsnprintf. The one caller gives none, so the format must
// hold no conversions: a %d would read an argument that was never passed.
int vsnprintfNoArgs(char* buf, size_t size, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

void BM_Literal_Snprintf(benchmark::State& state)
{
    char buf[256];
    for (auto _ : state) {
        // Through a pointer the compiler cannot see, so the call is not folded.
        const char* fmt = kTextFormat;
        benchmark::DoNotOptimize(fmt);
        int n = vsnprintfNoArgs(buf, sizeof(buf), fmt);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(buf);
    }
}
BENCHMARK(BM_Literal_Snprintf);

void BM_Literal_Engine(benchmark::State& state)
{
    char buf[256];
    // Empty, as kTextFormat has no conversion that would ask for a Value.
    const std::vector<Value> args;
    for (auto _ : state) {
        int n = StringEx::_snprintf_x(buf, sizeof(buf), kTextFormat, args);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(buf);
    }
}
BENCHMARK(BM_Literal_Engine);

}  // namespace
