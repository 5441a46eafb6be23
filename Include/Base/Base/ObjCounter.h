#ifndef __QKBASE_OBJCOUNTER_H__
#define __QKBASE_OBJCOUNTER_H__

#include "Base/Defs.h"

#include <memory>
#include <string>

namespace Public {
namespace Base {

// What a counter knows about its owner. Kept empty: the hook counts nothing.
struct BASE_API ObjInfo {
    std::string text;
};

// Instance-counting hook embedded in many classes, constructed with the
// owner's source position. Inert: it registers and reports nothing.
class BASE_API ObjCounter {
public:
    ObjCounter(const char* file, int line);
    ObjCounter(const ObjCounter& other);
    ~ObjCounter();
    ObjCounter& operator=(const ObjCounter& other);

private:
    struct ObjCounterInternal;
    ObjCounterInternal* internal;
};

}  // namespace Base
}  // namespace Public

#endif
