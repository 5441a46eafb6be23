/*
 * Wraps one time object together with weak links to its line and segment, so that a caller can
 * step from object to object. A step goes through the line while it is alive; after a rebuild the
 * segment is asked for the place of the object's start time, and the step continues from the node
 * found there.
 */
#include "Base/TimeNode.h"

#include "Base/TimeLine.h"
#include "Base/TimeSegmentInternal.h"

using Public::Base::ErrorInfo;
using Public::Base::ITimeNode;
using Public::Base::ITimeObject;

// The node keeps neither line nor segment alive, so both links have to be locked anew at each use.
TimeNode::TimeNode(const std::shared_ptr<ITimeObject>& objectValue, const std::shared_ptr<TimeLine>& line,
                   const std::shared_ptr<Segment>& owner)
    : object(objectValue), timeLine(line), segment(owner)
{
}

TimeNode::~TimeNode() {}

uint64_t TimeNode::startTime() const
{
    return object ? object->startTime() : 0;
}

uint64_t TimeNode::stopTime() const
{
    return object ? object->stopTime() : 0;
}

uint64_t TimeNode::size() const
{
    return 0;
}

std::shared_ptr<ITimeObject> TimeNode::getObject() const
{
    return object;
}

// Null once the segment is gone. Lines compare this with their own segment to recognise a node
// from elsewhere.
std::shared_ptr<TimeNode::Segment> TimeNode::getSegment() const
{
    return segment.lock();
}

// Lines look entries up by pointer, so a copy whose object is newly made does not count as the
// same entry.
std::shared_ptr<ITimeNode> TimeNode::clone() const
{
    return std::make_shared<TimeNode>(object ? object->clone() : nullptr, timeLine.lock(), segment.lock());
}

ErrorInfo TimeNode::next(std::shared_ptr<ITimeNode>& node)
{
    // Also keeps this node alive if the caller passes in the very pointer that owns it, which the
    // line clears first.
    std::shared_ptr<ITimeNode> self = weak_from_this().lock();
    if (!self) self = std::make_shared<TimeNode>(object, timeLine.lock(), segment.lock());
    if (std::shared_ptr<TimeLine> line = timeLine.lock()) return line->nextChild(self, node);

    // The line was rebuilt away: find the object's place in the current lines.
    if (std::shared_ptr<Segment> owner = segment.lock()) {
        std::shared_ptr<ITimeNode> found;
        // An object that only ends at this time does not hold it: with 0 to 10 and 10 to 20, a
        // start of 10 leads to the second.
        ErrorInfo located = owner->findChild(startTime(), found, false);
        if (located) return located;
        // A segment without lines reports success and no node.
        if (!found) return ErrorInfo(Public::Base::Error_Code_Fail);
        return found->next(node);
    }
    return ErrorInfo(Public::Base::Error_Code_Fail);
}

// Tries the links in the same order as next(): the living line first, then the segment.
ErrorInfo TimeNode::pre(std::shared_ptr<ITimeNode>& node)
{
    std::shared_ptr<ITimeNode> self = weak_from_this().lock();
    if (!self) self = std::make_shared<TimeNode>(object, timeLine.lock(), segment.lock());
    if (std::shared_ptr<TimeLine> line = timeLine.lock()) return line->preChild(self, node);

    if (std::shared_ptr<Segment> owner = segment.lock()) {
        std::shared_ptr<ITimeNode> found;
        ErrorInfo located = owner->findChild(startTime(), found, true);
        if (located) return located;
        if (!found) return ErrorInfo(Public::Base::Error_Code_Fail);
        return found->pre(node);
    }
    return ErrorInfo(Public::Base::Error_Code_Fail);
}
