#pragma once
// Holds every timer of the process, those of a plug-in loaded into it too:
// the library's timer service runs on its millisecond clock, and that clock
// stands still while a hold lives, apart from the steps the test takes.

#include "Base/Time.h"
#include "Base/TimeSeam.h"

#include <atomic>
#include <cstdint>

namespace TestSupport {

// While it lives the timer service starts no call; a call it picked just
// before may still run, once. For tests that do in a row what the server
// does between two ticks of a plug-in's timer (close a recording and rename
// it), on a machine of any speed; and for tests of time-outs on that clock,
// which then see exactly the steps taken, however slow the machine or long
// a stop of the process. One hold at a time.
class TimerHold {
public:
    TimerHold()
    {
        held().store(0);
        Public::Base::TimeSeam::setTickSource(&heldTick);
        // The held tick is taken here, not at some later reading.
        Public::Base::Time::getCurrentMilliSecond();
    }
    // The clock runs on from where it stands: steps taken are kept.
    ~TimerHold()
    {
        const int32_t ahead = int32_t(held().load() - Public::Base::TimeSeam::systemTicks());
        lead().store(ahead > 0 ? uint32_t(ahead) : 0);
        Public::Base::TimeSeam::setTickSource(lead().load() != 0 ? &runningTick : nullptr);
    }

    TimerHold(const TimerHold&) = delete;
    TimerHold& operator=(const TimerHold&) = delete;

    // Moves the clock forward by ms (whole 10-ms ticks); the timers due by
    // then run at the timer service's next tick.
    void advance(uint32_t ms) { held().fetch_add(ms / 10); }

private:
    static std::atomic<uint32_t>& held()
    {
        static std::atomic<uint32_t> tick{0};
        return tick;
    }
    // How far a clock released after steps runs ahead of the system's.
    static std::atomic<uint32_t>& lead()
    {
        static std::atomic<uint32_t> ticks{0};
        return ticks;
    }
    static uint32_t runningTick() { return Public::Base::TimeSeam::systemTicks() + lead().load(); }

    // The clock only moves forward: a tick below one read before the hold
    // would count as a wrap. So the held tick is the running clock's first
    // reading after the switch, never less than any earlier reading.
    static uint32_t heldTick()
    {
        uint32_t tick = held().load();
        if (tick != 0) return tick;
        // 0 stands for "not read yet".
        uint32_t read = runningTick();
        if (read == 0) read = 1;
        held().compare_exchange_strong(tick, read);
        return held().load();
    }
};

}  // namespace TestSupport
