#include "Socket/ThreadUsed.h"

#include "Base/Thread.h"

#include <cstdint>

namespace Public {
namespace Network {

using Public::Base::Thread;

namespace {

// The caller's id, asked of the system once per thread: every guarded
// callback takes it twice, and on some hosts a system call costs more than
// the guard. Ids only need to tell the process's live threads apart, which
// the value of a thread that has forked still does in the child.
uint32_t callerId()
{
    thread_local const uint32_t id = Thread::getCurrentThreadID();
    return id;
}

}  // namespace

struct ThreadUsed::ThreadUsedInternal {
    std::mutex mutex;
    bool quit = false;
    uint64_t threadSum = 0;
    int32_t count = 0;
};

ThreadUsed::ThreadUsed() : internal(new ThreadUsedInternal) {}

ThreadUsed::~ThreadUsed()
{
    // Not virtual dispatch here: subclasses have already quit in their own
    // destructors; this covers direct users.
    ThreadUsed::quit();
    waitAllOtherCallbackThreadUsedEnd();
    delete internal;
}

void ThreadUsed::quit()
{
    std::lock_guard<std::mutex> guard(internal->mutex);
    internal->quit = true;
}

bool ThreadUsed::callbackThreadUsedStart()
{
    const uint32_t self = callerId();
    std::lock_guard<std::mutex> guard(internal->mutex);
    if (internal->quit) return false;
    internal->threadSum += self;
    internal->count += 1;
    return true;
}

bool ThreadUsed::callbackThreadUsedEnd()
{
    const uint32_t self = callerId();
    std::lock_guard<std::mutex> guard(internal->mutex);
    internal->threadSum -= self;
    internal->count -= 1;
    return true;
}

void ThreadUsed::waitAllOtherCallbackThreadUsedEnd()
{
    const uint32_t self = callerId();
    while (true) {
        {
            std::lock_guard<std::mutex> guard(internal->mutex);
            if (internal->count == 0 || (internal->count == 1 && internal->threadSum == self)) return;
        }
        Thread::sleep(10);
    }
}

std::mutex& ThreadUsed::mutex()
{
    return internal->mutex;
}

}  // namespace Network
}  // namespace Public
