#ifndef __QKBASE_GLOBALTIMEROBJECT_H__
#define __QKBASE_GLOBALTIMEROBJECT_H__

#include "Base/Defs.h"

namespace Public {
namespace Base {

// A process-wide object that wants a periodic call from the shared
// 1-second timer (globalTimerObjectManager) instead of owning a timer.
class BASE_API globalTimerObject {
public:
    virtual ~globalTimerObject() {}

    // Wanted milliseconds between two runs. Asked while the manager holds its
    // lock: report the interval and do nothing else (no call into the
    // manager).
    virtual unsigned int timerInterval() = 0;

    // The periodic work; runs on a timer-service thread without the
    // manager's lock. The owner guards data shared with its other users.
    virtual void onPoolTimerProc() = 0;
};

}  // namespace Base
}  // namespace Public

#endif
