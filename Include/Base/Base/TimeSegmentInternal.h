#ifndef __QKBASE_TIMESEGMENTINTERNAL_H__
#define __QKBASE_TIMESEGMENTINTERNAL_H__

#include "Base/Defs.h"
#include "Base/ErrorInfo.h"
#include "Base/Function.h"
#include "Base/TimeLine.h"
#include "Base/TimeObject.h"
#include "Base/TimeSegment.h"

#include <cstdint>
#include <memory>
#include <mutex>

namespace Public {
namespace Base {

// The index behind a TimeSegment, always owned by a shared pointer. Lock
// order: this index's lock, then a line's lock. addTimeObject and
// removeTimeObject lock each step on its own, not the whole operation.
class BASE_API TimeSegment::Internal : public std::enable_shared_from_this<TimeSegment::Internal> {
public:
    typedef std::shared_ptr<TimeLine> LinePtr;

    explicit Internal(bool overlapMode);
    virtual ~Internal();

    Internal(const Internal&) = delete;
    Internal& operator=(const Internal&) = delete;

    virtual uint64_t startTime();
    virtual uint64_t stopTime();
    virtual ErrorInfo getTimeObjectInfo(uint64_t& totalTime, uint64_t& totalSize);
    virtual ErrorInfo getSelectTotalTime(uint64_t a, uint64_t b, uint64_t& totalTime, bool& cancel);
    virtual ErrorInfo addTimeObject(const std::shared_ptr<ITimeObject>& object);
    virtual ErrorInfo removeTimeObject(const std::shared_ptr<ITimeObject>& object);
    virtual ErrorInfo addTimeObjects(const std::shared_ptr<ITimeObject>& object);
    virtual ErrorInfo removeTimeObjects(const std::shared_ptr<ITimeObject>& object);
    virtual ErrorInfo update();
    virtual ErrorInfo setTimeObjects(const TimeObjectList& objects);
    virtual ErrorInfo setTimeObjects(const TimeObjectSet& objects);
    virtual ErrorInfo removeTimeObjects();
    // The collections themselves, not copies: usable only while no other
    // thread changes the index.
    virtual std::shared_ptr<TimeObjectSet> getObjects();
    virtual std::shared_ptr<TimeLine::Set> getTimeLines();
    virtual ErrorInfo firstChild(std::shared_ptr<ITimeLine>& line);
    virtual ErrorInfo firstChild(std::shared_ptr<ITimeNode>& node);
    virtual ErrorInfo lastChild(std::shared_ptr<ITimeLine>& line);
    virtual ErrorInfo lastChild(std::shared_ptr<ITimeNode>& node);
    virtual ErrorInfo findChild(uint64_t time, std::shared_ptr<ITimeLine>& line);
    virtual ErrorInfo findChild(uint64_t time, std::shared_ptr<ITimeNode>& node, bool endInclusive = false);
    // The neighbour of a line of this index, looked up by its times.
    virtual ErrorInfo nextChild(const std::shared_ptr<TimeLine>& line, std::shared_ptr<ITimeLine>& result);
    virtual ErrorInfo preChild(const std::shared_ptr<TimeLine>& line, std::shared_ptr<ITimeLine>& result);
    virtual bool contain(uint64_t a, uint64_t b);
    virtual ErrorInfo contain(uint64_t a, uint64_t b, TimeLineList& lines);
    virtual ErrorInfo contain(uint64_t a, uint64_t b, TimeNodeList& nodes);
    // Drops this very line from the lines.
    virtual ErrorInfo remove(const std::shared_ptr<TimeLine>& line);
    virtual bool isEmpty();
    virtual void registerUpdateCallback(const TimeSegment::UpdateCallback& callback);

private:
    // The line covering time, else the first after it; end() when time is
    // at or after the stop of the last line.
    TimeLine::Set::iterator locateLocked(uint64_t time) const;
    // As locateLocked, but the last line instead of none; empty without lines.
    LinePtr findLineLocked(uint64_t time) const;
    TimeLine::Set::iterator positionLocked(const LinePtr& line) const;
    // Where a neighbour step from line starts; end() when no line has its times.
    TimeLine::Set::iterator neighbourBaseLocked(const LinePtr& line) const;
    static bool lineHolds(const LinePtr& line, const std::shared_ptr<ITimeObject>& object);
    void insertLinesLocked(const std::vector<LinePtr>& lines);
    void rebuildLocked();

    std::mutex mutex;
    const bool overlapMode;
    std::shared_ptr<TimeLine::Set> timeLines;
    std::shared_ptr<TimeObjectSet> timeObjects;
    TimeSegment::UpdateCallback updateCallback;
};

}  // namespace Base
}  // namespace Public

#endif
