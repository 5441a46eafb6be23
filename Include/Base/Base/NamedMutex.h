#ifndef __QKBASE_NAMEDMUTEX_H__
#define __QKBASE_NAMEDMUTEX_H__

#include "Base/Defs.h"

#include <string>

namespace Public {
namespace Base {

// A lock shared by cooperating processes of one host under a name, over a
// POSIX named semaphore of initial value 1. The name takes the system's
// form: a leading "/" and no further "/".
//
// The semaphore is never removed: it keeps its value for the next user of
// the name, so a process that ends (or destroys its object) while it has
// entered leaves the lock taken. The object itself is not guarded:
// destroying it while another thread waits on it is the caller's concern.
class BASE_API NamedMutex {
public:
    // Opens the semaphore, creating it (mode 0660 less the umask) when it
    // does not exist. When it cannot be opened every operation is false.
    explicit NamedMutex(const std::string& name);
    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    // Waits until the lock is taken (a signal does not end the wait); false
    // when no semaphore is open or the wait failed.
    bool enter();
    // Takes the lock when it is free; false when it is taken, the call
    // failed or no semaphore is open.
    bool tryEnter();
    // Gives the lock back; false when no semaphore is open or it failed.
    bool leave();

private:
    struct NamedMutexInternal;
    NamedMutexInternal* internal;
};

}  // namespace Base
}  // namespace Public

#endif
