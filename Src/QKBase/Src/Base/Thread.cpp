#include "Base/Thread.h"
#include "Base/Semaphore.h"

#include <atomic>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

namespace Public {
namespace Base {

namespace {

const uint32_t kNoThreadId = 0xFFFFFFFF;

// State shared by the Thread object and its running thread. The thread holds
// it only weakly while the body runs, so the body may destroy its own object.
struct ThreadInternalObject {
    std::atomic<pthread_t> handle{0};
    std::atomic<int> state{0};  // 0 stopped, 1 running
    std::atomic<uint32_t> threadId{kNoThreadId};
    std::string name;
    Semaphore startSemaphore{0};
    Semaphore exitSemaphore{0};
    std::atomic<bool> loopFlag{false};
    std::mutex mutex;  // start, stop request and exit bookkeeping
};

// Marks the run as over when the body leaves, however it leaves. Touches only
// the shared state, and only if it still exists: the Thread object may be gone.
class ExitBookkeeping {
public:
    explicit ExitBookkeeping(const std::weak_ptr<ThreadInternalObject>& object) : weakObject(object) {}
    ~ExitBookkeeping()
    {
        std::shared_ptr<ThreadInternalObject> object = weakObject.lock();
        if (!object) return;

        std::lock_guard<std::mutex> guard(object->mutex);
        object->state = 0;
        object->handle = 0;
        object->exitSemaphore.post();
    }

private:
    std::weak_ptr<ThreadInternalObject> weakObject;
};

}  // namespace

struct Thread::ThreadInternal {
    std::shared_ptr<ThreadInternalObject> object;

    static void* threadEnryPointer(void* param);
};

void* Thread::ThreadInternal::threadEnryPointer(void* param)
{
    Thread* thread = static_cast<Thread*>(param);
    if (thread == nullptr || thread->internal == nullptr || !thread->internal->object) return nullptr;

    // createThread holds the mutex and waits on startSemaphore, so the object
    // is alive until the post below.
    std::weak_ptr<ThreadInternalObject> weakObject;
    {
        ThreadInternalObject* object = thread->internal->object.get();
        weakObject = thread->internal->object;
        object->state = 1;
        object->threadId = getCurrentThreadID();
        object->startSemaphore.post();
    }

    ExitBookkeeping bookkeeping(weakObject);
    thread->threadProc();
    return nullptr;
}

Thread::Thread(const std::string& name) : internal(new ThreadInternal)
{
    internal->object = std::make_shared<ThreadInternalObject>();
    internal->object->name = name.empty() ? "Nonamed" : name;
}

Thread::~Thread()
{
    destroyThread();
    // An exiting thread may still be inside its bookkeeping; let it finish.
    { std::lock_guard<std::mutex> guard(internal->object->mutex); }
    delete internal;
}

bool Thread::createThread()
{
    ThreadInternalObject& object = *internal->object;
    std::lock_guard<std::mutex> guard(object.mutex);
    if (object.state == 1) return false;

    object.loopFlag = true;
    object.threadId = kNoThreadId;
    object.state = 1;

    pthread_t handle = 0;
    if (pthread_create(&handle, nullptr, &ThreadInternal::threadEnryPointer, this) != 0) {
        object.state = 0;
        object.loopFlag = false;
        return false;
    }
    object.handle = handle;
    pthread_detach(handle);

    object.startSemaphore.pend();
    return true;
}

bool Thread::cancelThread()
{
    ThreadInternalObject& object = *internal->object;
    std::lock_guard<std::mutex> guard(object.mutex);
    if (object.state != 0) object.loopFlag = false;
    return true;
}

bool Thread::destroyThread()
{
    cancelThread();

    ThreadInternalObject& object = *internal->object;
    while (object.state != 0) {
        // A body stopping its own thread cannot wait for itself.
        if (object.threadId == getCurrentThreadID()) break;
        // The exit post ends the wait at once; a stale post from an earlier
        // run only makes the state be read again.
        object.exitSemaphore.pend(100);
    }
    return true;
}

bool Thread::isThreadOver()
{
    return internal->object->state == 0;
}

uint32_t Thread::getThreadID()
{
    return internal->object->threadId;
}

uint32_t Thread::getCurrentThreadID()
{
    return static_cast<uint32_t>(gettid());
}

bool Thread::looping() const
{
    return internal->object->loopFlag;
}

void Thread::sleep(int ms)
{
    if (ms <= 0) {
        sched_yield();
        return;
    }
    usleep(static_cast<useconds_t>(ms) * 1000u);
}

namespace {

// Body of a thread made by ThreadEx::creatThreadEx.
class ThreadProcThread : public Thread {
public:
    ThreadProcThread(const std::string& name, const ThreadEx::Proc& proc, void* param)
        : Thread(name), proc(proc), param(param)
    {
    }
    ~ThreadProcThread() override { destroyThread(); }

private:
    void threadProc() override { proc(this, param); }

    ThreadEx::Proc proc;
    void* param;
};

}  // namespace

std::shared_ptr<Thread> ThreadEx::creatThreadEx(const std::string& name, const Proc& proc, void* param)
{
    return std::make_shared<ThreadProcThread>(name, proc, param);
}

}  // namespace Base
}  // namespace Public
