/*
 * Holds a sorted store of time objects and the lines merged from it, both guarded by one mutex in
 * Internal, to which the public class forwards. Single adds and removals take out the lines
 * concerned, sweep their objects again and insert the result. The plural add and remove calls
 * change just the store, and the lines follow at update(). Lookups first locate a line by time and
 * then let that line pick the object. Locks are taken segment first, then line.
 */
#include "Base/TimeSegment.h"

#include "Base/TimeLine.h"
#include "Base/TimeSegmentInternal.h"

#include <iterator>

namespace Public {
namespace Base {

namespace {

// The mutex is not recursive: methods ending in Locked expect it held, and methods that take a
// Guard must not be called under one.
typedef std::lock_guard<std::mutex> Guard;

// Drops this very object; others with the same times stay.
void eraseObject(TimeObjectSet& objects, const std::shared_ptr<ITimeObject>& object)
{
    for (auto range = objects.equal_range(object); range.first != range.second;) {
        if (*range.first == object) {
            // erase() returns the next entry and leaves the end of the range valid, so repeated
            // entries of the object go too.
            range.first = objects.erase(range.first);
        } else {
            ++range.first;
        }
    }
}

// The non-empty objects as a new store. Inserting at the end keeps objects
// with equal times in the given order, as a plain insert would.
template <class Objects>
std::shared_ptr<TimeObjectSet> storeOf(const Objects& objects)
{
    std::shared_ptr<TimeObjectSet> store = std::make_shared<TimeObjectSet>();
    for (const auto& object : objects) {
        // The end is only a hint; an object out of order still lands in its sorted place.
        if (object) store->insert(store->end(), object);
    }
    return store;
}

}  // namespace

// ---------------------------------------------------------------- Internal

TimeSegment::Internal::Internal(bool overlap)
    : overlapMode(overlap), timeLines(std::make_shared<TimeLine::Set>()), timeObjects(std::make_shared<TimeObjectSet>())
{
}

TimeSegment::Internal::~Internal() {}

// 0 also stands for a segment without lines; isEmpty() tells the two apart.
uint64_t TimeSegment::Internal::startTime()
{
    Guard guard(mutex);
    if (timeLines->empty()) return 0;
    return (*timeLines->begin())->startTime();
}

// Lines are sorted and do not overlap, so the last one also stops last.
uint64_t TimeSegment::Internal::stopTime()
{
    Guard guard(mutex);
    if (timeLines->empty()) return 0;
    return (*timeLines->rbegin())->stopTime();
}

// Looks at the lines, not the store: objects from addTimeObjects() do not count until update().
bool TimeSegment::Internal::isEmpty()
{
    Guard guard(mutex);
    return timeLines->empty();
}

// Adds to the totals without clearing them. Overlapping objects count in full: 0 to 10 and 5 to 15
// give 20, although their line is only 15 long.
ErrorInfo TimeSegment::Internal::getTimeObjectInfo(uint64_t& totalTime, uint64_t& totalSize)
{
    Guard guard(mutex);
    for (const auto& object : *timeObjects) {
        const uint64_t start = object->startTime();
        const uint64_t stop = object->stopTime();
        // The unsigned difference would wrap to a huge value. Such an object adds no size either.
        if (start > stop) continue;
        totalTime += stop - start;
        totalSize += object->size();
    }
    return ErrorInfo();
}

ErrorInfo TimeSegment::Internal::getSelectTotalTime(uint64_t a, uint64_t b, uint64_t& totalTime, bool& cancel)
{
    if (b < a) return ErrorInfo(Error_Code_Param);
    Guard guard(mutex);
    // Lines do not overlap, so those before the one that may cover a end at
    // or before a and add nothing.
    auto it = timeLines->lower_bound(TimeLine::OrderKey{a, 0});
    // The search finds the first line starting at a or later; the one before it may still reach
    // past a.
    if (it != timeLines->begin()) --it;
    for (; it != timeLines->end(); ++it) {
        // A cancelled sum returns success and leaves the part added so far in totalTime.
        if (__atomic_load_n(&cancel, __ATOMIC_RELAXED)) break;
        const uint64_t lineStart = (*it)->startTime();
        if (lineStart > b) break;
        const uint64_t lineStop = (*it)->stopTime();
        if (lineStop < a) continue;
        const uint64_t from = lineStart > a ? lineStart : a;
        const uint64_t to = lineStop < b ? lineStop : b;
        if (to > from) totalTime += to - from;
    }
    return ErrorInfo();
}

TimeLine::Set::iterator TimeSegment::Internal::locateLocked(uint64_t time) const
{
    TimeLine::Set& lines = *timeLines;
    if (lines.empty()) return lines.end();
    // A stop of 0 puts the key before the lines that start at this time, so they are found and not
    // passed over.
    auto it = lines.lower_bound(TimeLine::OrderKey{time, 0});
    if (it != lines.end()) {
        if (it != lines.begin()) {
            auto before = std::prev(it);
            if ((*before)->stopTime() > time) return before;
        }
        return it;
    }
    // No line starts at or after the time, so only the last one can still cover it.
    auto last = std::prev(lines.end());
    if ((*last)->stopTime() > time) return last;
    return lines.end();
}

// A time past all lines gives the last line, so null means that there are no lines. Callers that
// need real coverage must check the times themselves.
TimeSegment::Internal::LinePtr TimeSegment::Internal::findLineLocked(uint64_t time) const
{
    if (timeLines->empty()) return LinePtr();
    auto it = locateLocked(time);
    if (it == timeLines->end()) return *timeLines->rbegin();
    return *it;
}

// Takes the line's mutex while the segment's is held, in keeping with the lock order.
bool TimeSegment::Internal::lineHolds(const LinePtr& line, const std::shared_ptr<ITimeObject>& object)
{
    std::lock_guard<std::mutex> guard(line->mutex);
    return line->findLocked(object) != line->objects.end();
}

// Finds this very line and no equal one; end means it was already taken out. The fixed key makes
// this work even after the line has widened.
TimeLine::Set::iterator TimeSegment::Internal::positionLocked(const LinePtr& line) const
{
    auto range = timeLines->equal_range(line->orderKey());
    for (auto it = range.first; it != range.second; ++it) {
        if (*it == line) return it;
    }
    return timeLines->end();
}

TimeLine::Set::iterator TimeSegment::Internal::neighbourBaseLocked(const LinePtr& line) const
{
    // Lines are looked up by their times, so a line from before a rebuild
    // finds its successor. Among lines with equal times the very line is
    // preferred: stepping from the first of them would lead back to itself.
    const TimeLine::OrderKey key = line->orderKey();
    auto range = timeLines->equal_range(key);
    if (range.first == range.second) return timeLines->end();
    for (auto it = range.first; it != range.second; ++it) {
        if (*it == line) return it;
    }
    // The line itself is gone, and one with the same times stands in for it.
    return range.first;
}

void TimeSegment::Internal::insertLinesLocked(const std::vector<LinePtr>& lines)
{
    for (const auto& line : lines) {
        // The set sorts by this key, so it has to be frozen before the insert.
        line->fixOrderKey();
        timeLines->insert(line);
    }
}

// Builds a new set and swaps it in, so whoever holds the old set keeps the old lines unchanged.
void TimeSegment::Internal::rebuildLocked()
{
    const std::vector<LinePtr> lines = TimeLine::merageRecordByTime1(weak_from_this().lock(), *timeObjects, overlapMode);
    std::shared_ptr<TimeLine::Set> rebuilt = std::make_shared<TimeLine::Set>();
    for (const auto& line : lines) {
        line->fixOrderKey();
        // The sweep makes lines in line order.
        rebuilt->insert(rebuilt->end(), line);
    }
    timeLines = rebuilt;
}

ErrorInfo TimeSegment::Internal::addTimeObject(const std::shared_ptr<ITimeObject>& object)
{
    if (!object) return ErrorInfo(Error_Code_Param);
    const uint64_t start = object->startTime();
    const uint64_t stop = object->stopTime();
    // Both stay null when there are no lines yet; the sweep then sees the new object alone.
    LinePtr first;
    LinePtr last;
    {
        Guard guard(mutex);
        timeObjects->insert(object);
        first = findLineLocked(start);
        last = findLineLocked(stop);
    }

    // Re-sweep the object with every line from the one at its start through
    // the one at its stop.
    TimeObjectSet gather;
    gather.insert(object);
    LinePtr line = first;
    // Runs without the segment's mutex, because next() and remove() take it themselves.
    while (line) {
        line->getMegerAllSource(gather);
        if (line == last || !last) {
            remove(line);
            break;
        }
        std::shared_ptr<ITimeLine> following;
        // The successor has to be fetched before the removal, as it is found through this line's
        // place in the set.
        if (line->next(following)) break;
        remove(line);
        line = std::static_pointer_cast<TimeLine>(following);
    }

    const std::vector<LinePtr> lines = TimeLine::merageRecordByTime1(weak_from_this().lock(), gather, overlapMode);
    {
        Guard guard(mutex);
        insertLinesLocked(lines);
    }
    // The guard has ended by now, unlike in update(), where the callback runs under the mutex.
    updateCallback();
    return ErrorInfo();
}

// Takes the object out of the store, then takes out the line holding it and replaces that line by
// a new sweep of what remains. This can give several lines, one, or none when the object was
// alone.
ErrorInfo TimeSegment::Internal::removeTimeObject(const std::shared_ptr<ITimeObject>& object)
{
    if (!object) return ErrorInfo(Error_Code_Param);
    LinePtr line;
    {
        Guard guard(mutex);
        eraseObject(*timeObjects, object);
        // Nothing has been merged yet, so the store was all there was to change, and the callback
        // is not called.
        if (timeLines->empty()) return ErrorInfo();
        const uint64_t start = object->startTime();
        auto it = locateLocked(start);
        // A start past every line leaves the last line as the candidate.
        if (it == timeLines->end()) it = std::prev(timeLines->end());
        line = *it;
        // The located line need not hold the object: a zero-length object
        // on the stop of its line is located in the line after it, and a
        // zero-length line may come before the line holding it. Look in the
        // predecessor and in the following lines that start no later.
        if (!lineHolds(line, object)) {
            if (it != timeLines->begin() && lineHolds(*std::prev(it), object)) {
                line = *std::prev(it);
            } else {
                for (auto next = std::next(it); next != timeLines->end() && (*next)->startTime() <= start; ++next) {
                    if (lineHolds(*next, object)) {
                        line = *next;
                        break;
                    }
                }
            }
        }
    }

    // Out of the set before it is changed. If no line held the object, the located line is merely
    // swept again from the same objects.
    remove(line);
    line->removeTimeNode(object);
    const std::vector<LinePtr> lines = line->merageRecordByTime(weak_from_this().lock(), overlapMode);
    {
        Guard guard(mutex);
        insertLinesLocked(lines);
    }
    updateCallback();
    return ErrorInfo();
}

// Changes only the store, so many objects can be added for the price of one sweep at update().
ErrorInfo TimeSegment::Internal::addTimeObjects(const std::shared_ptr<ITimeObject>& object)
{
    if (!object) return ErrorInfo(Error_Code_Param);
    Guard guard(mutex);
    timeObjects->insert(object);
    return ErrorInfo();
}

// Null is harmless to pass: the store holds no null objects, so nothing matches.
ErrorInfo TimeSegment::Internal::removeTimeObjects(const std::shared_ptr<ITimeObject>& object)
{
    Guard guard(mutex);
    eraseObject(*timeObjects, object);
    return ErrorInfo();
}

// Sweeps the whole store again. The callback runs with the mutex held and must not call methods of
// this segment that lock it.
ErrorInfo TimeSegment::Internal::update()
{
    Guard guard(mutex);
    rebuildLocked();
    updateCallback();
    return ErrorInfo();
}

ErrorInfo TimeSegment::Internal::setTimeObjects(const TimeObjectList& objects)
{
    // The copy is made before locking, which keeps the mutex free during that part of the work.
    std::shared_ptr<TimeObjectSet> store = storeOf(objects);
    Guard guard(mutex);
    timeObjects = store;
    rebuildLocked();
    return ErrorInfo();
}

// Same as the list form; the lines are rebuilt at once, so no update() is needed.
ErrorInfo TimeSegment::Internal::setTimeObjects(const TimeObjectSet& objects)
{
    std::shared_ptr<TimeObjectSet> store = storeOf(objects);
    Guard guard(mutex);
    timeObjects = store;
    rebuildLocked();
    return ErrorInfo();
}

// Puts in new sets and does not clear the old ones, so a holder of the earlier store or lines
// keeps their contents.
ErrorInfo TimeSegment::Internal::removeTimeObjects()
{
    Guard guard(mutex);
    timeObjects = std::make_shared<TimeObjectSet>();
    timeLines = std::make_shared<TimeLine::Set>();
    return ErrorInfo();
}

// Hands out the store itself, not a copy: single adds and removals show in it, while
// setTimeObjects() leaves it behind.
std::shared_ptr<TimeObjectSet> TimeSegment::Internal::getObjects()
{
    Guard guard(mutex);
    return timeObjects;
}

// Shares the current set in the same way: addTimeObject() and removeTimeObject() edit it in place,
// and a rebuild replaces it.
std::shared_ptr<TimeLine::Set> TimeSegment::Internal::getTimeLines()
{
    Guard guard(mutex);
    return timeLines;
}

// An empty segment is an error here, whereas lastChild() reports success with a null line.
ErrorInfo TimeSegment::Internal::firstChild(std::shared_ptr<ITimeLine>& line)
{
    Guard guard(mutex);
    line.reset();
    if (timeLines->empty()) return ErrorInfo(Error_Code_Fail);
    line = *timeLines->begin();
    return ErrorInfo();
}

ErrorInfo TimeSegment::Internal::lastChild(std::shared_ptr<ITimeLine>& line)
{
    Guard guard(mutex);
    line.reset();
    if (!timeLines->empty()) line = *timeLines->rbegin();
    return ErrorInfo();
}

ErrorInfo TimeSegment::Internal::firstChild(std::shared_ptr<ITimeNode>& node)
{
    node.reset();
    std::shared_ptr<ITimeLine> line;
    ErrorInfo result = firstChild(line);
    // Covers both ways of having no line: an error, or success with null.
    if (result || !line) return result;
    return line->firstChild(node);
}

ErrorInfo TimeSegment::Internal::lastChild(std::shared_ptr<ITimeNode>& node)
{
    node.reset();
    std::shared_ptr<ITimeLine> line;
    ErrorInfo result = lastChild(line);
    if (result || !line) return result;
    return line->lastChild(node);
}

// Gives the nearest line, not necessarily one covering the time; line is null when there are none.
ErrorInfo TimeSegment::Internal::findChild(uint64_t time, std::shared_ptr<ITimeLine>& line)
{
    Guard guard(mutex);
    line = findLineLocked(time);
    return ErrorInfo();
}

// The line is picked under the mutex and searched after its release. With a single object from 0
// to 10, time 15 leads to that line, whose own search then fails.
ErrorInfo TimeSegment::Internal::findChild(uint64_t time, std::shared_ptr<ITimeNode>& node, bool endInclusive)
{
    node.reset();
    LinePtr line;
    {
        Guard guard(mutex);
        line = findLineLocked(time);
    }
    if (!line) return ErrorInfo();
    return line->findChild(time, node, endInclusive);
}

// Fails for a null line, for one whose times are no longer in the set, and for the last line.
ErrorInfo TimeSegment::Internal::nextChild(const std::shared_ptr<TimeLine>& line, std::shared_ptr<ITimeLine>& result)
{
    Guard guard(mutex);
    result.reset();
    if (!line) return ErrorInfo(Error_Code_Fail);
    auto it = neighbourBaseLocked(line);
    if (it == timeLines->end()) return ErrorInfo(Error_Code_Fail);
    if (++it == timeLines->end()) return ErrorInfo(Error_Code_Fail);
    result = *it;
    return ErrorInfo();
}

// Fails like nextChild(), with the first line as the limit.
ErrorInfo TimeSegment::Internal::preChild(const std::shared_ptr<TimeLine>& line, std::shared_ptr<ITimeLine>& result)
{
    Guard guard(mutex);
    result.reset();
    if (!line) return ErrorInfo(Error_Code_Fail);
    auto it = neighbourBaseLocked(line);
    if (it == timeLines->end()) return ErrorInfo(Error_Code_Fail);
    if (it == timeLines->begin()) return ErrorInfo(Error_Code_Fail);
    result = *std::prev(it);
    return ErrorInfo();
}

bool TimeSegment::Internal::contain(uint64_t a, uint64_t b)
{
    if (b < a) return false;
    Guard guard(mutex);
    LinePtr line = findLineLocked(a);
    return line && line->startTime() <= b && line->stopTime() >= a;
}

// Appends lines up to and including one that starts exactly at b. No lines at all is a success;
// lines that all stop at or before a are a failure.
ErrorInfo TimeSegment::Internal::contain(uint64_t a, uint64_t b, TimeLineList& lines)
{
    if (b < a) return ErrorInfo(Error_Code_Param);
    Guard guard(mutex);
    if (timeLines->empty()) return ErrorInfo();
    auto it = locateLocked(a);
    if (it == timeLines->end()) return ErrorInfo(Error_Code_Fail);
    for (; it != timeLines->end() && (*it)->startTime() <= b; ++it) lines.push_back(*it);
    return ErrorInfo();
}

ErrorInfo TimeSegment::Internal::contain(uint64_t a, uint64_t b, TimeNodeList& nodes)
{
    if (b < a) return ErrorInfo(Error_Code_Param);
    Guard guard(mutex);
    if (timeLines->empty()) return ErrorInfo();
    auto it = locateLocked(a);
    if (it == timeLines->end()) return ErrorInfo(Error_Code_Fail);
    // Each line applies its own stricter test, so a line starting exactly at b is visited but adds
    // no nodes.
    for (; it != timeLines->end() && (*it)->startTime() <= b; ++it) (*it)->contain(a, b, nodes);
    return ErrorInfo();
}

// Takes the line out of the set only; its objects stay in the store. A line that is not in the set
// is ignored.
ErrorInfo TimeSegment::Internal::remove(const std::shared_ptr<TimeLine>& line)
{
    Guard guard(mutex);
    if (!line) return ErrorInfo();
    auto it = positionLocked(line);
    if (it != timeLines->end()) timeLines->erase(it);
    return ErrorInfo();
}

// There is one slot, so a new callback replaces the previous one.
void TimeSegment::Internal::registerUpdateCallback(const TimeSegment::UpdateCallback& callback)
{
    updateCallback = callback;
}

// ---------------------------------------------------------------- TimeSegment

TimeSegment::TimeSegment(bool overlapMode) : internal(std::make_shared<Internal>(overlapMode)) {}

// Lines know Internal only weakly, so steps from a line that outlives it fail and do not reach
// into freed memory.
TimeSegment::~TimeSegment() {}

uint64_t TimeSegment::startTime() const
{
    return internal->startTime();
}

uint64_t TimeSegment::stopTime() const
{
    return internal->stopTime();
}

ErrorInfo TimeSegment::getTimeObjectInfo(uint64_t& totalTime, uint64_t& totalSize)
{
    return internal->getTimeObjectInfo(totalTime, totalSize);
}

ErrorInfo TimeSegment::getSelectTotalTime(uint64_t a, uint64_t b, uint64_t& totalTime, bool& cancel)
{
    return internal->getSelectTotalTime(a, b, totalTime, cancel);
}

// The lines are up to date when this returns, in contrast to addTimeObjects().
ErrorInfo TimeSegment::addTimeObject(const std::shared_ptr<ITimeObject>& object)
{
    return internal->addTimeObject(object);
}

ErrorInfo TimeSegment::removeTimeObject(const std::shared_ptr<ITimeObject>& object)
{
    return internal->removeTimeObject(object);
}

ErrorInfo TimeSegment::addTimeObjects(const std::shared_ptr<ITimeObject>& object)
{
    return internal->addTimeObjects(object);
}

// Queries keep seeing the object in its line until update() is called.
ErrorInfo TimeSegment::removeTimeObjects(const std::shared_ptr<ITimeObject>& object)
{
    return internal->removeTimeObjects(object);
}

ErrorInfo TimeSegment::update()
{
    return internal->update();
}

ErrorInfo TimeSegment::setTimeObjects(const TimeObjectList& objects)
{
    return internal->setTimeObjects(objects);
}

ErrorInfo TimeSegment::setTimeObjects(const TimeObjectSet& objects)
{
    return internal->setTimeObjects(objects);
}

ErrorInfo TimeSegment::removeTimeObjects()
{
    return internal->removeTimeObjects();
}

ErrorInfo TimeSegment::firstChild(std::shared_ptr<ITimeLine>& line)
{
    return internal->firstChild(line);
}

ErrorInfo TimeSegment::firstChild(std::shared_ptr<ITimeNode>& node)
{
    return internal->firstChild(node);
}

ErrorInfo TimeSegment::findChild(uint64_t time, std::shared_ptr<ITimeLine>& line)
{
    return internal->findChild(time, line);
}

ErrorInfo TimeSegment::findChild(uint64_t time, std::shared_ptr<ITimeNode>& node, bool endInclusive)
{
    return internal->findChild(time, node, endInclusive);
}

ErrorInfo TimeSegment::lastChild(std::shared_ptr<ITimeLine>& line)
{
    return internal->lastChild(line);
}

ErrorInfo TimeSegment::lastChild(std::shared_ptr<ITimeNode>& node)
{
    return internal->lastChild(node);
}

bool TimeSegment::contain(uint64_t a, uint64_t b)
{
    return internal->contain(a, b);
}

ErrorInfo TimeSegment::contain(uint64_t a, uint64_t b, TimeLineList& lines)
{
    return internal->contain(a, b, lines);
}

ErrorInfo TimeSegment::contain(uint64_t a, uint64_t b, TimeNodeList& nodes)
{
    return internal->contain(a, b, nodes);
}

bool TimeSegment::isEmpty()
{
    return internal->isEmpty();
}

void TimeSegment::registerUpdateCallback(const UpdateCallback& callback)
{
    internal->registerUpdateCallback(callback);
}

}  // namespace Base
}  // namespace Public
