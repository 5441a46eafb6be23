// Whole-text matching of HTTP-route-like patterns and file-name searches:
// RegEx against a plain backtracking std::wregex fed the same UTF-8 conversion.
#include "Base/RegEx.h"
#include "Base/StringEx.h"

#include <benchmark/benchmark.h>

// g++ 12 reports false -Wmaybe-uninitialized warnings inside libstdc++'s regex
// compiler when optimising.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <string>
#include <vector>

using Public::Base::RegEx;
using Public::Base::RegExType_InCase;
using Public::Base::RegExType_Normal;
using Public::Base::StringEx;

namespace {

// Compares two regex engines on a route match and on a file-name search. Patterns are compiled
// once before each timed loop, so only matching and the work around it is measured. The route is
// lower case while routePath() starts with /API/V1, so it matches only when case is ignored.
const char* kRoute = "/api/(v\\d)/devices/(\\w+)/streams/(.*)";

// The fixed part is 30 characters, so the arguments 8, 200 and 1000 give paths of 38, 230 and
// 1030. The tail is what the final (.*) has to consume.
std::string routePath(size_t tailLength)
{
    return "/API/V1/devices/cam01/streams/" + std::string(tailLength, 'x');
}

void BM_RegEx_MatchRoute(benchmark::State& state)
{
    const RegEx route(kRoute, RegExType_InCase);
    const std::string path = routePath(static_cast<size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(RegEx::regex_match(path, route));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RegEx_MatchRoute)->Arg(8)->Arg(200)->Arg(1000);

void BM_StdWregex_MatchRoute(benchmark::State& state)
{
    const std::wregex route(StringEx::string2wstring(kRoute), std::regex::ECMAScript | std::regex::icase);
    const std::string path = routePath(static_cast<size_t>(state.range(0)));
    // The path is converted to wide characters again in every pass, so the conversion counts
    // towards the time.
    for (auto _ : state)
        benchmark::DoNotOptimize(std::regex_match(StringEx::string2wstring(path), route));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StdWregex_MatchRoute)->Arg(8)->Arg(200)->Arg(1000);

// On the name below, the four groups capture 2024-01-02, 030405, 01 and 12345.
const char* kFilePattern = "logFile_(\\d{4}-\\d\\d-\\d\\d)_(\\d{6})_(\\d{2,})_(\\d+)\\.log";
const char* kFileName = "logFile_2024-01-02_030405_01_12345.log";

void BM_RegEx_SearchFileName(benchmark::State& state)
{
    const RegEx pattern(kFilePattern, RegExType_Normal);
    std::vector<std::string> subMatches;
    for (auto _ : state) {
        subMatches.clear();
        benchmark::DoNotOptimize(RegEx::regex_search(kFileName, pattern, subMatches));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RegEx_SearchFileName);

void BM_StdWregex_SearchFileName(benchmark::State& state)
{
    const std::wregex pattern(StringEx::string2wstring(kFilePattern), std::regex::ECMAScript);
    std::vector<std::string> subMatches;
    for (auto _ : state) {
        // The results are appended below, so without this they would pile up from pass to pass.
        subMatches.clear();
        // Must be a named variable that outlives match, because wsmatch keeps iterators into the
        // searched text. Iterating over match yields the whole match first and then the four
        // groups, five strings in all.
        const std::wstring text = StringEx::string2wstring(kFileName);
        std::wsmatch match;
        if (std::regex_search(text, match, pattern))
            for (const auto& sub : match) subMatches.push_back(StringEx::wstring2string(sub.str()));
        benchmark::DoNotOptimize(subMatches.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StdWregex_SearchFileName);

}  // namespace
