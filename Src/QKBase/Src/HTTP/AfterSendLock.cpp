#include "HTTP/AfterSendLock.h"

namespace Public {
namespace Network {

namespace {

// The pump the calling thread is inside, innermost first.
thread_local AfterSendLock* tPump = nullptr;

}  // namespace

void AfterSendLock::run(const Call& call)
{
    if (tPump != nullptr) {
        tPump->heldBack.push_back(call);
        return;
    }
    call();
}

AfterSendLock::AfterSendLock() : outer(tPump), current(true) { tPump = this; }

AfterSendLock::~AfterSendLock()
{
    if (current) tPump = outer;
}

void AfterSendLock::runHeldBack()
{
    if (current) {
        tPump = outer;
        current = false;
    }
    std::vector<Call> calls;
    calls.swap(heldBack);
    // Inside an outer pump still holding its lock, they wait for that one.
    for (const Call& call : calls) run(call);
}

}  // namespace Network
}  // namespace Public
