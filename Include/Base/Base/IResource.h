#ifndef __QKBASE_IRESOURCE_H__
#define __QKBASE_IRESOURCE_H__

#include "Base/Defs.h"

namespace Public {
namespace Base {

// An object that can be handed to RecourceProc, which destroys it through
// this destructor once its delay has passed.
class BASE_API IResource {
public:
    virtual ~IResource();
};

}  // namespace Base
}  // namespace Public

#endif
