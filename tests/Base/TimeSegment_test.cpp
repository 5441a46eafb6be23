// ctest-labels: threaded
#include "Base/EmptyObject.h"
#include "Base/TimeLine.h"
#include "Base/TimeNode.h"
#include "Base/TimeSegment.h"
#include "Base/TimeSegmentInternal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <thread>
#include <utility>
#include <vector>

using namespace Public::Base;

namespace {

// Start first, stop second. Pair comparison therefore orders spans by start and then by stop,
// which timeSorted relies on.
typedef std::pair<uint64_t, uint64_t> Span;
typedef std::shared_ptr<ITimeObject> ObjectPtr;

// Each call makes a new object, so two calls with equal times give twins that differ as pointers.
// The tests that look for one particular object depend on this.
ObjectPtr obj(uint64_t start, uint64_t stop)
{
    return std::make_shared<EmptyObject>(start, stop);
}

// An object with a size, to check the index's sums.
class SizedObject : public EmptyObject {
public:
    SizedObject(uint64_t s, uint64_t e, uint64_t bytes) : EmptyObject(s, e), bytes_(bytes) {}
    uint64_t size() const override { return bytes_; }

private:
    uint64_t bytes_;
};

// Takes the common base type, so objects, lines and nodes can all be passed and compared as plain
// spans.
Span spanOf(const std::shared_ptr<ITimeBase>& thing)
{
    return Span(thing->startTime(), thing->stopTime());
}

std::vector<Span> spansOf(const std::vector<ObjectPtr>& objects)
{
    std::vector<Span> spans;
    for (const auto& object : objects) spans.push_back(spanOf(object));
    return spans;
}

// The downcast is needed because getMegerAllSource is called on TimeLine, and its result is used
// unchecked: the line passed in must really be a TimeLine. The vector keeps the set's iteration
// order, which the comparisons with time-sorted groups rely on.
std::vector<ObjectPtr> objectsOf(const std::shared_ptr<ITimeLine>& line)
{
    TimeObjectSet set;
    std::dynamic_pointer_cast<TimeLine>(line)->getMegerAllSource(set);
    return std::vector<ObjectPtr>(set.begin(), set.end());
}

// The lines of an index, first to last, found by stepping line to line.
std::vector<std::shared_ptr<ITimeLine>> linesOf(TimeSegment& segment)
{
    std::vector<std::shared_ptr<ITimeLine>> lines;
    std::shared_ptr<ITimeLine> line;
    // An ErrorInfo tests true when it carries an error. firstChild fails on an index without
    // lines, so an empty index yields an empty list here.
    if (segment.firstChild(line)) return lines;
    while (line) {
        lines.push_back(line);
        std::shared_ptr<ITimeLine> following;
        // Stepping past the last line is reported as an error, and that is the normal way out of
        // this loop.
        if (line->next(following)) break;
        line = following;
    }
    return lines;
}

std::vector<Span> lineSpans(TimeSegment& segment)
{
    std::vector<Span> spans;
    for (const auto& line : linesOf(segment)) spans.push_back(spanOf(line));
    return spans;
}

// The lines and their objects as text, for failure messages.
std::string describe(TimeSegment& segment)
{
    std::string text;
    for (const auto& line : linesOf(segment)) {
        text += " {" + std::to_string(line->startTime()) + "," + std::to_string(line->stopTime()) + ":";
        for (const auto& o : objectsOf(line)) {
            text += " [" + std::to_string(o->startTime()) + "," + std::to_string(o->stopTime()) + "]";
        }
        text += "}";
    }
    return text;
}

// ------------------------------------------------------------------ oracle
//
// Independent model: objects sorted by (start, stop), stable for equal
// times, grouped by a plain sort-and-merge. In normal mode an object joins
// the running group when it starts no later than the group's end (touching
// joins); in overlap mode when it shares more than a point with the group or
// one of the two lies inside the other.
struct Group {
    // Starts as the first object's span. Later members can move just its stop, because they arrive
    // in order of start.
    Span span;
    std::vector<ObjectPtr> objects;
};

// Takes a copy, so the caller's order stays as it was. The stable sort keeps twins in insertion
// order, which decides the winner where a pick takes the first of equals.
std::vector<ObjectPtr> timeSorted(std::vector<ObjectPtr> objects)
{
    std::stable_sort(objects.begin(), objects.end(),
                     [](const ObjectPtr& a, const ObjectPtr& b) { return spanOf(a) < spanOf(b); });
    return objects;
}

// Because the objects come in start order, it is enough to test each one against the last group.
// For [0,10], [2,5], [12,15] in normal mode, [2,5] joins since 2 <= 10, and [12,15] opens a second
// group since 12 > 10.
std::vector<Group> oracleGroups(const std::vector<ObjectPtr>& objects, bool overlapMode)
{
    std::vector<Group> groups;
    for (const auto& object : timeSorted(objects)) {
        const uint64_t s = object->startTime();
        const uint64_t e = object->stopTime();
        bool joins = false;
        if (!groups.empty()) {
            const Span& g = groups.back().span;
            if (overlapMode) {
                // Both comparisons are strict, so [0,10] and [10,20] stay apart: 10 < 10 is false.
                const bool interiorsMeet = s < g.second && g.first < e;
                // Catches zero-length cases that the strict test misses. [10,10] against group
                // [0,10] fails 10 < 10 but lies inside it, so it joins; [10,20] against group
                // [10,10] joins through the second half.
                const bool nested = (s >= g.first && e <= g.second) || (s <= g.first && e >= g.second);
                joins = interiorsMeet || nested;
            } else {
                joins = s <= g.second;
            }
        }
        if (joins) {
            Group& g = groups.back();
            // A nested object can stop before the group does, as [2,5] does in [0,10], so the stop
            // must not simply be overwritten.
            g.span.second = std::max(g.span.second, e);
            g.objects.push_back(object);
        } else {
            groups.push_back(Group{Span(s, e), {object}});
        }
    }
    return groups;
}

std::vector<Span> groupSpans(const std::vector<Group>& groups)
{
    std::vector<Span> spans;
    for (const auto& g : groups) spans.push_back(g.span);
    return spans;
}

// Merges spans that overlap or touch.
std::vector<Span> closeTouching(const std::vector<Span>& spans)
{
    // Expects spans in order of start, since each one is compared with the last merged span alone.
    std::vector<Span> out;
    for (const auto& s : spans) {
        if (!out.empty() && s.first <= out.back().second) {
            out.back().second = std::max(out.back().second, s.second);
        } else {
            out.push_back(s);
        }
    }
    return out;
}

// Measure of (union of objects) ∩ [a, b], counted unit by unit.
uint64_t coveredMeasure(const std::vector<ObjectPtr>& objects, uint64_t a, uint64_t b)
{
    uint64_t total = 0;
    // Times are whole numbers, so counting unit steps [t, t+1] is exact. An empty window gives 0,
    // and zero-length objects cover no unit.
    for (uint64_t t = a; t < b; ++t) {
        for (const auto& object : objects) {
            if (object->startTime() <= t && t + 1 <= object->stopTime()) {
                ++total;
                // One covering object is enough. Without the break, overlapping objects would
                // count the same unit more than once.
                break;
            }
        }
    }
    return total;
}

// The line that covers t (its stop excluded), else the first line after t;
// -1 when t is at or after the end of everything.
int locate(const std::vector<Span>& lines, uint64_t t)
{
    // With the stop excluded, t = 10 on touching lines [0,10] and [10,20] gives the second. A
    // zero-length line can't match here; the next loop finds it when t is at or before its start.
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].first <= t && t < lines[i].second) return static_cast<int>(i);
    }
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].first >= t) return static_cast<int>(i);
    }
    return -1;
}

// The object a line's findChild picks, or none.
ObjectPtr pickInLine(const std::vector<ObjectPtr>& lineObjects, uint64_t t, bool endInclusive)
{
    ObjectPtr best;
    for (const auto& o : lineObjects) {
        const uint64_t s = o->startTime();
        const uint64_t e = o->stopTime();
        // The flag moves the closed border from the start to the stop. At t = 10, [10,20] holds it
        // by default, while [0,10] holds it when endInclusive is set.
        const bool holds = endInclusive ? (s < t && t <= e) : (s <= t && t < e);
        // Among objects that hold t the latest start wins, and the strict comparison keeps the
        // first of those with equal starts.
        if (holds && (!best || s > best->startTime())) best = o;
    }
    if (best) return best;
    // Reached when no object holds t, for example when t lies before the line. It also covers
    // endInclusive with t on the first start: [0,10] does not hold 0 by that rule, but its stop is
    // greater than 0, so it is returned.
    for (const auto& o : lineObjects) {
        if (o->stopTime() > t) return o;
    }
    return nullptr;
}

// The order a walk backwards visits: within a line backwards in time order,
// and entering a line at its lastChild pick (the greatest stop, first of
// equal ones, where stops of 0 replace one another until a greater one).
std::vector<Span> expectedBackwardWalk(const std::vector<Group>& groups)
{
    std::vector<Span> walk;
    // The index is unsigned, so the test and decrement are combined to stop after group 0 without
    // wrapping round.
    for (size_t g = groups.size(); g-- > 0;) {
        const auto& objects = groups[g].objects;
        // The walk begins at the node where the forward walk ended, so the last line is entered at
        // its last object rather than at the lastChild pick.
        size_t from = objects.size() - 1;
        if (g + 1 != groups.size()) {
            uint64_t best = 0;
            for (size_t i = 0; i < objects.size(); ++i) {
                // The strict comparison keeps the first of equal stops. With [0,30], [1,50],
                // [2,50] the pick is [1,50].
                if (objects[i]->stopTime() > best || best == 0) {
                    from = i;
                    best = objects[i]->stopTime();
                }
            }
        }
        // Objects after the entry point are skipped altogether. In a line of [0,30], [1,50],
        // [2,50] entered from behind, the walk gives [1,50] and then [0,30], without [2,50].
        for (size_t i = from + 1; i-- > 0;) walk.push_back(spanOf(objects[i]));
    }
    return walk;
}

// Starts fall in 0 to range - 1 and lengths in 0 to maxLength inclusive, so zero-length objects
// turn up and stops may lie beyond range.
std::vector<ObjectPtr> randomObjects(std::mt19937_64& rng, size_t count, uint64_t range, uint64_t maxLength)
{
    std::vector<ObjectPtr> objects;
    for (size_t i = 0; i < count; ++i) {
        const uint64_t s = rng() % range;
        const uint64_t e = s + rng() % (maxLength + 1);
        objects.push_back(obj(s, e));
    }
    return objects;
}

// Steps node by node from the first child until next reports an error. The optional outputs
// receive the visited objects and the final node; lastNode is left as it was when the index is
// empty.
std::vector<Span> forwardWalk(TimeSegment& segment, std::vector<ObjectPtr>* seen = nullptr,
                              std::shared_ptr<ITimeNode>* lastNode = nullptr)
{
    std::vector<Span> walk;
    std::shared_ptr<ITimeNode> node;
    if (segment.firstChild(node) || !node) return walk;
    for (;;) {
        walk.push_back(spanOf(node));
        if (seen) seen->push_back(node->getObject());
        std::shared_ptr<ITimeNode> following;
        if (node->next(following)) break;
        EXPECT_TRUE(following);
        // The cap turns a walk that goes round in circles into a failed comparison instead of a
        // hung test.
        if (!following || walk.size() > 100000) break;
        node = following;
    }
    if (lastNode) *lastNode = node;
    return walk;
}

// Checks every query of a rebuilt index against the oracle.
void checkAgainstOracle(TimeSegment& segment, const std::vector<ObjectPtr>& objects, bool overlapMode,
                        std::mt19937_64& rng, uint64_t range)
{
    // The index must have just been rebuilt by update() or setTimeObjects(). After incremental
    // changes touching lines may still be separate, and the comparison of lines with these groups
    // would not hold.
    const std::vector<Group> groups = oracleGroups(objects, overlapMode);
    const std::vector<Span> spans = groupSpans(groups);

    // Lines and their objects.
    const auto lines = linesOf(segment);
    // Has to be an ASSERT, because the loop below uses one index for both lines and groups. It
    // returns from this helper alone, so the random tests check HasFailure() afterwards.
    ASSERT_EQ(lineSpans(segment), spans);
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(spansOf(objectsOf(lines[i])), spansOf(groups[i].objects)) << "line " << i;
    }
    EXPECT_EQ(segment.isEmpty(), objects.empty());
    EXPECT_EQ(segment.startTime(), spans.empty() ? 0 : spans.front().first);
    EXPECT_EQ(segment.stopTime(), spans.empty() ? 0 : spans.back().second);

    // Walks: forwards every object in time order; backwards as the lines'
    // lastChild rule enters them.
    std::vector<ObjectPtr> seen;
    std::shared_ptr<ITimeNode> last;
    EXPECT_EQ(forwardWalk(segment, &seen, &last), spansOf(timeSorted(objects)));
    std::vector<ObjectPtr> seenSorted = seen;
    std::vector<ObjectPtr> allSorted = objects;
    // Both lists are sorted by pointer, not by time. Comparing them then proves that each very
    // object is visited as often as it was given, which spans alone could not show for twins.
    std::sort(seenSorted.begin(), seenSorted.end());
    std::sort(allSorted.begin(), allSorted.end());
    EXPECT_EQ(seenSorted, allSorted) << "the walk visits the very objects";
    // Stays null when the forward walk had nothing to visit, so an empty index has no backward
    // walk to check.
    if (last) {
        std::vector<Span> back;
        std::shared_ptr<ITimeNode> node = last;
        for (;;) {
            back.push_back(spanOf(node));
            std::shared_ptr<ITimeNode> preceding;
            if (node->pre(preceding) || !preceding || back.size() > 100000) break;
            node = preceding;
        }
        EXPECT_EQ(back, expectedBackwardWalk(groups));
    }

    // getTimeObjectInfo adds to the values passed in, so they must start at 0. Overlapping objects
    // each count in full, unlike in getSelectTotalTime below.
    uint64_t totalTime = 0, totalSize = 0;
    segment.getTimeObjectInfo(totalTime, totalSize);
    uint64_t expectedTotal = 0;
    for (const auto& o : objects) expectedTotal += o->stopTime() - o->startTime();
    EXPECT_EQ(totalTime, expectedTotal);

    for (int q = 0; q < 60; ++q) {
        // Queries may start up to 19 past range, so some can fall behind the last line. Every
        // tenth window is empty.
        uint64_t a = rng() % (range + 20);
        uint64_t b = a + rng() % 40;
        if (q % 10 == 0) b = a;

        bool cancel = false;
        uint64_t selected = 0;
        EXPECT_FALSE(segment.getSelectTotalTime(a, b, selected, cancel));
        EXPECT_EQ(selected, coveredMeasure(objects, a, b)) << "window " << a << ".." << b;

        const int at = locate(spans, a);
        // findChild falls back to the last line when nothing covers or follows a. With lines
        // [0,10] and [20,30] and a = 35, at is -1 but lineFor is 1. Both values are kept because
        // the window queries treat this case as a failure instead.
        const int lineFor = spans.empty() ? -1 : (at < 0 ? static_cast<int>(spans.size()) - 1 : at);

        std::shared_ptr<ITimeLine> found;
        EXPECT_FALSE(segment.findChild(a, found));
        if (lineFor < 0) {
            EXPECT_FALSE(found);
        } else {
            ASSERT_TRUE(found);
            EXPECT_EQ(spanOf(found), spans[lineFor]) << "findChild " << a;
        }

        // Both borders count here: a window 12..20 touches line [20,30] and is contained. The test
        // looks at the one located line, not at all of them.
        const bool expectContain =
            lineFor >= 0 && spans[lineFor].first <= b && spans[lineFor].second >= a;
        EXPECT_EQ(segment.contain(a, b), expectContain) << a << ".." << b;

        TimeLineList windowLines;
        ErrorInfo linesResult = segment.contain(a, b, windowLines);
        TimeNodeList windowNodes;
        ErrorInfo nodesResult = segment.contain(a, b, windowNodes);
        if (spans.empty()) {
            EXPECT_FALSE(linesResult);
            EXPECT_TRUE(windowLines.empty());
        } else if (at < 0) {
            // A window wholly behind the last line is an error when the index has lines, whereas
            // an empty index reports success with an empty list.
            EXPECT_EQ(linesResult.errorCode(), Error_Code_Fail);
            EXPECT_EQ(nodesResult.errorCode(), Error_Code_Fail);
            EXPECT_TRUE(windowLines.empty());
            EXPECT_TRUE(windowNodes.empty());
        } else {
            std::vector<Span> expectLines;
            // A line that starts exactly at b is still listed, although none of its objects need
            // overlap the window.
            for (size_t i = at; i < spans.size() && spans[i].first <= b; ++i) expectLines.push_back(spans[i]);
            std::vector<Span> gotLines;
            for (const auto& l : windowLines) gotLines.push_back(spanOf(l));
            EXPECT_EQ(gotLines, expectLines);

            // Objects that really overlap (a, b), in time order.
            std::vector<ObjectPtr> expectObjects;
            for (const auto& o : timeSorted(objects)) {
                // Strict on both sides, so an object that merely touches the window is left out. A
                // zero-length object strictly inside is kept, and an empty window 5..5 still
                // returns [0,10].
                if (o->stopTime() > a && o->startTime() < b) expectObjects.push_back(o);
            }
            std::vector<Span> gotNodes;
            for (const auto& n : windowNodes) gotNodes.push_back(spanOf(n));
            EXPECT_EQ(gotNodes, spansOf(expectObjects)) << "nodes in " << a << ".." << b;
        }

        for (bool endInclusive : {false, true}) {
            std::shared_ptr<ITimeNode> node;
            ErrorInfo result = segment.findChild(a, node, endInclusive);
            // The line is chosen with its stop excluded whatever endInclusive says. With lines
            // [0,10] and [20,30], a = 10 gives [20,30] either way. Behind the last line the flag
            // matters: a = 30 finds [20,30] when it is set and fails when it is not.
            ObjectPtr expect = lineFor < 0 ? nullptr : pickInLine(groups[lineFor].objects, a, endInclusive);
            if (spans.empty()) {
                EXPECT_FALSE(result);
                EXPECT_FALSE(node);
            } else if (!expect) {
                EXPECT_EQ(result.errorCode(), Error_Code_Fail);
            } else {
                ASSERT_FALSE(result);
                ASSERT_TRUE(node);
                EXPECT_EQ(spanOf(node), spanOf(expect)) << "findChild node " << a << " " << endInclusive;
            }
        }
    }
}

// Lines after incremental changes: apart (they may touch), each the span of
// its own objects, together holding exactly the store.
void checkIncrementalInvariants(TimeSegment& segment, const std::vector<ObjectPtr>& store, bool overlapMode)
{
    const auto lines = linesOf(segment);
    std::vector<ObjectPtr> held;
    std::vector<Span> spans;
    for (size_t i = 0; i < lines.size(); ++i) {
        const auto objects = objectsOf(lines[i]);
        ASSERT_FALSE(objects.empty());
        // The first object has the smallest start, but the greatest stop may belong to any object,
        // so hi needs the whole scan.
        uint64_t lo = objects.front()->startTime(), hi = 0;
        for (const auto& o : objects) hi = std::max(hi, o->stopTime());
        EXPECT_EQ(spanOf(lines[i]), Span(lo, hi)) << "line " << i;
        if (i > 0) {
            // Equality is allowed because touching lines may stay separate until the next rebuild.
            EXPECT_LE(lines[i - 1]->stopTime(), lines[i]->startTime()) << "lines " << i - 1 << "," << i;
        }
        held.insert(held.end(), objects.begin(), objects.end());
        spans.push_back(spanOf(lines[i]));
    }
    std::vector<ObjectPtr> expect = store;
    std::sort(held.begin(), held.end());
    std::sort(expect.begin(), expect.end());
    // Sorted by pointer, so a lost object, an object held by two lines and a twin removed in place
    // of the right one each show up as a difference.
    EXPECT_EQ(held, expect);
    // Incremental changes leave apart a line that merely touches the object
    // (in both modes, e.g. a zero-length object on a line's stop), so only
    // the closure over touching lines is pinned down; update() fixes the rest.
    EXPECT_EQ(closeTouching(spans), groupSpans(oracleGroups(store, false)));
    (void)overlapMode;
}

// The parameter is the overlap mode, so each test of this suite runs once per grouping rule.
class TimeSegmentRandom : public ::testing::TestWithParam<bool> {};

TEST_P(TimeSegmentRandom, RebuiltLinesAndQueriesMatchTheOracle)
{
    const bool overlapMode = GetParam();
    // A fixed seed per mode gives the same sequence on each run, so a failing round can be
    // reproduced.
    std::mt19937_64 rng(overlapMode ? 11 : 7);
    for (int round = 0; round < 150; ++round) {
        const size_t count = rng() % 40;
        const uint64_t range = 20 + rng() % 200;
        std::vector<ObjectPtr> objects = randomObjects(rng, count, range, 1 + rng() % 25);
        // A twin: another object with the same times.
        if (count > 3) objects.push_back(obj(objects[2]->startTime(), objects[2]->stopTime()));

        TimeSegment segment(overlapMode);
        // Two routes must end in the same lines: setTimeObjects rebuilds by itself, while
        // addTimeObjects fills the store and needs update() before any query.
        if (round % 2 == 0) {
            segment.setTimeObjects(objects);
        } else {
            for (const auto& o : objects) segment.addTimeObjects(o);
            segment.update();
        }
        SCOPED_TRACE("round " + std::to_string(round));
        checkAgainstOracle(segment, objects, overlapMode, rng, range);
        // A failed ASSERT inside the helper does not leave this test. Returning here keeps one bad
        // round from being followed by a flood of later failures.
        if (HasFailure()) return;
    }
}

TEST_P(TimeSegmentRandom, IncrementalAddAndRemoveKeepConsistentLines)
{
    const bool overlapMode = GetParam();
    std::mt19937_64 rng(overlapMode ? 23 : 29);
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const uint64_t range = 30 + rng() % 150;
        std::vector<ObjectPtr> objects = randomObjects(rng, rng() % 40, range, 1 + rng() % 20);
        TimeSegment segment(overlapMode);
        std::vector<ObjectPtr> store;
        for (const auto& o : objects) {
            segment.addTimeObject(o);
            store.push_back(o);
            // Checked after each single add, so a failure points at the change that caused it.
            checkIncrementalInvariants(segment, store, overlapMode);
            if (HasFailure()) return;
        }
        std::shuffle(store.begin(), store.end(), rng);
        // Stops with a third of the objects left, for example 13 of 39, so the rebuild below
        // usually has something to compare.
        while (store.size() > objects.size() / 3) {
            ObjectPtr gone = store.back();
            store.pop_back();
            // describe runs before the removal, so the trace shows the lines as they were when the
            // object was still in them.
            SCOPED_TRACE("removing [" + std::to_string(gone->startTime()) + "," + std::to_string(gone->stopTime()) +
                         "] from" + describe(segment));
            EXPECT_FALSE(segment.removeTimeObject(gone));
            checkIncrementalInvariants(segment, store, overlapMode);
            if (HasFailure()) return;
        }
        // Joins lines that incremental changes left merely touching, which the full comparison
        // with the oracle requires.
        segment.update();
        checkAgainstOracle(segment, store, overlapMode, rng, range);
        if (HasFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, TimeSegmentRandom, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("Overlap") : std::string("Normal");
                         });

// ------------------------------------------------------------------ lines

TEST(TimeLine, MergeRules)
{
    struct Case {
        bool overlap;
        Span line;
        Span object;
        bool joins;
        Span after;
    };
    // In rows where joins is false, after equals line: a refused object must not stretch the line.
    const Case cases[] = {
        {false, {0, 10}, {10, 20}, true, {0, 20}},   // touching joins
        {false, {0, 10}, {11, 20}, false, {0, 10}},
        {false, {10, 20}, {0, 10}, true, {0, 20}},
        {false, {10, 20}, {12, 15}, true, {10, 20}},  // inside
        {false, {10, 20}, {5, 25}, true, {5, 25}},    // covering
        {false, {10, 20}, {5, 15}, true, {5, 20}},
        {true, {0, 10}, {10, 20}, false, {0, 10}},    // touching stays apart
        {true, {0, 10}, {5, 20}, true, {0, 20}},
        {true, {0, 10}, {10, 10}, true, {0, 10}},     // zero length on the end
        {true, {10, 20}, {5, 10}, false, {10, 20}},
        {true, {10, 20}, {5, 15}, true, {5, 20}},
        {true, {10, 20}, {5, 25}, true, {5, 25}},
        {true, {10, 20}, {21, 25}, false, {10, 20}},
    };
    for (const auto& c : cases) {
        // These lines belong to no index, and their span is set by hand, so the merge rules are
        // tested on borders alone, without any objects held.
        auto line = std::make_shared<TimeLine>(nullptr);
        line->setStartTime(c.line.first);
        line->setStopTime(c.line.second);
        ObjectPtr o = obj(c.object.first, c.object.second);
        const bool joined = c.overlap ? TimeLine::mergeOverlap(line, o) : TimeLine::mergeNormal(line, o);
        EXPECT_EQ(joined, c.joins) << c.overlap << " [" << c.line.first << "," << c.line.second << "] + ["
                                   << c.object.first << "," << c.object.second << "]";
        EXPECT_EQ(spanOf(line), c.after);
    }
}

TEST(TimeLine, SweepGroupsTimeOrderedObjects)
{
    TimeObjectSet objects{obj(0, 10), obj(2, 5), obj(12, 15)};
    auto lines = TimeLine::merageRecordByTime1(nullptr, objects, false);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(spanOf(lines[0]), Span(0, 10));
    EXPECT_EQ(spansOf(objectsOf(lines[0])), (std::vector<Span>{{0, 10}, {2, 5}}));
    EXPECT_EQ(spansOf(objectsOf(lines[1])), (std::vector<Span>{{12, 15}}));

    // Sorts between [0,10] and [2,5], and its stop of 30 reaches past the start at 12. The gap
    // that separated [12,15] is closed, so all four objects form one line.
    objects.insert(obj(0, 30));
    lines = TimeLine::merageRecordByTime1(nullptr, objects, false);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(spanOf(lines[0]), Span(0, 30));
    EXPECT_EQ(objectsOf(lines[0]).size(), 4u);

    EXPECT_TRUE(TimeLine::merageRecordByTime1(nullptr, TimeObjectSet(), true).empty());
}

TEST(TimeLine, FindChildOnBorders)
{
    auto line = std::make_shared<TimeLine>(nullptr);
    line->addTimeObjects({obj(0, 10), obj(10, 20)});
    std::shared_ptr<ITimeNode> node;
    // Both objects touch 10. With the stop excluded [10,20] is the one that holds it; with the
    // start excluded in the next query it is [0,10].
    ASSERT_FALSE(line->findChild(10, node, false));
    EXPECT_EQ(spanOf(node), Span(10, 20));
    ASSERT_FALSE(line->findChild(10, node, true));
    EXPECT_EQ(spanOf(node), Span(0, 10));

    std::shared_ptr<ITimeNode> untouched = node;
    EXPECT_EQ(line->findChild(25, node, false).errorCode(), Error_Code_Fail);
    // A failed lookup must leave the caller's node as it was, not clear it.
    EXPECT_EQ(node, untouched);

    auto later = std::make_shared<TimeLine>(nullptr);
    later->addTimeObject(obj(10, 20));
    // No object holds 5, so the first one that stops after it is returned.
    ASSERT_FALSE(later->findChild(5, node, false));
    EXPECT_EQ(spanOf(node), Span(10, 20));
}

TEST(TimeLine, LastChildFirstChildAndStopTime)
{
    auto line = std::make_shared<TimeLine>(nullptr);
    std::shared_ptr<ITimeNode> node;
    // On an empty line both calls succeed and leave the node null. This differs from the index,
    // whose firstChild fails when it is empty.
    EXPECT_FALSE(line->firstChild(node));
    EXPECT_FALSE(line->lastChild(node));
    EXPECT_FALSE(node);

    ObjectPtr first50 = obj(1, 50);
    line->addTimeObjects({obj(0, 30), first50, obj(2, 50)});
    ASSERT_FALSE(line->lastChild(node));
    // [1,50] and [2,50] share the greatest stop, and the earlier one is expected. The comparison
    // is by pointer.
    EXPECT_EQ(node->getObject(), first50);

    auto raised = std::make_shared<TimeLine>(nullptr);
    raised->addTimeObject(obj(1, 7));
    raised->addTimeObject(obj(2, 9));
    EXPECT_EQ(raised->stopTime(), 9u);
    raised->setStopTime(4);
    EXPECT_EQ(raised->stopTime(), 9u);
    raised->setStopTime(12);
    EXPECT_EQ(raised->stopTime(), 12u);  // never lowered
}

TEST(TimeLine, ContainAndObjectsByTime)
{
    auto line = std::make_shared<TimeLine>(nullptr);
    line->addTimeObjects({obj(0, 5), obj(5, 10), obj(8, 12)});
    TimeNodeList nodes;
    // [0,5] stops where the window starts and [8,12] starts where it stops, so [5,10] is the one
    // real overlap.
    EXPECT_FALSE(line->contain(5, 8, nodes));
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(spanOf(nodes[0]), Span(5, 10));
    EXPECT_EQ(line->contain(8, 5, nodes).errorCode(), Error_Code_Param);
    EXPECT_EQ(nodes.size(), 1u);
    // The overload without an output list returns a plain bool, so a reversed window gives false
    // here instead of a parameter error.
    EXPECT_FALSE(line->contain(8, 5));
    EXPECT_TRUE(line->contain(11, 20));
    EXPECT_FALSE(line->contain(13, 20));

    TimeObjectSet at;
    // Both borders count for this query: 5 is the stop of [0,5] and the start of [5,10], and both
    // are returned.
    line->getTimeObjectByTime(5, at);
    EXPECT_EQ(spansOf(std::vector<ObjectPtr>(at.begin(), at.end())), (std::vector<Span>{{0, 5}, {5, 10}}));
}

TEST(TimeLine, DoUpdateTimeObj)
{
    auto line = std::make_shared<TimeLine>(nullptr);
    line->setStartTime(10);
    line->setStopTime(20);
    line->addTimeObjects({obj(5, 12), obj(15, 30)});
    int calls = 0;
    // Already set on entry, so the call must return false before the predicate runs even once.
    bool cancel = true;
    EXPECT_FALSE(line->doUpdateTimeObj(
        [&](const ObjectPtr&) {
            ++calls;
            return true;
        },
        cancel));
    EXPECT_EQ(calls, 0);

    cancel = false;
    // True for [15,30] alone, and one match is enough for a true result. The line's stop ends at
    // 30, while its start stays at the 10 set by hand although [5,12] starts earlier.
    EXPECT_TRUE(line->doUpdateTimeObj([](const ObjectPtr& o) { return o->stopTime() == 30; }, cancel));
    EXPECT_EQ(line->startTime(), 10u);
    EXPECT_EQ(line->stopTime(), 30u);
    // An empty predicate must give false rather than be called.
    EXPECT_FALSE(line->doUpdateTimeObj(ITimeLine::Predicate(), cancel));
}

TEST(TimeLine, OutlivesItsIndex)
{
    // Declared outside the inner block so that the line and the node are still held after the
    // index is destroyed. Stepping then has to fail cleanly, while the line keeps its own objects.
    std::shared_ptr<ITimeLine> line;
    std::shared_ptr<ITimeNode> node;
    {
        TimeSegment segment;
        segment.setTimeObjects(TimeObjectList{obj(0, 10), obj(20, 30)});
        segment.firstChild(line);
        segment.firstChild(node);
    }
    std::shared_ptr<ITimeLine> other;
    EXPECT_EQ(line->next(other).errorCode(), Error_Code_Fail);
    std::shared_ptr<ITimeNode> step;
    EXPECT_EQ(node->next(step).errorCode(), Error_Code_Fail);
    EXPECT_EQ(spansOf(objectsOf(line)), (std::vector<Span>{{0, 10}}));
    EXPECT_FALSE(std::static_pointer_cast<TimeNode>(node)->getSegment());
}

TEST(TimeNode, CloneAndSize)
{
    TimeSegment segment;
    segment.setTimeObjects(TimeObjectList{std::make_shared<SizedObject>(3, 9, 77)});
    std::shared_ptr<ITimeNode> node;
    ASSERT_FALSE(segment.firstChild(node));
    // A node's own size is 0 even when its object has one; the size has to be read from the
    // object.
    EXPECT_EQ(node->size(), 0u);
    EXPECT_EQ(node->getObject()->size(), 77u);
    std::shared_ptr<ITimeNode> copy = node->clone();
    // clone copies the object too, so the copy has equal times but a different pointer.
    EXPECT_NE(copy->getObject(), node->getObject());
    EXPECT_EQ(spanOf(copy), Span(3, 9));
    // Non-zero starting values show that the call adds to them: 1 + (9 - 3) = 7 and 2 + 77 = 79.
    uint64_t totalTime = 1, totalSize = 2;
    segment.getTimeObjectInfo(totalTime, totalSize);
    EXPECT_EQ(totalTime, 7u);
    EXPECT_EQ(totalSize, 79u);
}

// ------------------------------------------------------------------ index

TEST(TimeSegment, NewIndexIsEmpty)
{
    TimeSegment segment;
    EXPECT_TRUE(segment.isEmpty());
    EXPECT_EQ(segment.startTime(), 0u);
    EXPECT_EQ(segment.stopTime(), 0u);
    std::shared_ptr<ITimeLine> line;
    // On an empty index firstChild fails, but lastChild and findChild succeed with a null result.
    // Callers must check the pointer as well as the error.
    EXPECT_EQ(segment.firstChild(line).errorCode(), Error_Code_Fail);
    EXPECT_FALSE(segment.lastChild(line));
    EXPECT_FALSE(line);
    EXPECT_FALSE(segment.findChild(5, line));
    EXPECT_FALSE(line);
    EXPECT_FALSE(segment.contain(0, 10));
    std::shared_ptr<ITimeNode> node;
    EXPECT_EQ(segment.firstChild(node).errorCode(), Error_Code_Fail);
    EXPECT_FALSE(segment.lastChild(node));
    EXPECT_FALSE(node);
    TimeLineList lines;
    EXPECT_FALSE(segment.contain(0, 10, lines));
    // The reversed window is refused even though the index is empty, so this check comes ahead of
    // the empty case.
    EXPECT_EQ(segment.contain(10, 0, lines).errorCode(), Error_Code_Param);
    EXPECT_FALSE(segment.removeTimeObject(obj(1, 2)));
}

TEST(TimeSegment, IncrementalAddInBothModes)
{
    TimeSegment normal(false);
    normal.addTimeObject(obj(0, 10));
    normal.addTimeObject(obj(20, 30));
    // Touches both existing lines but is joined to just one of them, giving [0,10] and [10,30].
    // The update() below then closes the remaining contact at 10.
    normal.addTimeObject(obj(10, 20));
    EXPECT_EQ(lineSpans(normal), (std::vector<Span>{{0, 10}, {10, 30}}));
    normal.update();
    EXPECT_EQ(lineSpans(normal), (std::vector<Span>{{0, 30}}));

    TimeSegment overlap(true);
    overlap.addTimeObject(obj(0, 10));
    overlap.addTimeObject(obj(20, 30));
    // Shares more than a point with both lines, so a single add must fuse them into one that holds
    // all three objects.
    overlap.addTimeObject(obj(5, 25));
    ASSERT_EQ(lineSpans(overlap), (std::vector<Span>{{0, 30}}));
    EXPECT_EQ(objectsOf(linesOf(overlap)[0]).size(), 3u);

    TimeSegment touching(true);
    touching.setTimeObjects(TimeObjectList{obj(0, 10), obj(10, 20)});
    EXPECT_EQ(lineSpans(touching), (std::vector<Span>{{0, 10}, {10, 20}}));
    TimeSegment joined(false);
    joined.setTimeObjects(TimeObjectList{obj(0, 10), obj(10, 20)});
    EXPECT_EQ(lineSpans(joined), (std::vector<Span>{{0, 20}}));
}

TEST(TimeSegment, QueriesOverTwoLines)
{
    TimeSegment segment;
    segment.setTimeObjects(TimeObjectList{obj(0, 10), obj(20, 30)});
    std::shared_ptr<ITimeLine> line;
    EXPECT_FALSE(segment.findChild(10, line));
    EXPECT_EQ(spanOf(line), Span(20, 30));
    // Nothing covers or follows 35, so the last line is returned rather than an error.
    EXPECT_FALSE(segment.findChild(35, line));
    EXPECT_EQ(spanOf(line), Span(20, 30));
    // The window lies in the gap. The line located for 12 is [20,30], which starts after 18;
    // extending the window to 20 is enough to touch it.
    EXPECT_FALSE(segment.contain(12, 18));
    EXPECT_TRUE(segment.contain(12, 20));

    struct WindowCase {
        uint64_t a, b;
        ErrorCode code;
        std::vector<Span> lines;
    };
    // An empty result has two meanings. 12..18 succeeds because a line still follows the gap,
    // while 35..40 fails because nothing lies at or after its start.
    const WindowCase windows[] = {
        {35, 40, Error_Code_Fail, {}},
        {12, 18, Error_Code_Success, {}},
        {5, 25, Error_Code_Success, {{0, 10}, {20, 30}}},
        {5, 15, Error_Code_Success, {{0, 10}}},
    };
    for (const auto& w : windows) {
        TimeLineList lines;
        EXPECT_EQ(segment.contain(w.a, w.b, lines).errorCode(), w.code) << w.a << ".." << w.b;
        std::vector<Span> got;
        for (const auto& l : lines) got.push_back(spanOf(l));
        EXPECT_EQ(got, w.lines) << w.a << ".." << w.b;
    }

    bool cancel = false;
    uint64_t total = 0;
    EXPECT_FALSE(segment.getSelectTotalTime(5, 25, total, cancel));
    // 5 units from [0,10] between 5 and 10, plus 5 from [20,30] between 20 and 25; the gap adds
    // nothing.
    EXPECT_EQ(total, 10u);
    cancel = true;
    total = 0;
    // A cancelled sum is not an error. With the flag set beforehand it succeeds and leaves the
    // total at 0, so the caller has to look at its own flag.
    EXPECT_FALSE(segment.getSelectTotalTime(5, 25, total, cancel));
    EXPECT_EQ(total, 0u);
    cancel = false;
    EXPECT_EQ(segment.getSelectTotalTime(25, 5, total, cancel).errorCode(), Error_Code_Param);
    EXPECT_EQ(total, 0u);
}

TEST(TimeSegment, ObjectInfoCountsOverlapsInFull)
{
    TimeSegment segment;
    segment.setTimeObjects(TimeObjectList{obj(0, 10), obj(5, 15)});
    uint64_t totalTime = 0, totalSize = 0;
    segment.getTimeObjectInfo(totalTime, totalSize);
    // 10 + 10, although the line they form is just 15 long.
    EXPECT_EQ(totalTime, 20u);
    EXPECT_EQ(lineSpans(segment), (std::vector<Span>{{0, 15}}));
}

TEST(TimeSegment, RemoveSplitsALine)
{
    TimeSegment segment;
    ObjectPtr middle = obj(5, 15);
    // A twin with equal times must stay: removal matches the very object.
    ObjectPtr twin = obj(5, 15);
    segment.addTimeObject(obj(0, 10));
    segment.addTimeObject(middle);
    segment.addTimeObject(obj(12, 20));
    EXPECT_EQ(lineSpans(segment), (std::vector<Span>{{0, 20}}));
    // [5,15] was the bridge between [0,10] and [12,20]. Without it nothing covers 10 to 12, so the
    // one line must become two.
    EXPECT_FALSE(segment.removeTimeObject(middle));
    EXPECT_EQ(lineSpans(segment), (std::vector<Span>{{0, 10}, {12, 20}}));

    segment.addTimeObject(twin);
    segment.addTimeObject(middle);
    EXPECT_FALSE(segment.removeTimeObject(middle));
    // The twin still bridges the gap, so this time the line stays whole.
    EXPECT_EQ(lineSpans(segment), (std::vector<Span>{{0, 20}}));
    std::vector<ObjectPtr> seen;
    forwardWalk(segment, &seen);
    // std::count compares pointers, so it tells the twin from the removed object although their
    // times are equal.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), twin), 1);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), middle), 0);
}

TEST(TimeSegment, RemovesAZeroLengthObjectOnTheStopOfItsLine)
{
    // Overlap mode keeps [0,10] and [10,20] apart; [10,10] joins the first.
    TimeSegment segment(true);
    ObjectPtr point = obj(10, 10);
    segment.setTimeObjects(TimeObjectList{obj(0, 10), point, obj(10, 20)});
    auto lines = linesOf(segment);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(spansOf(objectsOf(lines[0])), (std::vector<Span>{{0, 10}, {10, 10}}));

    // A lookup by time at 10 answers with [10,20], since a line's stop is excluded. The point
    // belongs to the line before it, so removal has to reach that one as well.
    EXPECT_FALSE(segment.removeTimeObject(point));
    EXPECT_EQ(forwardWalk(segment), (std::vector<Span>{{0, 10}, {10, 20}}));
    EXPECT_EQ(lineSpans(segment), (std::vector<Span>{{0, 10}, {10, 20}}));
}

TEST(TimeSegment, StoreOnlyChangesWaitForUpdate)
{
    TimeSegment segment;
    ObjectPtr o = obj(1, 4);
    segment.addTimeObjects(o);
    // addTimeObjects changes the store, but isEmpty answers from the lines, which don't exist
    // until update().
    EXPECT_TRUE(segment.isEmpty());
    segment.update();
    EXPECT_FALSE(segment.isEmpty());
    segment.removeTimeObjects(o);
    EXPECT_FALSE(segment.isEmpty());
    segment.update();
    EXPECT_TRUE(segment.isEmpty());

    segment.setTimeObjects(TimeObjectList{obj(0, 1)});
    // Without an argument the call clears the lines at once, unlike the one-object form above. The
    // later update() shows that the store is empty too.
    segment.removeTimeObjects();
    EXPECT_TRUE(segment.isEmpty());
    segment.update();
    EXPECT_TRUE(segment.isEmpty());
}

TEST(TimeSegment, UpdateCallbackRunsAfterLineChangesOnly)
{
    TimeSegment segment;
    int calls = 0;
    segment.registerUpdateCallback([&calls] { ++calls; });
    ObjectPtr o = obj(0, 10);

    struct Step {
        std::function<void()> run;
        int calls;
    };
    // The steps share one index and must run in this order, each starting from the state the last
    // one left. Replacing or clearing everything changes the lines as well, yet no callback is
    // expected from those calls.
    const Step steps[] = {
        {[&] { segment.addTimeObject(o); }, 1},
        {[&] { segment.removeTimeObject(o); }, 1},
        {[&] { segment.update(); }, 1},
        {[&] { segment.setTimeObjects(TimeObjectList{o}); }, 0},
        {[&] { segment.removeTimeObjects(); }, 0},
        {[&] { segment.addTimeObjects(o); }, 0},
        {[&] { segment.removeTimeObjects(o); }, 0},
        {[&] { segment.removeTimeObject(o); }, 0},  // no lines
    };
    for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); ++i) {
        // Reset before each step, so the expected counts are per step and not running totals.
        calls = 0;
        steps[i].run();
        EXPECT_EQ(calls, steps[i].calls) << "step " << i;
    }
    // An empty callback switches notification off; the following add must not try to call it.
    segment.registerUpdateCallback(TimeSegment::UpdateCallback());
    calls = 0;
    segment.addTimeObject(o);
    EXPECT_EQ(calls, 0);
}

TEST(TimeSegment, StepsAcrossLinesAndToTheEnd)
{
    TimeSegment segment;
    segment.setTimeObjects(TimeObjectList{obj(0, 5), obj(3, 10), obj(20, 30)});
    std::shared_ptr<ITimeNode> node;
    // Both [0,5] and [3,10] hold 4, and the later start wins.
    ASSERT_FALSE(segment.findChild(4, node));
    EXPECT_EQ(spanOf(node), Span(3, 10));
    std::shared_ptr<ITimeNode> following;
    ASSERT_FALSE(node->next(following));
    EXPECT_EQ(spanOf(following), Span(20, 30));
    std::shared_ptr<ITimeNode> end;
    EXPECT_EQ(following->next(end).errorCode(), Error_Code_Fail);
    EXPECT_FALSE(end);
    std::shared_ptr<ITimeNode> back;
    // Entering the first line from behind lands on its greatest stop, 10, which belongs to [3,10].
    ASSERT_FALSE(following->pre(back));
    EXPECT_EQ(spanOf(back), Span(3, 10));

    std::shared_ptr<ITimeLine> first;
    segment.firstChild(first);
    std::shared_ptr<ITimeLine> none;
    EXPECT_EQ(first->pre(none).errorCode(), Error_Code_Fail);
}

TEST(TimeSegment, NodesFindTheirWayAfterARebuild)
{
    TimeSegment segment;
    TimeObjectList objects{obj(0, 5), obj(3, 10), obj(20, 30)};
    segment.setTimeObjects(objects);
    std::shared_ptr<ITimeNode> node;
    ASSERT_FALSE(segment.findChild(4, node));  // [3,10]
    segment.setTimeObjects(objects);           // its line is gone now
    std::shared_ptr<ITimeNode> following;
    // The node outlived the line it came from, so the step has to find its place again among the
    // new lines. That works because the same objects were set again.
    ASSERT_FALSE(node->next(following));
    EXPECT_EQ(spanOf(following), Span(20, 30));

    std::shared_ptr<ITimeNode> last;
    ASSERT_FALSE(segment.findChild(25, last));  // [20,30]
    segment.update();
    std::shared_ptr<ITimeNode> before;
    ASSERT_FALSE(last->pre(before));
    EXPECT_EQ(spanOf(before), Span(3, 10));
}

TEST(TimeSegment, WalkOverAnObjectAddedTwiceEnds)
{
    TimeSegment segment;
    ObjectPtr twice = obj(5, 8);
    segment.setTimeObjects(TimeObjectList{obj(0, 6), twice, twice, obj(7, 9), obj(20, 30)});
    // The object was given twice but the walk shows it once and then moves on to [7,9] instead of
    // returning to it.
    EXPECT_EQ(forwardWalk(segment), (std::vector<Span>{{0, 6}, {5, 8}, {7, 9}, {20, 30}}));

    std::shared_ptr<ITimeNode> node;
    // 8 is the excluded stop of [5,8], so [7,9] is found.
    ASSERT_FALSE(segment.findChild(8, node));  // [7,9]
    std::vector<Span> back;
    // The cap ends the loop if stepping backwards were to circle round the doubled object.
    while (node && back.size() < 10) {
        back.push_back(spanOf(node));
        std::shared_ptr<ITimeNode> preceding;
        if (node->pre(preceding)) break;
        node = preceding;
    }
    EXPECT_EQ(back, (std::vector<Span>{{7, 9}, {5, 8}, {0, 6}}));
}

TEST(TimeSegment, LinesRaisedInPlaceKeepTheirPlace)
{
    // Raising a line's stop while it sits in the index must not disturb
    // the index's order of lines.
    TimeSegment segment;
    segment.setTimeObjects(TimeObjectList{obj(0, 10), obj(20, 30), obj(40, 50)});
    std::shared_ptr<ITimeLine> first;
    segment.firstChild(first);
    // Goes straight to the line, past the index, so no merging takes place: the line now reaches
    // 45 and overlaps both lines behind it.
    std::dynamic_pointer_cast<TimeLine>(first)->addTimeObject(obj(5, 45));
    EXPECT_EQ(first->stopTime(), 45u);
    bool cancel = false;
    EXPECT_TRUE(first->doUpdateTimeObj([](const ObjectPtr&) { return true; }, cancel));

    std::shared_ptr<ITimeLine> second;
    ASSERT_FALSE(first->next(second));
    EXPECT_EQ(spanOf(second), Span(20, 30));
    std::shared_ptr<ITimeLine> back;
    ASSERT_FALSE(second->pre(back));
    // The very same line must come back, which shows that neighbours are found by their place in
    // the index even when spans overlap.
    EXPECT_EQ(back, first);
    // An add elsewhere leaves the overlapping lines alone; they are not regrouped until update().
    segment.addTimeObject(obj(60, 70));
    EXPECT_EQ(lineSpans(segment), (std::vector<Span>{{0, 45}, {20, 30}, {40, 50}, {60, 70}}));
    // The store never held [5,45]: a rebuild drops it again.
    segment.update();
    EXPECT_EQ(lineSpans(segment), (std::vector<Span>{{0, 10}, {20, 30}, {40, 50}, {60, 70}}));
}

TEST(TimeSegment, ConcurrentChangesAndReadersThenUpdateMatchesTheOracle)
{
    for (bool overlapMode : {false, true}) {
        TimeSegment segment(overlapMode);
        std::atomic<bool> writing{true};
        // Sized before the threads start. Each writer stores into its own slot, so the vectors
        // need no lock.
        std::vector<std::vector<ObjectPtr>> kept(4);
        std::vector<std::thread> threads;
        for (int w = 0; w < 4; ++w) {
            // w is captured by value because the loop goes on changing it. The rest is captured by
            // reference and stays alive until the joins below.
            threads.emplace_back([&, w] {
                std::mt19937_64 rng(100 + w);
                std::vector<ObjectPtr> mine;
                for (int i = 0; i < 300; ++i) {
                    if (!mine.empty() && rng() % 3 == 0) {
                        const size_t at = rng() % mine.size();
                        segment.removeTimeObject(mine[at]);
                        // Keeps mine equal to what this writer still has in the index, so the four
                        // lists together describe the final store.
                        mine.erase(mine.begin() + at);
                    } else {
                        const uint64_t s = rng() % 2000;
                        mine.push_back(obj(s, s + rng() % 30));
                        segment.addTimeObject(mine.back());
                    }
                }
                kept[w] = mine;
            });
        }
        for (int r = 0; r < 2; ++r) {
            threads.emplace_back([&] {
                // Readers make no claims about the totals and nodes they get while writers are
                // busy; the results are checked once all threads have finished.
                while (writing.load()) {
                    forwardWalk(segment);
                    bool cancel = false;
                    uint64_t total = 0;
                    segment.getSelectTotalTime(0, 2000, total, cancel);
                    TimeNodeList nodes;
                    segment.contain(500, 900, nodes);
                }
            });
        }
        // The order matters: writers finish first, then the flag drops, then the readers are
        // joined. Joining the readers before clearing the flag would wait for ever.
        for (int w = 0; w < 4; ++w) threads[w].join();
        writing.store(false);
        for (size_t t = 4; t < threads.size(); ++t) threads[t].join();

        std::vector<ObjectPtr> store;
        for (const auto& mine : kept) store.insert(store.end(), mine.begin(), mine.end());
        // Which touching lines were joined depends on how the threads interleaved. The rebuild
        // removes that dependence, and since the oracle compares times, the order of twins from
        // different writers doesn't matter either.
        segment.update();
        std::mt19937_64 rng(5);
        checkAgainstOracle(segment, store, overlapMode, rng, 2000);
    }
}

}  // namespace
