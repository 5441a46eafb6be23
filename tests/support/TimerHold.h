#pragma once
// Holds every timer of the process, those of a plug-in loaded into it too:
// the library's timer service runs on its millisecond clock, and that clock
// stands still while a hold lives.

#include "Base/Time.h"
#include "Base/TimeSeam.h"

#include <atomic>
#include <cstdint>

namespace TestSupport {

// While it lives the timer service starts no call; a call it picked just
// before may still run, once. For tests that do in a row what the server
// does between two ticks of a plug-in's timer (close a recording and rename
// it), on a machine of any speed. One hold at a time.
class TimerHold {
public:
    TimerHold()
    {
        held().store(0);
        Public::Base::TimeSeam::setTickSource(&heldTick);
        // The held tick is taken here, not at some later reading.
        Public::Base::Time::getCurrentMilliSecond();
    }
    ~TimerHold() { Public::Base::TimeSeam::setTickSource(nullptr); }

    TimerHold(const TimerHold&) = delete;
    TimerHold& operator=(const TimerHold&) = delete;

private:
    static std::atomic<uint32_t>& held()
    {
        static std::atomic<uint32_t> tick{0};
        return tick;
    }

    // The clock only moves forward: a tick below one read before the hold
    // would count as a wrap. So the held tick is the real clock's first
    // reading after the switch, never less than any earlier reading.
    static uint32_t heldTick()
    {
        uint32_t tick = held().load();
        if (tick != 0) return tick;
        // 0 stands for "not read yet".
        uint32_t read = Public::Base::TimeSeam::systemTicks();
        if (read == 0) read = 1;
        held().compare_exchange_strong(tick, read);
        return held().load();
    }
};

}  // namespace TestSupport
