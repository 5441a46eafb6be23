/*
 * Keeps each clock as an atomic function pointer that is loaded and called on every read, so a
 * source can be swapped while other threads are reading.
 */
#include "Base/LogSeam.h"

#include <atomic>

namespace Public {
namespace Base {
namespace LogSeam {

namespace {

uint64_t realMilliSecond()
{
    return Time::getCurrentMilliSecond();
}

Time realCurrentTime()
{
    return Time::getCurrentTime();
}

std::atomic<MilliSecondSource> sMilliSecondSource{&realMilliSecond};
std::atomic<CurrentTimeSource> sCurrentTimeSource{&realCurrentTime};

}  // namespace

void setMilliSecondSource(MilliSecondSource source)
{
    // Null is swapped for the real clock before the store, so currentMilliSecond() can call what
    // it loads unchecked.
    sMilliSecondSource = source != nullptr ? source : &realMilliSecond;
}

void setCurrentTimeSource(CurrentTimeSource source)
{
    sCurrentTimeSource = source != nullptr ? source : &realCurrentTime;
}

uint64_t currentMilliSecond()
{
    return sMilliSecondSource.load()();
}

Time currentTime()
{
    return sCurrentTimeSource.load()();
}

}  // namespace LogSeam
}  // namespace Base
}  // namespace Public
