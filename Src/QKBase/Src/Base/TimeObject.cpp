/*
 * Gives the time interfaces their default behaviour and ordering, and adds a plain object that
 * carries two fixed times.
 */
#include "Base/EmptyObject.h"
#include "Base/TimeObject.h"

namespace Public {
namespace Base {

ITimeBase::~ITimeBase() {}

// Types that do not override this add nothing to a size total.
uint64_t ITimeBase::size() const
{
    return 0;
}

ITimeObject::~ITimeObject() {}

// Objects with equal times are equivalent here, so a search for one particular object must also
// compare pointers.
bool ITimeObject::operator<(const ITimeObject& other) const
{
    const uint64_t start = startTime();
    const uint64_t otherStart = other.startTime();
    if (start != otherStart) return start < otherStart;
    return stopTime() < other.stopTime();
}

bool TimeObjectLess::operator()(const std::shared_ptr<ITimeObject>& a, const std::shared_ptr<ITimeObject>& b) const
{
    // Empty pointers sort first instead of being dereferenced.
    if (!a || !b) return !a && b;
    return *a < *b;
}

ITimeNode::~ITimeNode() {}

ITimeLine::~ITimeLine() {}

}  // namespace Base
}  // namespace Public

// The times are taken as given, even when stop lies before start.
EmptyObject::EmptyObject(uint64_t startValue, uint64_t stopValue) : start(startValue), stop(stopValue) {}

EmptyObject::~EmptyObject() {}

uint64_t EmptyObject::startTime() const
{
    return start;
}

uint64_t EmptyObject::stopTime() const
{
    return stop;
}

uint64_t EmptyObject::size() const
{
    return 0;
}

std::shared_ptr<Public::Base::ITimeObject> EmptyObject::clone() const
{
    return std::make_shared<EmptyObject>(start, stop);
}
