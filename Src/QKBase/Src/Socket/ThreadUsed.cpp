#include "Socket/ThreadUsed.h"

#include "Base/Thread.h"

#include <atomic>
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

// Callbacks inside and the sum of their threads' ids share one word (count
// in the top 16 bits, the sum modulo 2^48 below), so a waiter reads both at
// once. A start counts itself before it looks at quit and a quit is set
// before the waiter looks at the count: either the start sees the quit and
// backs out, or the waiter sees the start.
const int kCountShift = 48;
const uint64_t kSumMask = (uint64_t(1) << kCountShift) - 1;

struct ThreadUsed::ThreadUsedInternal {
    std::mutex mutex;
    std::atomic<bool> quit{false};
    std::atomic<uint64_t> inside{0};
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
    internal->quit.store(true);
}

bool ThreadUsed::callbackThreadUsedStart()
{
    const uint64_t step = (uint64_t(1) << kCountShift) + callerId();
    internal->inside.fetch_add(step);
    if (!internal->quit.load()) return true;
    internal->inside.fetch_sub(step);
    return false;
}

bool ThreadUsed::callbackThreadUsedEnd()
{
    internal->inside.fetch_sub((uint64_t(1) << kCountShift) + callerId());
    return true;
}

void ThreadUsed::waitAllOtherCallbackThreadUsedEnd()
{
    const uint64_t self = callerId();
    while (true) {
        const uint64_t inside = internal->inside.load();
        const uint64_t count = inside >> kCountShift;
        if (count == 0 || (count == 1 && (inside & kSumMask) == self)) return;
        Thread::sleep(10);
    }
}

std::mutex& ThreadUsed::mutex()
{
    return internal->mutex;
}

}  // namespace Network
}  // namespace Public
