// TimeSegment at 10^5 recorded objects against a sorted std::vector of
// merged intervals searched with std::upper_bound (the baseline).

#include "Base/EmptyObject.h"
#include "Base/TimeSegment.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <utility>
#include <vector>

using namespace Public::Base;

namespace {

const size_t kObjects = 100000;
const uint64_t kRange = 100000000;  // objects of 1..1000 units: mostly apart
const size_t kQueries = 4096;

typedef std::pair<uint64_t, uint64_t> Span;

const std::vector<Span>& spans()
{
    // Built once, on first use. The fixed seed gives the same spans in every run, and both
    // contenders work on the same data.
    static const std::vector<Span> data = [] {
        std::mt19937_64 rng(42);
        std::vector<Span> out;
        for (size_t i = 0; i < kObjects; ++i) {
            const uint64_t s = rng() % kRange;
            // The length is 1 + (0..999), so no span is empty. An end may lie up to 999 units
            // beyond kRange.
            out.emplace_back(s, s + 1 + rng() % 1000);
        }
        return out;
    }();
    return data;
}

const TimeObjectList& objects()
{
    static const TimeObjectList data = [] {
        TimeObjectList out;
        // Keeps the order of spans(), so one-at-a-time insertion meets the same sequence in the
        // segment and in the baseline.
        for (const auto& s : spans()) out.push_back(std::make_shared<EmptyObject>(s.first, s.second));
        return out;
    }();
    return data;
}

const std::vector<uint64_t>& queryTimes()
{
    static const std::vector<uint64_t> data = [] {
        // A seed of its own, so the query times do not simply replay the starts of the spans.
        std::mt19937_64 rng(7);
        std::vector<uint64_t> out;
        for (size_t i = 0; i < kQueries; ++i) out.push_back(rng() % kRange);
        return out;
    }();
    return data;
}

// ---- baseline: sorted vector of disjoint intervals (touching ones merged)

std::vector<Span> sortAndMerge(std::vector<Span> in)
{
    // Pairs sort by start, then by end. With starts ascending, a span can meet no merged interval
    // but the last, so one pass is enough.
    std::sort(in.begin(), in.end());
    std::vector<Span> out;
    for (const auto& s : in) {
        // Equality counts as touching: (1,5) and (5,8) become (1,8). The max below matters for a
        // contained span: (1,10) followed by (3,4) must stay (1,10).
        if (!out.empty() && s.first <= out.back().second) {
            out.back().second = std::max(out.back().second, s.second);
        } else {
            out.push_back(s);
        }
    }
    return out;
}

// Expects lines sorted, disjoint and not touching, and leaves them so. The searches in this
// baseline depend on that, because only then do the ends ascend together with the starts.
void insertMerged(std::vector<Span>& lines, Span s)
{
    // Finds the first line that ends at or after the start of s. With (1,3), (5,8), (12,15) and s
    // = (8,12), that is (5,8), which s touches.
    auto first = std::lower_bound(lines.begin(), lines.end(), s.first,
                                  [](const Span& l, uint64_t t) { return l.second < t; });
    auto last = first;
    // Absorbs each line that s reaches, widening s on the way. In the example s grows to (5,12),
    // then to (5,15), and last stops at the end.
    while (last != lines.end() && last->first <= s.second) {
        s.first = std::min(s.first, last->first);
        s.second = std::max(s.second, last->second);
        ++last;
    }
    // Erasing returns the place where the merged span belongs, giving (1,3), (5,15). If nothing
    // was absorbed the range is empty, nothing is erased, and s goes in before the next later
    // line.
    first = lines.erase(first, last);
    lines.insert(first, s);
}

// The interval covering t, else the first after it.
const Span* findLine(const std::vector<Span>& lines, uint64_t t)
{
    // The end is exclusive: for t = 8 and lines (5,8), (12,15) the answer is (12,15).
    auto it = std::upper_bound(lines.begin(), lines.end(), t, [](uint64_t v, const Span& l) { return v < l.second; });
    // The pointer refers into the vector and holds only until the vector changes. It is null when
    // t is at or past the last end.
    return it == lines.end() ? nullptr : &*it;
}

// Sums the parts of the lines inside a..b and needs a <= b. For lines (1,3), (5,8), (12,15) and
// the window 6..13 it adds 8-6 and 13-12, so 3.
uint64_t selected(const std::vector<Span>& lines, uint64_t a, uint64_t b)
{
    uint64_t total = 0;
    for (auto it = std::upper_bound(lines.begin(), lines.end(), a,
                                    [](uint64_t v, const Span& l) { return v < l.second; });
         it != lines.end() && it->first <= b; ++it) {
        // The search guarantees an end after a and the loop a start up to b, so the unsigned
        // difference cannot wrap. A line starting exactly at b adds 0.
        total += std::min(it->second, b) - std::max(it->first, a);
    }
    return total;
}

// ---- bulk load

void BM_Segment_SetTimeObjects(benchmark::State& state)
{
    for (auto _ : state) {
        TimeSegment segment;
        segment.setTimeObjects(objects());
        benchmark::DoNotOptimize(segment.stopTime());
    }
    state.SetItemsProcessed(state.iterations() * kObjects);
}
BENCHMARK(BM_Segment_SetTimeObjects)->Unit(benchmark::kMillisecond);

void BM_Baseline_SortAndMerge(benchmark::State& state)
{
    for (auto _ : state) {
        // sortAndMerge takes its argument by value, so each iteration sorts a fresh unsorted copy,
        // and the copying is timed too.
        std::vector<Span> lines = sortAndMerge(spans());
        benchmark::DoNotOptimize(lines.data());
    }
    state.SetItemsProcessed(state.iterations() * kObjects);
}
BENCHMARK(BM_Baseline_SortAndMerge)->Unit(benchmark::kMillisecond);

// ---- one object at a time

void BM_Segment_AddTimeObject(benchmark::State& state)
{
    for (auto _ : state) {
        TimeSegment segment;
        for (const auto& object : objects()) segment.addTimeObject(object);
        benchmark::DoNotOptimize(segment.stopTime());
    }
    state.SetItemsProcessed(state.iterations() * kObjects);
}
BENCHMARK(BM_Segment_AddTimeObject)->Unit(benchmark::kMillisecond);

void BM_Baseline_InsertMerged(benchmark::State& state)
{
    for (auto _ : state) {
        std::vector<Span> lines;
        // Every insertion may shift the tail of the vector, so the cost per span grows with the
        // number of lines already held.
        for (const auto& s : spans()) insertMerged(lines, s);
        benchmark::DoNotOptimize(lines.data());
    }
    state.SetItemsProcessed(state.iterations() * kObjects);
}
BENCHMARK(BM_Baseline_InsertMerged)->Unit(benchmark::kMillisecond);

// ---- queries on a loaded index

TimeSegment& loaded()
{
    // Loaded once and shared by the query benchmarks. It is never deleted, so no destructor runs
    // at exit.
    static TimeSegment* segment = [] {
        TimeSegment* s = new TimeSegment();
        s->setTimeObjects(objects());
        return s;
    }();
    return *segment;
}

const std::vector<Span>& loadedBaseline()
{
    static const std::vector<Span> lines = sortAndMerge(spans());
    return lines;
}

void BM_Segment_FindChildLine(benchmark::State& state)
{
    TimeSegment& segment = loaded();
    size_t i = 0;
    for (auto _ : state) {
        // Declared inside the loop, so each search starts with an empty pointer, and releasing the
        // previous result is part of the timing.
        std::shared_ptr<ITimeLine> line;
        // The index wraps after 4096 queries, so the times repeat in the same order, as they do
        // for the baseline.
        segment.findChild(queryTimes()[i++ % kQueries], line);
        benchmark::DoNotOptimize(line.get());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Segment_FindChildLine);

void BM_Segment_FindChildNode(benchmark::State& state)
{
    TimeSegment& segment = loaded();
    size_t i = 0;
    for (auto _ : state) {
        std::shared_ptr<ITimeNode> node;
        segment.findChild(queryTimes()[i++ % kQueries], node);
        benchmark::DoNotOptimize(node.get());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Segment_FindChildNode);

void BM_Baseline_FindLine(benchmark::State& state)
{
    const std::vector<Span>& lines = loadedBaseline();
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(findLine(lines, queryTimes()[i++ % kQueries]));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Baseline_FindLine);

// A window of 1% of the range: about 1000 lines.
void BM_Segment_SelectTotalTime(benchmark::State& state)
{
    TimeSegment& segment = loaded();
    size_t i = 0;
    for (auto _ : state) {
        const uint64_t a = queryTimes()[i++ % kQueries];
        uint64_t total = 0;
        bool cancel = false;
        segment.getSelectTotalTime(a, a + kRange / 100, total, cancel);
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Segment_SelectTotalTime);

void BM_Baseline_SelectTotalTime(benchmark::State& state)
{
    const std::vector<Span>& lines = loadedBaseline();
    size_t i = 0;
    for (auto _ : state) {
        // The same window starts and width as for the segment, so both sum over equal ranges.
        const uint64_t a = queryTimes()[i++ % kQueries];
        benchmark::DoNotOptimize(selected(lines, a, a + kRange / 100));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Baseline_SelectTotalTime);

}  // namespace
