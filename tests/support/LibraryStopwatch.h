#pragma once
// Time since construction by the library's own millisecond clock.
//
// The library keeps its time-outs on that clock, whose ticks are coarser
// than std::chrono::steady_clock's: measured by another clock a time-out
// may end up to one tick before its length. Lower bounds on such a time-out
// are checked with this stopwatch, which cannot see it early.

#include "Base/Time.h"

#include <cstdint>

namespace TestSupport {

class LibraryStopwatch {
public:
    LibraryStopwatch() : begin(Public::Base::Time::getCurrentMilliSecond()) {}
    uint64_t elapsedMs() const { return Public::Base::Time::getCurrentMilliSecond() - begin; }

private:
    uint64_t begin;
};

}  // namespace TestSupport
