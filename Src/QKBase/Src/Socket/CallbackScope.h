#ifndef __QKBASE_SOCKET_CALLBACKSCOPE_H__
#define __QKBASE_SOCKET_CALLBACKSCOPE_H__

// Private: one user callback of an object guarded by a ThreadUsed.

#include "Socket/ThreadUsed.h"

namespace Public {
namespace Network {

// Counts the calling thread as inside a callback of guard while it lives;
// entered() is false once guard has quit, and the callback is then skipped.
//
// A thread knows the scopes it is inside, so that an object told to quit
// from inside one of its own callbacks stops counting that callback at once,
// before it takes any lock to end the object and before it waits for the
// others: two callbacks on two threads that each end the object would
// otherwise wait for each other for ever (also when one of them holds a
// lock the other's ending needs, as the engine's send pump does).
class CallbackScope {
public:
    explicit CallbackScope(ThreadUsed& guard);
    ~CallbackScope();

    CallbackScope(const CallbackScope&) = delete;
    CallbackScope& operator=(const CallbackScope&) = delete;

    bool entered() const { return inside; }

    // Quits guard; the caller's own callbacks of it end here (what is left
    // of them runs uncounted), so that guard.waitAllOtherCallbackThreadUsedEnd()
    // then waits for the other threads' callbacks only.
    static void quit(ThreadUsed& guard);

private:
    ThreadUsed& guard;
    bool linked;
    bool inside;
    CallbackScope* outer;
};

}  // namespace Network
}  // namespace Public

#endif
