#ifndef __QKBASE_SOCKET_THREADUSED_H__
#define __QKBASE_SOCKET_THREADUSED_H__

#include "Base/Defs.h"

#include <mutex>

namespace Public {
namespace Network {

// Keeps a socket's user callbacks from starting once it was told to close,
// and lets its destructor wait for callbacks still running elsewhere.
class BASE_API ThreadUsed {
public:
    ThreadUsed();
    virtual ~ThreadUsed();

    ThreadUsed(const ThreadUsed&) = delete;
    ThreadUsed& operator=(const ThreadUsed&) = delete;

    virtual void quit();

    // False once quit; otherwise the caller is counted as inside a callback.
    bool callbackThreadUsedStart();
    // Ends a start that returned true; always true.
    bool callbackThreadUsedEnd();
    // Returns when no callback runs but the caller's own and those of
    // threads that themselves wait, from inside their callbacks, for one the
    // caller is inside (such a ring of waits would never end). Polls 10 ms.
    void waitAllOtherCallbackThreadUsedEnd();

    std::mutex& mutex();

    struct ThreadUsedInternal;

private:
    ThreadUsedInternal* internal;
};

}  // namespace Network
}  // namespace Public

#endif
