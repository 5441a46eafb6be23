#ifndef __QKBASE_SOCKET_CALLBACKSCOPES_H__
#define __QKBASE_SOCKET_CALLBACKSCOPES_H__

// Private: which guarded callbacks each thread is inside, and the threads
// that wait for callbacks of others to end.

#include <cstdint>
#include <functional>
#include <vector>

namespace Public {
namespace Network {

// A scope is anything whose callbacks a thread can be inside while other
// threads wait for them to end: a socket's callback guard, a server's
// listener calls. A thread waiting for a scope's callbacks does not wait
// for its own, nor for those of a thread that waits in turn, directly or
// through others, for a callback the waiting thread is inside: that ring of
// waits would never end (two callbacks closing each other's sockets, two
// listeners stopping their server). Every other callback is waited for.
class CallbackScopes {
public:
    // The calling thread enters / leaves a callback of scope. No lock: a
    // thread's record is read by others only while that thread waits.
    static void enter(const void* scope);
    static void leave(const void* scope);
    // Whether the calling thread is inside a callback of scope.
    static bool inside(const void* scope);

    // The calling thread waits for scope's callbacks while this lives.
    class Wait {
    public:
        explicit Wait(const void* scope);
        ~Wait();
        Wait(const Wait&) = delete;
        Wait& operator=(const Wait&) = delete;

        // How many of the callbacks running inside the scope (inside, read
        // under the waits' lock, so that no waiting thread comes or goes
        // meanwhile) are still to be waited for.
        uint64_t othersInside(const std::function<uint64_t()>& inside) const;

    private:
        // Whether this wait waits, directly or through other waits (those
        // in seen already followed), for a callback that the thread other
        // (a record of its scopes) is inside.
        bool waitsFor(const void* other, std::vector<const Wait*>& seen) const;

        // The thread's record of its scopes, the scope waited for, and the
        // list of waits (under the waits' lock).
        const void* thread;
        const void* scope;
        Wait* next = nullptr;
    };
};

}  // namespace Network
}  // namespace Public

#endif
