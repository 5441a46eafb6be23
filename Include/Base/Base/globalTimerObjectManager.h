#ifndef __QKBASE_GLOBALTIMEROBJECTMANAGER_H__
#define __QKBASE_GLOBALTIMEROBJECTMANAGER_H__

#include "Base/Defs.h"
#include "Base/globalTimerObject.h"

#include <memory>

namespace Public {
namespace Base {

// Runs the registered globalTimerObjects from one 1-second timer
// ("globalTimerObjectManager"). Objects are held weakly: an object lives as
// long as its owner keeps it and its entry goes at the first tick after it is
// gone. The timer runs between init and uninit (BaseSystem::init and
// BaseSystem::uninit); an owner that finds haveStart() false does its work
// itself.
//
// An object is due at a tick when its last run is earlier than the tick's
// clock reading and its interval has passed since then; its effective
// period is therefore its interval rounded up to whole ticks.
class BASE_API globalTimerObjectManager {
public:
    // The manager of the process, made on first use.
    static std::shared_ptr<globalTimerObjectManager> instance();

    globalTimerObjectManager();
    virtual ~globalTimerObjectManager();

    globalTimerObjectManager(const globalTimerObjectManager&) = delete;
    globalTimerObjectManager& operator=(const globalTimerObjectManager&) = delete;

    // Starts the 1-second timer unless it runs. Always true.
    bool init();
    // Stops the timer and returns once a running tick has finished.
    // Registrations stay for a later init. Always true.
    bool uninit();
    // Whether the timer runs.
    bool haveStart();

    // Registers the object, weakly. Registering twice gives two entries
    // (two calls per due tick); there is no unregistering.
    void addGlobalTimerObject(const std::shared_ptr<globalTimerObject>& object);

    struct globalTimerObjectManagerInternal;

private:
    globalTimerObjectManagerInternal* internal;
};

}  // namespace Base
}  // namespace Public

#endif
