/*
 * Keeps one clock for the process, built on first use.
 */
#include "Dispatch/DispatchClock.h"

namespace Public {
namespace Network {

Public::Base::ReplaceableClock& dispatchClock()
{
    static Public::Base::ReplaceableClock clock;
    return clock;
}

}  // namespace Network
}  // namespace Public
