/*
 * Groups time objects into lines: an ordered set of objects with a start and stop of its own. A
 * sweep over a sorted set opens a line at one object and widens it while the following objects
 * meet it. Lookups pick an object under the line's mutex and wrap it in a node. Steps try the
 * neighbour inside the line first, then ask the owning segment, held weakly, for the adjacent
 * line. The order key must be fixed before a line enters a sorted set, because its times can still
 * change there.
 */
#include "Base/TimeLine.h"

#include "Base/TimeNode.h"
#include "Base/TimeSegmentInternal.h"

#include <limits>

using Public::Base::ErrorCode;
using Public::Base::ErrorInfo;
using Public::Base::ITimeLine;
using Public::Base::ITimeNode;
using Public::Base::ITimeObject;
using Public::Base::TimeNodeList;
using Public::Base::TimeObjectList;
using Public::Base::TimeObjectSet;

namespace {

// A stack object used only as a search key in a collection of objects.
class TimeProbe : public ITimeObject {
public:
    TimeProbe(uint64_t startValue, uint64_t stopValue) : start_(startValue), stop_(stopValue) {}
    uint64_t startTime() const override { return start_; }
    uint64_t stopTime() const override { return stop_; }
    std::shared_ptr<ITimeObject> clone() const override { return std::make_shared<TimeProbe>(start_, stop_); }

    // Non-owning: the probe outlives every use of the pointer.
    std::shared_ptr<ITimeObject> key() { return std::shared_ptr<ITimeObject>(std::shared_ptr<ITimeObject>(), this); }

private:
    uint64_t start_;
    uint64_t stop_;
};

// The stop only breaks ties between equal starts: {10, 20} sorts before {10, 30}, and both before
// {11, 0}.
bool keyLess(const TimeLine::OrderKey& a, const TimeLine::OrderKey& b)
{
    if (a.start != b.start) return a.start < b.start;
    return a.stop < b.stop;
}

// Needs a full scan, since the set is ordered by start first and its last object need not stop
// last: {0, 100} and {10, 20} give 100. An empty set gives 0.
uint64_t maxStopOf(const TimeObjectSet& objects)
{
    uint64_t value = 0;
    for (const auto& object : objects) {
        const uint64_t stop = object->stopTime();
        if (stop > value) value = stop;
    }
    return value;
}

}  // namespace

// A null line sorts before every real one and two nulls are equivalent, which keeps the order
// strict.
bool TimeLine::Less::operator()(const std::shared_ptr<TimeLine>& a, const std::shared_ptr<TimeLine>& b) const
{
    if (!a || !b) return !a && b;
    return keyLess(a->orderKey(), b->orderKey());
}

// This overload and the next let a set be searched by times alone, without building a line as the
// key.
bool TimeLine::Less::operator()(const std::shared_ptr<TimeLine>& a, const OrderKey& b) const
{
    if (!a) return true;
    return keyLess(a->orderKey(), b);
}

bool TimeLine::Less::operator()(const OrderKey& a, const std::shared_ptr<TimeLine>& b) const
{
    if (!b) return false;
    return keyLess(a, b->orderKey());
}

// A new line covers 0 to 0 and its key is still open; the sweep sets both times before it uses the
// line.
TimeLine::TimeLine(const std::shared_ptr<Segment>& owner)
    : start(0), stop(0), objectsStop(0), segment(owner), orderFixed(false), fixedKey{0, 0}
{
}

TimeLine::~TimeLine() {}

uint64_t TimeLine::startTime() const
{
    return start.load(std::memory_order_relaxed);
}

// Takes the mutex, so it must not be called with this line's mutex held. The stored stop is raised
// to the greatest object stop when that is as large or larger, and is never lowered here: a stored
// 50 with objects up to 80 becomes 80, while a stored 80 stays 80 after its longest object is
// removed.
uint64_t TimeLine::stopTime() const
{
    std::lock_guard<std::mutex> guard(mutex);
    uint64_t value = stop.load(std::memory_order_relaxed);
    if (!objects.empty() && objectsStop >= value) {
        value = objectsStop;
        stop.store(value, std::memory_order_relaxed);
    }
    return value;
}

uint64_t TimeLine::size() const
{
    return 0;
}

void TimeLine::setStartTime(uint64_t time)
{
    start.store(time, std::memory_order_relaxed);
}

void TimeLine::setStopTime(uint64_t time)
{
    stop.store(time, std::memory_order_relaxed);
}

// A fixed key no longer follows the times, so widening a line inside a set cannot break the set's
// order.
TimeLine::OrderKey TimeLine::orderKey() const
{
    if (orderFixed) return fixedKey;
    return OrderKey{startTime(), stopTime()};
}

// Call before inserting the line into a set. A line fixed at {0, 50} and later widened to 80 is
// still found under {0, 50}.
void TimeLine::fixOrderKey()
{
    fixedKey = OrderKey{startTime(), stopTime()};
    orderFixed = true;
}

// Compares the current times, not the fixed keys, so the answer can differ from the order inside a
// set.
bool TimeLine::operator<(const TimeLine& other) const
{
    return keyLess(OrderKey{startTime(), stopTime()}, OrderKey{other.startTime(), other.stopTime()});
}

// weak_from_this().lock() gives null for a line that no shared_ptr owns, where shared_from_this()
// would throw; such a node simply has no line.
std::shared_ptr<ITimeNode> TimeLine::makeNode(const std::shared_ptr<ITimeObject>& object)
{
    return std::make_shared<TimeNode>(object, weak_from_this().lock(), segment.lock());
}

// The caller holds the mutex. The times narrow the search to a range and the pointer then decides,
// so another object with equal times is no match. For an object added twice this is its first
// entry.
TimeObjectSet::iterator TimeLine::findLocked(const std::shared_ptr<ITimeObject>& object)
{
    auto range = objects.equal_range(object);
    for (auto it = range.first; it != range.second; ++it) {
        if (*it == object) return it;
    }
    return objects.end();
}

// Only objectsStop follows the new object; stopTime() carries it over into the stored stop later.
// The line's start is not moved.
ErrorInfo TimeLine::addTimeObject(const std::shared_ptr<ITimeObject>& object)
{
    std::lock_guard<std::mutex> guard(mutex);
    objects.insert(object);
    if (object && object->stopTime() > objectsStop) objectsStop = object->stopTime();
    return ErrorInfo();
}

ErrorInfo TimeLine::addTimeObjects(const TimeObjectList& list)
{
    std::lock_guard<std::mutex> guard(mutex);
    for (const auto& object : list) {
        // The sweep hands objects over in time order: the end is the place.
        objects.insert(objects.end(), object);
        // Kept as a running maximum, because an earlier object may stop later than the ones after
        // it.
        if (object && object->stopTime() > objectsStop) objectsStop = object->stopTime();
    }
    return ErrorInfo();
}

// Drops every entry of this very object, including repeated ones. An object that is not here still
// yields success.
ErrorInfo TimeLine::removeTimeNode(const std::shared_ptr<ITimeObject>& object)
{
    std::lock_guard<std::mutex> guard(mutex);
    bool removed = false;
    auto range = objects.equal_range(object);
    for (auto it = range.first; it != range.second;) {
        if (*it == object) {
            it = objects.erase(it);
            removed = true;
        } else {
            ++it;
        }
    }
    // The removed object may have been the one with the greatest stop, so the maximum has to be
    // found again.
    if (removed) objectsStop = maxStopOf(objects);
    return ErrorInfo();
}

// Adds to out without clearing it, so that a caller can gather the objects of several lines into
// one set.
ErrorInfo TimeLine::getMegerAllSource(TimeObjectSet& out)
{
    std::lock_guard<std::mutex> guard(mutex);
    for (const auto& object : objects) out.insert(object);
    return ErrorInfo();
}

// Both ends count: an object from 10 to 20 matches time 10 as well as time 20. Matches are added
// to what out already holds.
ErrorInfo TimeLine::getTimeObjectByTime(uint64_t time, TimeObjectSet& out)
{
    std::lock_guard<std::mutex> guard(mutex);
    for (const auto& object : objects) {
        // Starts only grow from here on, so no later object can hold the time.
        if (object->startTime() > time) break;
        if (object->stopTime() >= time) out.insert(object);
    }
    return ErrorInfo();
}

// Acts on the first object the predicate accepts and then stops. The predicate runs with the mutex
// held, so it must not call methods of this line that lock. A false result means either no match
// or a cancelled walk.
bool TimeLine::doUpdateTimeObj(const Predicate& predicate, bool& cancel)
{
    std::lock_guard<std::mutex> guard(mutex);
    for (const auto& object : objects) {
        // Another thread may set the flag while the walk runs.
        if (__atomic_load_n(&cancel, __ATOMIC_RELAXED)) return false;
        if (!predicate(object)) continue;
        // The line's times only ever widen here; an accepted object that lies inside them changes
        // nothing.
        const uint64_t objectStop = object->stopTime();
        if (objectStop > stop.load(std::memory_order_relaxed)) stop.store(objectStop, std::memory_order_relaxed);
        const uint64_t objectStart = object->startTime();
        if (objectStart < start.load(std::memory_order_relaxed)) start.store(objectStart, std::memory_order_relaxed);
        return true;
    }
    return false;
}

// An empty line reports success and leaves node as it was, so callers clear node beforehand and
// test it afterwards.
ErrorInfo TimeLine::firstChild(std::shared_ptr<ITimeNode>& node)
{
    std::shared_ptr<ITimeObject> first;
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (objects.empty()) return ErrorInfo();
        first = *objects.begin();
    }
    node = makeNode(first);
    return ErrorInfo();
}

// Picks the object that stops last, not the last in order: of {0, 100} and {50, 60} it is the
// first. As in firstChild, an empty line is a success that leaves node alone.
ErrorInfo TimeLine::lastChild(std::shared_ptr<ITimeNode>& node)
{
    std::shared_ptr<ITimeObject> picked;
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (objects.empty()) return ErrorInfo();
        uint64_t best = 0;
        for (const auto& object : objects) {
            const uint64_t objectStop = object->stopTime();
            // The strict comparison keeps the earliest of equal non-zero stops, and the test for 0
            // lets the first object in even when it stops at 0.
            if (objectStop > best || best == 0) {
                picked = object;
                best = objectStop;
            }
        }
    }
    node = makeNode(picked);
    return ErrorInfo();
}

// By default an object holds its start but not its stop; with endInclusive it is the other way
// round. For objects 0 to 10 and 10 to 20, time 10 gives the second by default and the first with
// endInclusive. On failure node is left untouched.
ErrorInfo TimeLine::findChild(uint64_t time, std::shared_ptr<ITimeNode>& node, bool endInclusive)
{
    std::shared_ptr<ITimeObject> picked;
    {
        std::lock_guard<std::mutex> guard(mutex);
        // Only objects starting at or before the time (strictly before when
        // the end is inclusive) can hold it. Walking back from the last of
        // them meets the latest starts first; among equal starts the walk
        // keeps the earliest in time order.
        TimeProbe probe(time, endInclusive ? 0 : std::numeric_limits<uint64_t>::max());
        // The key {time, 0} finds the first object starting at time or later, and {time, max} used
        // with upper_bound the first starting after it. Everything before that position is a
        // candidate.
        auto it = endInclusive ? objects.lower_bound(probe.key()) : objects.upper_bound(probe.key());
        bool found = false;
        uint64_t foundStart = 0;
        while (it != objects.begin()) {
            --it;
            const uint64_t objectStart = (*it)->startTime();
            // After a hit only objects with the same start are still of interest; without one the
            // walk goes on to the beginning, as a long early object may reach over many short
            // ones.
            if (found && objectStart != foundStart) break;
            const uint64_t objectStop = (*it)->stopTime();
            const bool holds = endInclusive ? (objectStart < time && time <= objectStop)
                                            : (objectStart <= time && time < objectStop);
            if (holds) {
                found = true;
                foundStart = objectStart;
                picked = *it;
            }
        }
        if (!found) {
            // Nothing holds the time: the next object after it.
            for (const auto& object : objects) {
                // With endInclusive this can also be an object starting exactly at time: a lone
                // object from 10 to 20 does not hold 10 but is picked here.
                if (object->stopTime() > time) {
                    picked = object;
                    found = true;
                    break;
                }
            }
        }
        // Every object stops at or before the time.
        if (!found) return ErrorInfo(Public::Base::Error_Code_Fail);
    }
    node = makeNode(picked);
    return ErrorInfo();
}

// findChild may return an object that starts after a, so its start is still compared with b. For
// an object from 10 to 20, the range 5 to 10 gives true and 20 to 30 gives false.
bool TimeLine::contain(uint64_t a, uint64_t b)
{
    if (b < a) return false;
    std::shared_ptr<ITimeNode> node;
    if (findChild(a, node, false) || !node) return false;
    return node->startTime() <= b && node->stopTime() >= a;
}

// Appends a node for each object that overlaps the range by more than a touch: an object from 0 to
// 10 is not a hit for 10 to 20. The list is not cleared, so one list can collect from several
// lines.
ErrorInfo TimeLine::contain(uint64_t a, uint64_t b, TimeNodeList& nodes)
{
    if (b < a) return ErrorInfo(Public::Base::Error_Code_Param);
    std::vector<std::shared_ptr<ITimeObject>> hits;
    {
        std::lock_guard<std::mutex> guard(mutex);
        for (const auto& object : objects) {
            if (object->startTime() >= b) break;
            if (object->stopTime() > a) hits.push_back(object);
        }
    }
    for (const auto& object : hits) nodes.push_back(makeNode(object));
    return ErrorInfo();
}

// Fails when the segment is gone, when no shared_ptr owns this line, or when no line follows. The
// line's mutex is not held during the call, because the segment locks its own mutex first and then
// those of its lines.
ErrorInfo TimeLine::next(std::shared_ptr<ITimeLine>& line)
{
    std::shared_ptr<Segment> owner = segment.lock();
    std::shared_ptr<TimeLine> self = weak_from_this().lock();
    if (!owner || !self) return ErrorInfo(Public::Base::Error_Code_Fail);
    // The segment clears its result before searching, so a local pointer keeps the caller's line
    // intact on failure.
    std::shared_ptr<ITimeLine> found;
    ErrorInfo result = owner->nextChild(self, found);
    if (result) return result;
    line = found;
    return ErrorInfo();
}

// Mirror of next(), failing in the same way at the first line.
ErrorInfo TimeLine::pre(std::shared_ptr<ITimeLine>& line)
{
    std::shared_ptr<Segment> owner = segment.lock();
    std::shared_ptr<TimeLine> self = weak_from_this().lock();
    if (!owner || !self) return ErrorInfo(Public::Base::Error_Code_Fail);
    std::shared_ptr<ITimeLine> found;
    ErrorInfo result = owner->preChild(self, found);
    if (result) return result;
    line = found;
    return ErrorInfo();
}

// Looks for the following object in this line, then in the lines after it. The end of the last
// line shows as the error from next(), with result empty.
ErrorInfo TimeLine::nextChild(const std::shared_ptr<ITimeNode>& node, std::shared_ptr<ITimeNode>& result)
{
    result.reset();
    if (!node) return ErrorInfo(Public::Base::Error_Code_Fail);
    const std::shared_ptr<ITimeObject> object = node->getObject();

    // An object added twice has several entries: stepping on from its last
    // one (and back from its first) keeps a walk from cycling between them.
    std::shared_ptr<ITimeObject> follower;
    // Tells an object that is the last entry here from one this line does not hold.
    bool present = false;
    {
        std::lock_guard<std::mutex> guard(mutex);
        auto range = objects.equal_range(object);
        // Walks the equal-time range backwards so that the first match is the object's last entry.
        for (auto it = range.second; it != range.first;) {
            --it;
            if (*it != object) continue;
            present = true;
            if (++it != objects.end()) follower = *it;
            break;
        }
    }
    if (follower) {
        result = makeNode(follower);
        return ErrorInfo();
    }

    // A node of another index (or of none) is first re-made in this line.
    const TimeNode* ownNode = dynamic_cast<const TimeNode*>(node.get());
    const std::shared_ptr<Segment> nodeSegment = ownNode != nullptr ? ownNode->getSegment() : nullptr;
    if (nodeSegment != segment.lock() && present) {
        // The new node carries this line's segment, so the nested call does not enter this branch
        // again.
        if (!makeNode(object)->next(result)) return ErrorInfo();
        result.reset();
    }

    // Lines emptied by removals stay until the next rebuild: step over them.
    std::shared_ptr<ITimeLine> current = shared_from_this();
    for (;;) {
        std::shared_ptr<ITimeLine> following;
        ErrorInfo stepped = current->next(following);
        if (stepped) return stepped;
        ErrorInfo entered = following->firstChild(result);
        // Ends on an error or on a node; success without a node means the line was empty.
        if (entered || result) return entered;
        current = following;
    }
}

// Works like nextChild in the other direction, starting from the object's first entry, which is
// what findLocked returns.
ErrorInfo TimeLine::preChild(const std::shared_ptr<ITimeNode>& node, std::shared_ptr<ITimeNode>& result)
{
    result.reset();
    if (!node) return ErrorInfo(Public::Base::Error_Code_Fail);
    const std::shared_ptr<ITimeObject> object = node->getObject();

    std::shared_ptr<ITimeObject> predecessor;
    {
        std::lock_guard<std::mutex> guard(mutex);
        auto it = findLocked(object);
        if (it != objects.end() && it != objects.begin()) predecessor = *std::prev(it);
    }
    if (predecessor) {
        result = makeNode(predecessor);
        return ErrorInfo();
    }

    std::shared_ptr<ITimeLine> current = shared_from_this();
    for (;;) {
        std::shared_ptr<ITimeLine> preceding;
        ErrorInfo stepped = current->pre(preceding);
        if (stepped) return stepped;
        // A preceding line is entered at the object that stops last.
        ErrorInfo entered = preceding->lastChild(result);
        if (entered || result) return entered;
        current = preceding;
    }
}

namespace {

// Widens line to cover object when the two meet. With joinTouching false an
// object that only touches an end of a line of some length, reaching beyond
// it, stays apart.
bool widenLine(const std::shared_ptr<TimeLine>& line, const std::shared_ptr<ITimeObject>& object, bool joinTouching)
{
    // Reads the line's stop through stopTime(), so the caller must not hold that line's mutex.
    if (!line || !object) return false;
    const uint64_t s = object->startTime();
    const uint64_t e = object->stopTime();
    const uint64_t lineStart = line->startTime();
    const uint64_t lineStop = line->stopTime();
    // Closed intervals: sharing a single point already counts as meeting.
    if (s > lineStop || e < lineStart) return false;
    if (!joinTouching) {
        // For a line from 0 to 10, an object from 10 to 20 stays apart but one from 10 to 10
        // joins, since it does not reach beyond. A zero-length line from 10 to 10 does take in the
        // object from 10 to 20.
        const bool touchesStop = s == lineStop && lineStart < s && e > lineStop;
        const bool touchesStart = e == lineStart && e < lineStop && s < lineStart;
        if (touchesStop || touchesStart) return false;
    }
    if (s < lineStart) line->setStartTime(s);
    if (e > lineStop) line->setStopTime(e);
    return true;
}

}  // namespace

// Objects from 0 to 10 and from 10 to 20 become one line from 0 to 20 under this rule.
bool TimeLine::mergeNormal(const std::shared_ptr<TimeLine>& line, const std::shared_ptr<ITimeObject>& object)
{
    return widenLine(line, object, true);
}

// The same two objects stay two lines here; they need a real overlap, such as 0 to 10 with 9 to
// 20.
bool TimeLine::mergeOverlap(const std::shared_ptr<TimeLine>& line, const std::shared_ptr<ITimeObject>& object)
{
    return widenLine(line, object, false);
}

// Sweeps this line's own objects again, which splits it where a removal left a gap: 0 to 10, 5 to
// 15 and 12 to 20 without the middle one give two lines.
std::vector<std::shared_ptr<TimeLine>> TimeLine::merageRecordByTime(const std::shared_ptr<Segment>& owner,
                                                                    bool overlapMode)
{
    // Only this line is locked; the sweep works on new lines that have mutexes of their own.
    std::lock_guard<std::mutex> guard(mutex);
    return merageRecordByTime1(owner, objects, overlapMode);
}

std::vector<std::shared_ptr<TimeLine>> TimeLine::merageRecordByTime1(const std::shared_ptr<Segment>& owner,
                                                                     const TimeObjectSet& objects, bool overlapMode)
{
    const MergeRule rule = overlapMode ? MergeRule(&TimeLine::mergeOverlap) : MergeRule(&TimeLine::mergeNormal);

    std::vector<std::shared_ptr<TimeLine>> lines;
    std::shared_ptr<TimeLine> current;
    TimeObjectList pending;
    for (const auto& object : objects) {
        if (!object) continue;
        // Objects join a line only at its end, so the rule always sees the
        // line's stored stop.
        if (current && rule(current, object)) {
            pending.push_back(object);
            continue;
        }
        if (current) {
            // The finished line gets its objects in one go, before the next line starts
            // collecting.
            current->addTimeObjects(pending);
            pending.clear();
        }
        current = std::make_shared<TimeLine>(owner);
        current->setStartTime(object->startTime());
        current->setStopTime(object->stopTime());
        pending.push_back(object);
        lines.push_back(current);
    }
    // The last line has no successor to trigger the hand-over. Pending objects imply that a
    // current line exists.
    if (!pending.empty()) current->addTimeObjects(pending);
    return lines;
}
