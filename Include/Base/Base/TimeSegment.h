#ifndef __QKBASE_TIMESEGMENT_H__
#define __QKBASE_TIMESEGMENT_H__

#include "Base/Defs.h"
#include "Base/ErrorInfo.h"
#include "Base/Function.h"
#include "Base/TimeObject.h"

#include <cstdint>
#include <memory>

namespace Public {
namespace Base {

// An index of recorded objects, each covering a span of time, grouped into
// continuous lines. In normal mode objects that overlap or touch share a
// line; in overlap mode only objects that really overlap (or lie inside one
// another) do. The mode is fixed at construction.
//
// addTimeObject and removeTimeObject rebuild only the lines around the
// object, so in normal mode a line that merely touches a new object may stay
// apart from it until the next update(). addTimeObjects(object) and
// removeTimeObjects(object) change the store only; the lines follow at the
// next update() or setTimeObjects().
//
// Results are ErrorInfo codes: 0 success, -1 nothing found or no neighbour,
// -4 a range whose end is before its start.
class BASE_API TimeSegment : public ITimeBase {
public:
    // The index itself (Base/TimeSegmentInternal.h); lines and nodes refer to
    // it weakly and so find out when it is gone.
    class Internal;

    typedef Function<void()> UpdateCallback;

    explicit TimeSegment(bool overlapMode = false);
    ~TimeSegment() override;

    TimeSegment(const TimeSegment&) = delete;
    TimeSegment& operator=(const TimeSegment&) = delete;

    // Start of the first line and stop of the last; 0 without lines.
    uint64_t startTime() const override;
    uint64_t stopTime() const override;

    // Adds every object's duration and size (overlaps count in full); the
    // totals are not cleared first.
    virtual ErrorInfo getTimeObjectInfo(uint64_t& totalTime, uint64_t& totalSize);
    // Adds how much of [a, b] the lines cover, checking cancel before each
    // line; the total is not cleared first. b < a adds nothing (code -4).
    virtual ErrorInfo getSelectTotalTime(uint64_t a, uint64_t b, uint64_t& totalTime, bool& cancel);

    // Both tell the update callback once the lines have changed.
    virtual ErrorInfo addTimeObject(const std::shared_ptr<ITimeObject>& object);
    virtual ErrorInfo removeTimeObject(const std::shared_ptr<ITimeObject>& object);

    // Store only; no callback.
    virtual ErrorInfo addTimeObjects(const std::shared_ptr<ITimeObject>& object);
    virtual ErrorInfo removeTimeObjects(const std::shared_ptr<ITimeObject>& object);

    // Rebuilds every line from the store and tells the callback while the
    // index is still locked: that callback must not call this index.
    virtual ErrorInfo update();

    // Replace the store and rebuild; no callback.
    virtual ErrorInfo setTimeObjects(const TimeObjectList& objects);
    virtual ErrorInfo setTimeObjects(const TimeObjectSet& objects);

    // Empties store and lines; no callback.
    virtual ErrorInfo removeTimeObjects();

    virtual ErrorInfo firstChild(std::shared_ptr<ITimeLine>& line);
    virtual ErrorInfo firstChild(std::shared_ptr<ITimeNode>& node);
    // The line covering time (a line's stop does not count), else the first
    // line after it, else the last line.
    virtual ErrorInfo findChild(uint64_t time, std::shared_ptr<ITimeLine>& line);
    virtual ErrorInfo findChild(uint64_t time, std::shared_ptr<ITimeNode>& node, bool endInclusive = false);
    virtual ErrorInfo lastChild(std::shared_ptr<ITimeLine>& line);
    virtual ErrorInfo lastChild(std::shared_ptr<ITimeNode>& node);

    virtual bool contain(uint64_t a, uint64_t b);
    // Append the lines, or the nodes of the objects, that meet [a, b].
    virtual ErrorInfo contain(uint64_t a, uint64_t b, TimeLineList& lines);
    virtual ErrorInfo contain(uint64_t a, uint64_t b, TimeNodeList& nodes);

    // True without lines (objects not yet rebuilt into lines do not count).
    virtual bool isEmpty();

    // One callback at a time; an empty one switches notification off.
    virtual void registerUpdateCallback(const UpdateCallback& callback);

private:
    std::shared_ptr<Internal> internal;
};

}  // namespace Base
}  // namespace Public

#endif
