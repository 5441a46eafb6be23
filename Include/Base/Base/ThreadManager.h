#ifndef __QKBASE_THREADMANAGER_H__
#define __QKBASE_THREADMANAGER_H__

#include "Base/Defs.h"

#include <cstdint>
#include <memory>

namespace Public {
namespace Base {

// A light thread: instead of owning a thread it offers one step of work,
// run by a ThreadManager worker.
class BASE_API IThread {
public:
    virtual ~IThread();

    // One step. True makes the worker pause 1 ms before its next entry.
    virtual bool onPool() = 0;
    // Not used by the manager.
    virtual int interval();
};

// One queue entry. It does not keep its object alive.
struct BASE_API ThreadInfo {
    ThreadInfo(const std::shared_ptr<IThread>& object, uint32_t calls);
    virtual ~ThreadInfo();

    std::weak_ptr<IThread> thread;
    // onPool() calls still to make; 0xFFFFFFFF means without limit.
    uint32_t count;
};

// An entry that keeps its object alive until the entry is dropped.
struct BASE_API ThreadInfoRef : public ThreadInfo {
    ThreadInfoRef(const std::shared_ptr<IThread>& object, uint32_t calls);
    ~ThreadInfoRef() override;

    std::shared_ptr<IThread> ref;
};

// Lets many light threads share a few detached worker threads. Two rotating
// queues, the high-priority one served strictly first: a worker takes the
// first entry, calls its onPool() once and puts it back at the end, until
// its count runs out or its object has gone.
//
// Stopping (stop() or the destructor) drops every entry under the manager's
// lock: an object whose last owner was its entry is destroyed there and must
// not call back into the manager from its destructor.
class BASE_API ThreadManager {
public:
    enum Priority {
        Priority_Normal = 0,
        Priority_High = 1,
    };

    // threadNum is raised to 2; maxCount caps each queue. Starts nothing.
    ThreadManager(unsigned int threadNum, unsigned int maxCount);
    virtual ~ThreadManager();

    ThreadManager(const ThreadManager&) = delete;
    ThreadManager& operator=(const ThreadManager&) = delete;

    // The process-wide manager, made and started on demand; it lives while
    // somebody holds it. The arguments matter only when a new one is made.
    static std::shared_ptr<ThreadManager> instance(unsigned int threadNum, unsigned int maxCount);

    // Starts threadNum workers unless already started. Throws
    // std::system_error when a thread cannot be created.
    bool start();
    // Drops every entry; the workers end within about a second.
    bool stop();

    // Queues thread for count calls (0 also means without limit) on the
    // queue priority picks. keepRef keeps the object alive while queued.
    // False when that queue already holds maxCount entries.
    bool attach(const std::shared_ptr<IThread>& thread, unsigned int count, Priority priority, bool keepRef);
    // Does nothing: an entry leaves its queue when its count runs out, its
    // object has gone, or the manager stops.
    bool detach(const std::shared_ptr<IThread>& thread);

    class PrivateData;

private:
    std::shared_ptr<PrivateData> internal;
};

}  // namespace Base
}  // namespace Public

#endif
