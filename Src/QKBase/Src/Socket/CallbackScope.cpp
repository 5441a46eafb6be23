#include "Socket/CallbackScope.h"

namespace Public {
namespace Network {

namespace {

// The innermost scope of the calling thread; each links to the one around it.
thread_local CallbackScope* tInnermost = nullptr;

}  // namespace

CallbackScope::CallbackScope(ThreadUsed& usedBy)
    : guard(usedBy), linked(usedBy.callbackThreadUsedStart()), inside(linked), outer(nullptr)
{
    if (!linked) return;
    outer = tInnermost;
    tInnermost = this;
}

CallbackScope::~CallbackScope()
{
    if (!linked) return;
    tInnermost = outer;
    if (inside) guard.callbackThreadUsedEnd();
}

void CallbackScope::quit(ThreadUsed& usedBy)
{
    usedBy.quit();
    for (CallbackScope* scope = tInnermost; scope != nullptr; scope = scope->outer) {
        if (&scope->guard != &usedBy || !scope->inside) continue;
        scope->inside = false;
        usedBy.callbackThreadUsedEnd();
    }
}

}  // namespace Network
}  // namespace Public
