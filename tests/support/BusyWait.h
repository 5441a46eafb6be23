#pragma once
// Busy, not asleep, for a moment: the next step lands within the few
// microseconds that a callback or a reply takes, which a sleep overshoots.

#include <chrono>

namespace TestSupport {

// Returns after about span; at once when span is not positive.
inline void busyFor(std::chrono::nanoseconds span)
{
    const auto until = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < until) {
    }
}

}  // namespace TestSupport
