#ifndef __QKBASE_NAMEDSEMAPHORE_H__
#define __QKBASE_NAMEDSEMAPHORE_H__

#include "Base/Defs.h"

#include <string>

namespace Public {
namespace Base {

// A semaphore shared by cooperating processes of one host, over a System V
// set of one semaphore whose key is derived from the path of an existing
// file. Changes are made with SEM_UNDO: the kernel takes back what a
// process still holds when it ends.
//
// The process that creates the set sets it to 1; later users find it as it
// is, so constructing an object never releases another process's hold.
// Destroying any object removes the set for every process that uses it.
class BASE_API NamedSemaphore {
public:
    // name: the path of an existing file. When the key cannot be derived
    // or the set cannot be obtained, the object holds no set and every
    // operation returns -1.
    explicit NamedSemaphore(const std::string& name);
    ~NamedSemaphore();
    NamedSemaphore(const NamedSemaphore&) = delete;
    NamedSemaphore& operator=(const NamedSemaphore&) = delete;

    // Decrements the semaphore, waiting as long as needed (a signal does
    // not end the wait). 0 when done, -1 when it failed (no set, or the set
    // was removed meanwhile).
    int pend();
    // The same, waiting at most timeoutMs / 1000 whole seconds and at least
    // one second, counted from the call. 0 when done, -1 when the time ran
    // out or the wait failed.
    int pend(unsigned int timeoutMs);
    // Increments the semaphore. 0 when done, -1 when it failed.
    int post();

private:
    struct NamedSemaphoreInternal;
    NamedSemaphoreInternal* internal;
};

}  // namespace Base
}  // namespace Public

#endif
