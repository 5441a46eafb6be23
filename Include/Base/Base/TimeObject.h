#ifndef __QKBASE_TIMEOBJECT_H__
#define __QKBASE_TIMEOBJECT_H__

#include "Base/Defs.h"
#include "Base/ErrorInfo.h"
#include "Base/Function.h"

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

// The interfaces of the time-segment index: things that cover a span of
// time, the caller's recorded objects, the continuous lines the index groups
// them into, and the handles used to walk from object to object.
//
// Times are opaque unsigned 64-bit numbers (the caller picks the unit) and
// are compared as such. An object is expected to start no later than it stops.

namespace Public {
namespace Base {

class ITimeObject;
class ITimeNode;

// Anything that spans [startTime(), stopTime()].
class BASE_API ITimeBase {
public:
    virtual ~ITimeBase();

    virtual uint64_t startTime() const = 0;
    virtual uint64_t stopTime() const = 0;
    // 0 unless an object class says otherwise; the index sums it.
    virtual uint64_t size() const;
};

// One recorded item handed to the index.
class BASE_API ITimeObject : public ITimeBase {
public:
    ~ITimeObject() override;

    virtual std::shared_ptr<ITimeObject> clone() const = 0;

    // Time order: by start, then by stop.
    bool operator<(const ITimeObject& other) const;
};

// Time order over shared objects. An object must not change its times while
// it sits in a collection ordered by this.
struct BASE_API TimeObjectLess {
    bool operator()(const std::shared_ptr<ITimeObject>& a, const std::shared_ptr<ITimeObject>& b) const;
};

// Every collection of objects of the facility. Equal entries are allowed; a
// new entry goes after the entries equal to it.
typedef std::multiset<std::shared_ptr<ITimeObject>, TimeObjectLess> TimeObjectSet;

typedef std::vector<std::shared_ptr<ITimeObject>> TimeObjectList;

// A handle on one object inside one line. Navigation hands out new nodes.
class BASE_API ITimeNode : public ITimeBase {
public:
    ~ITimeNode() override;

    virtual std::shared_ptr<ITimeNode> clone() const = 0;
    // The object after / before this one, continuing into the neighbouring
    // line. -1 when there is none or the index is gone.
    virtual ErrorInfo next(std::shared_ptr<ITimeNode>& node) = 0;
    virtual ErrorInfo pre(std::shared_ptr<ITimeNode>& node) = 0;
    virtual std::shared_ptr<ITimeObject> getObject() const = 0;
};

typedef std::vector<std::shared_ptr<ITimeNode>> TimeNodeList;

// A continuous run of objects that overlap or touch one another.
class BASE_API ITimeLine : public ITimeBase {
public:
    typedef Function<bool(const std::shared_ptr<ITimeObject>&)> Predicate;

    ~ITimeLine() override;

    virtual ErrorInfo firstChild(std::shared_ptr<ITimeNode>& node) = 0;
    virtual ErrorInfo lastChild(std::shared_ptr<ITimeNode>& node) = 0;
    // With endInclusive false a time on the border of two objects belongs to
    // the one that starts there, with it true to the one that ends there.
    virtual ErrorInfo findChild(uint64_t time, std::shared_ptr<ITimeNode>& node, bool endInclusive = false) = 0;
    virtual ErrorInfo next(std::shared_ptr<ITimeLine>& line) = 0;
    virtual ErrorInfo pre(std::shared_ptr<ITimeLine>& line) = 0;
    virtual bool contain(uint64_t a, uint64_t b) = 0;
    virtual ErrorInfo contain(uint64_t a, uint64_t b, TimeNodeList& nodes) = 0;
    virtual bool doUpdateTimeObj(const Predicate& predicate, bool& cancel) = 0;
    virtual ErrorInfo getTimeObjectByTime(uint64_t time, TimeObjectSet& objects) = 0;
};

typedef std::vector<std::shared_ptr<ITimeLine>> TimeLineList;

}  // namespace Base
}  // namespace Public

#endif
