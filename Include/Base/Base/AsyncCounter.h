#ifndef __QKBASE_ASYNCCOUNTER_H__
#define __QKBASE_ASYNCCOUNTER_H__

#include "Base/Defs.h"
#include "Base/ErrorInfo.h"

#include <functional>

namespace Public {
namespace Base {

// Joins a group of asynchronous operations into one result.
//
// Call initAdd once per operation before it can finish, initFinish once after
// the last initAdd, and runInc once per operation as it finishes, from any
// thread. When registration is closed and every registered operation has
// reported, the callback runs exactly once, on the thread that completed the
// group and outside the counter's lock: code 0 when every result was a
// success, code -1 otherwise (empty message, so the built-in text). The
// counter must outlive that call; destroying it earlier reports nothing.
class BASE_API AsyncCounter {
public:
    typedef std::function<void(const ErrorInfo&)> FinishCallback;

    // An empty callback is allowed: the completion is then only recorded.
    explicit AsyncCounter(const FinishCallback& callback);
    virtual ~AsyncCounter();

    AsyncCounter(const AsyncCounter&) = delete;
    AsyncCounter& operator=(const AsyncCounter&) = delete;

    // Registers one more operation.
    void initAdd();
    // Closes registration; reports at once when everything has finished.
    void initFinish();
    // Reports one finished operation. Only its code counts: any non-zero code
    // turns the overall result into -1; its message is not passed on.
    void runInc(const ErrorInfo& result);

    struct AsyncCounterInternal;

private:
    AsyncCounterInternal* internal;
};

}  // namespace Base
}  // namespace Public

#endif
