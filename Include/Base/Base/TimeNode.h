#ifndef __QKBASE_TIMENODE_H__
#define __QKBASE_TIMENODE_H__

#include "Base/Defs.h"
#include "Base/ErrorInfo.h"
#include "Base/TimeObject.h"
#include "Base/TimeSegment.h"

#include <cstdint>
#include <memory>

class TimeLine;

// An immutable handle on one object of one line. It refers to its line and
// index weakly: once the index has rebuilt that line away, next and pre find
// the object's place again through the index.
class BASE_API TimeNode : public Public::Base::ITimeNode, public std::enable_shared_from_this<TimeNode> {
public:
    typedef Public::Base::TimeSegment::Internal Segment;

    TimeNode(const std::shared_ptr<Public::Base::ITimeObject>& object, const std::shared_ptr<TimeLine>& line,
             const std::shared_ptr<Segment>& segment);
    ~TimeNode() override;

    TimeNode(const TimeNode&) = delete;
    TimeNode& operator=(const TimeNode&) = delete;

    // The object's times; 0 without an object.
    uint64_t startTime() const override;
    uint64_t stopTime() const override;
    // Always 0, whatever the object's size.
    uint64_t size() const override;
    std::shared_ptr<Public::Base::ITimeNode> clone() const override;
    Public::Base::ErrorInfo next(std::shared_ptr<Public::Base::ITimeNode>& node) override;
    Public::Base::ErrorInfo pre(std::shared_ptr<Public::Base::ITimeNode>& node) override;
    std::shared_ptr<Public::Base::ITimeObject> getObject() const override;

    // The index, or empty once it is gone.
    std::shared_ptr<Segment> getSegment() const;

private:
    const std::shared_ptr<Public::Base::ITimeObject> object;
    const std::weak_ptr<TimeLine> timeLine;
    const std::weak_ptr<Segment> segment;
};

#endif
