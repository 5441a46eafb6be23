#ifndef __QKBASE_RECOURCEPROC_H__
#define __QKBASE_RECOURCEPROC_H__

#include "Base/Defs.h"
#include "Base/IResource.h"

namespace Public {
namespace Base {

// Delayed deletion: takes objects that other threads may still touch for a
// while and destroys them once their delay has passed, on a 1-second timer
// of the shared timer service (so between delay and about delay + 1 s after
// the hand-over). Destructors run on a thread of that service, outside any
// lock of ours, so a destructor may hand over further objects.
class BASE_API RecourceProc {
public:
    // The process-wide service, started on the first call. When the process
    // ends, the objects still waiting are not destroyed.
    static RecourceProc* instance();

    // Takes resource over, to be destroyed once delay milliseconds have
    // passed; the caller must not destroy it itself afterwards. An object
    // already waiting keeps its first hand-over time and delay. A null
    // resource is ignored.
    void put(IResource* resource, unsigned long delay);

    struct RecourceProcInternal;

private:
    RecourceProc();
    ~RecourceProc();
    RecourceProc(const RecourceProc&) = delete;
    RecourceProc& operator=(const RecourceProc&) = delete;

    RecourceProcInternal* internal;
};

}  // namespace Base
}  // namespace Public

#endif
