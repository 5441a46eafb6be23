#ifndef QK_TEST_SUPPORT_LATECALLBACKPROBE_H
#define QK_TEST_SUPPORT_LATECALLBACKPROBE_H

// Rounds that end an object while its callbacks are due, and the probe that
// tells whether one of them started after the end had returned.

#include <atomic>
#include <cstdlib>

namespace TestSupport {

// QK_DISCONNECT_ROUNDS when set (long runs), else the program's own count.
inline int disconnectRounds(int fallback)
{
    const char* text = std::getenv("QK_DISCONNECT_ROUNDS");
    const int rounds = text ? std::atoi(text) : 0;
    return rounds > 0 ? rounds : fallback;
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
};

}  // namespace TestSupport

#endif
