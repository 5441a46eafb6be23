#ifndef __QKBASE_HTTP_AFTERSENDLOCK_H__
#define __QKBASE_HTTP_AFTERSENDLOCK_H__

// Private: calls a body source makes from inside a connection engine's send
// pump, held back until the pump has let go of the connection's send lock.

#include "Base/Function.h"

#include <vector>

namespace Public {
namespace Network {

// A caller's callback run under the send lock could not end that connection
// (its close takes the lock) nor one whose pump waits, from its own callback,
// for this one: so a body source hands its callbacks to run(), and the pump
// runs them, in order, on its own thread once the lock is let go.
class AfterSendLock {
public:
    typedef Public::Base::Function<void()> Call;

    // Inside a pump: call runs once that pump has let go of its lock.
    // Elsewhere: call runs now.
    static void run(const Call& call);

    // Lives over one pump, which then calls runHeldBack() with no lock held.
    AfterSendLock();
    ~AfterSendLock();

    AfterSendLock(const AfterSendLock&) = delete;
    AfterSendLock& operator=(const AfterSendLock&) = delete;

    // Runs the calls held back, in order (inside an outer pump, hands them
    // on to it).
    void runHeldBack();

private:
    std::vector<Call> heldBack;
    AfterSendLock* outer;
    bool current;
};

}  // namespace Network
}  // namespace Public

#endif
