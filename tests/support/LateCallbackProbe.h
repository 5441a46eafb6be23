#ifndef QK_TEST_SUPPORT_LATECALLBACKPROBE_H
#define QK_TEST_SUPPORT_LATECALLBACKPROBE_H

// Rounds that end an object while its callbacks are due, and the probe that
// tells whether one of them started after the end had returned.

#include "RoundCount.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace TestSupport {

// QK_DISCONNECT_ROUNDS when set (long runs), else the program's own count.
inline int disconnectRounds(int fallback) { return roundCount("QK_DISCONNECT_ROUNDS", fallback); }

// The same with a smaller count of its own under ThreadSanitizer, whose
// rounds take many times longer.
inline int disconnectRounds(int fallback, int underThreadSanitizer)
{
#if defined(__SANITIZE_THREAD__)
    const bool threadSanitizer = true;
#else
    const bool threadSanitizer = false;
#endif
    return disconnectRounds(threadSanitizer ? underThreadSanitizer : fallback);
}

// How one object is ended.
enum class End { Disconnect, Destroy };
inline constexpr End Ends[] = {End::Disconnect, End::Destroy};
inline const char* nameOf(End end) { return end == End::Disconnect ? "disconnect" : "destroy"; }

// The callbacks of one object, against the moment its end returned. A
// callback marks itself inside before it looks at ended, and the test sets
// ended before it looks at inside: a start after the end is seen by one of
// the two.
struct LateCallbackProbe {
    std::atomic<bool> ended{false};
    std::atomic<int> started{0};
    std::atomic<int> late{0};
    std::atomic<int> inside{0};

    void enter()
    {
        ++inside;
        ++started;
        if (ended) ++late;
    }
    void leave() { --inside; }
    // A callback that does nothing but be seen.
    void visit()
    {
        enter();
        leave();
    }
};

// Ends object as told. After a disconnect, and after a destruction that
// this release ran, no callback of it may run or start: the probe is told.
template <typename Object>
void endAndMark(std::shared_ptr<Object>& object, End how, LateCallbackProbe& probe)
{
    if (how == End::Disconnect) {
        object->disconnect();
        probe.ended = true;
    } else {
        std::weak_ptr<Object> weak = object;
        object.reset();
        // Held elsewhere, it is destroyed there later: nothing to mark.
        if (!weak.expired()) return;
        probe.ended = true;
    }
    EXPECT_EQ(probe.inside.load(), 0) << "a callback still runs after " << nameOf(how);
}

}  // namespace TestSupport

#endif
