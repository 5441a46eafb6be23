#include "Socket/ThreadUsed.h"

#include "Base/Thread.h"
#include "CallbackScopes.h"

#include <atomic>
#include <cstdint>

namespace Public {
namespace Network {

using Public::Base::Thread;

// A start counts itself before it looks at quit, and a quit is set before
// the waiter looks at the count: either the start sees the quit and backs
// out, or the waiter sees the start. Which threads are inside is known to
// each thread itself (CallbackScopes), so the count alone is shared.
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
    internal->inside.fetch_add(1);
    if (internal->quit.load()) {
        internal->inside.fetch_sub(1);
        return false;
    }
    CallbackScopes::enter(internal);
    return true;
}

bool ThreadUsed::callbackThreadUsedEnd()
{
    CallbackScopes::leave(internal);
    internal->inside.fetch_sub(1);
    return true;
}

void ThreadUsed::waitAllOtherCallbackThreadUsedEnd()
{
    if (internal->inside.load() == 0) return;
    // Neither the caller's own callbacks are waited for, nor those of
    // threads that wait in turn for a callback the caller is inside.
    CallbackScopes::Wait wait(internal);
    const std::function<uint64_t()> inside = [this]() { return internal->inside.load(); };
    while (wait.othersInside(inside) != 0) Thread::sleep(10);
}

std::mutex& ThreadUsed::mutex()
{
    return internal->mutex;
}

}  // namespace Network
}  // namespace Public
