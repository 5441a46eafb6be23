#ifndef __QKBASE_EMPTYTHREAD_H__
#define __QKBASE_EMPTYTHREAD_H__

#include "Base/Defs.h"
#include "Base/Function.h"
#include "Base/ThreadManager.h"

#include <future>
#include <memory>

namespace Public {
namespace Base {

// A light thread whose step is a callback.
class BASE_API EmptyThread : public IThread {
public:
    typedef Function<bool()> PoolCallback;
    typedef Function<void()> ExitCallback;

    EmptyThread();
    EmptyThread(const PoolCallback& poolCallback, const ExitCallback& exitCallback);
    // Completes the syncExit() future; runs exitCallback only when onPool()
    // never ran.
    ~EmptyThread() override;

    EmptyThread(const EmptyThread&) = delete;
    EmptyThread& operator=(const EmptyThread&) = delete;

    // Runs poolCallback; false when there is none.
    bool onPool() override;
    int interval() override;

    // A future that becomes ready when this object is destroyed. From inside
    // this object's own onPool() it returns a future without shared state
    // (waiting there would never end). A second call from outside throws
    // std::future_error (future_already_retrieved).
    virtual std::future<void> syncExit();

    // May run while a worker is inside onPool().
    virtual void setCallback(const PoolCallback& poolCallback, const ExitCallback& exitCallback);

    class PrivateData;

private:
    std::shared_ptr<PrivateData> internal;
};

}  // namespace Base
}  // namespace Public

#endif
