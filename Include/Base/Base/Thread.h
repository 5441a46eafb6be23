#ifndef __QKBASE_THREAD_H__
#define __QKBASE_THREAD_H__

#include "Base/Defs.h"
#include "Base/Function.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Public {
namespace Base {

// A named object around one detached POSIX thread. A subclass supplies the
// body (threadProc), which should loop while looping() is true.
//
// The thread is never joined: completion is seen through a state word and an
// exit semaphore, so a body may even destroy its own object. A subclass must
// stop its thread (destroyThread) in its own destructor: by the time the base
// destructor runs, the subclass part the body uses is already gone.
class BASE_API Thread {
public:
    explicit Thread(const std::string& name);
    virtual ~Thread();

    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Starts the thread and returns once it runs. False when it is already
    // running or cannot be created.
    bool createThread();

    // Asks the body to stop (looping() turns false). Does not wait.
    bool cancelThread();

    // cancelThread, then waits until the body has returned. Called from the
    // thread itself it returns at once.
    bool destroyThread();

    // True when the thread never ran or has finished.
    bool isThreadOver();

    // Id of the thread of the latest run; 0xFFFFFFFF before the first run.
    uint32_t getThreadID();

    // Kernel id (gettid) of the calling thread: unique among live threads and
    // the same number /proc and debuggers show.
    static uint32_t getCurrentThreadID();

    bool looping() const;

    // ms <= 0 yields the processor once; otherwise sleeps ms milliseconds
    // (at most 4294967).
    static void sleep(int ms);

protected:
    virtual void threadProc() = 0;

public:
    struct ThreadInternal;

private:
    ThreadInternal* internal;
};

// Builds a Thread whose body is a callback instead of a subclass.
class BASE_API ThreadEx {
public:
    typedef Function<void(Thread*, void*)> Proc;

    // The thread is not started; the caller calls createThread.
    static std::shared_ptr<Thread> creatThreadEx(const std::string& name, const Proc& proc, void* param);
};

}  // namespace Base
}  // namespace Public

#endif
