/*
 * Gives each object its own heap record and its own ObjInfo: copying and assigning duplicate the
 * value, so neither leaves two objects sharing one.
 */
#include "Base/ObjCounter.h"

namespace Public {
namespace Base {

struct ObjCounter::ObjCounterInternal {
    std::shared_ptr<ObjInfo> info;
};

ObjCounter::ObjCounter(const char*, int) : internal(new ObjCounterInternal{std::make_shared<ObjInfo>()}) {}

ObjCounter::ObjCounter(const ObjCounter& other)
    : internal(new ObjCounterInternal{std::make_shared<ObjInfo>(*other.internal->info)})
{
}

ObjCounter::~ObjCounter() { delete internal; }

ObjCounter& ObjCounter::operator=(const ObjCounter& other)
{
    // The replacement is fully built before the old ObjInfo is released.
    if (this != &other) internal->info = std::make_shared<ObjInfo>(*other.internal->info);
    return *this;
}

}  // namespace Base
}  // namespace Public
