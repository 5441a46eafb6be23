#include "CallbackScopes.h"

#include <algorithm>
#include <mutex>

namespace Public {
namespace Network {

namespace {

// Deeper nesting than any chain of the library's callbacks; entries past it
// are counted but not recorded (a wait from there would not know them).
const unsigned MaxDepth = 64;

// The scopes the thread is inside, innermost last. Zero-initialised and
// trivial, so reaching it costs no initialisation check.
struct ThreadScopes {
    unsigned depth;
    const void* scopes[MaxDepth];
};

thread_local ThreadScopes threadScopes;

std::mutex& waitsMutex()
{
    static std::mutex mutex;
    return mutex;
}

// The waits under way, under waitsMutex. The record of a waiting thread
// does not change while it waits: it is read by others only then.
CallbackScopes::Wait* waits = nullptr;

uint64_t occurrences(const void* thread, const void* scope)
{
    const ThreadScopes& record = *static_cast<const ThreadScopes*>(thread);
    const unsigned recorded = std::min(record.depth, MaxDepth);
    uint64_t count = 0;
    for (unsigned i = 0; i < recorded; ++i) {
        if (record.scopes[i] == scope) ++count;
    }
    return count;
}

}  // namespace

void CallbackScopes::enter(const void* scope)
{
    ThreadScopes& record = threadScopes;
    if (record.depth < MaxDepth) record.scopes[record.depth] = scope;
    ++record.depth;
}

void CallbackScopes::leave(const void* scope)
{
    ThreadScopes& record = threadScopes;
    if (record.depth == 0) return;
    unsigned top = record.depth - 1;
    if (top >= MaxDepth || record.scopes[top] == scope) {
        --record.depth;
        return;
    }
    // Left out of turn: the innermost entry of scope goes.
    while (top > 0 && record.scopes[top - 1] != scope) --top;
    if (top == 0) return;
    for (unsigned i = top - 1; i + 1 < record.depth; ++i) record.scopes[i] = record.scopes[i + 1];
    --record.depth;
}

bool CallbackScopes::inside(const void* scope)
{
    return occurrences(&threadScopes, scope) != 0;
}

CallbackScopes::Wait::Wait(const void* waited) : thread(&threadScopes), scope(waited)
{
    std::lock_guard<std::mutex> guard(waitsMutex());
    next = waits;
    waits = this;
}

CallbackScopes::Wait::~Wait()
{
    std::lock_guard<std::mutex> guard(waitsMutex());
    for (Wait** at = &waits; *at != nullptr; at = &(*at)->next) {
        if (*at == this) {
            *at = next;
            break;
        }
    }
}

bool CallbackScopes::Wait::waitsFor(const void* other, std::vector<const Wait*>& seen) const
{
    if (occurrences(other, scope) != 0) return true;
    for (const Wait* wait = waits; wait != nullptr; wait = wait->next) {
        if (wait == this || wait->thread == other || occurrences(wait->thread, scope) == 0) continue;
        if (std::find(seen.begin(), seen.end(), wait) != seen.end()) continue;
        seen.push_back(wait);
        if (wait->waitsFor(other, seen)) return true;
    }
    return false;
}

uint64_t CallbackScopes::Wait::othersInside(const std::function<uint64_t()>& inside) const
{
    std::lock_guard<std::mutex> guard(waitsMutex());
    uint64_t exempt = occurrences(thread, scope);
    std::vector<const Wait*> seen;
    for (const Wait* wait = waits; wait != nullptr; wait = wait->next) {
        if (wait == this) continue;
        const uint64_t entries = occurrences(wait->thread, scope);
        if (entries == 0) continue;
        seen.assign(1, wait);
        if (wait->waitsFor(thread, seen)) exempt += entries;
    }
    // Read with the waits held still: every entry exempted is one of these.
    const uint64_t running = inside();
    return running > exempt ? running - exempt : 0;
}

}  // namespace Network
}  // namespace Public
