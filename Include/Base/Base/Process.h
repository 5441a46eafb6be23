#ifndef __QKBASE_PROCESS_H__
#define __QKBASE_PROCESS_H__

#include "Base/Defs.h"

namespace Public {
namespace Base {

// Processes: the calling one, and (later) started children.
class BASE_API Process {
public:
    // The calling process's id. Cannot fail.
    static int getProcessId();
};

}  // namespace Base
}  // namespace Public

#endif
