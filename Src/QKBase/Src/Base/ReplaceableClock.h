#ifndef __QKBASE_REPLACEABLECLOCK_H__
#define __QKBASE_REPLACEABLECLOCK_H__

// Private: a millisecond clock that tests may replace, so timed behaviour is
// checked without waiting.

#include "Base/Time.h"

#include <atomic>
#include <cstdint>

namespace Public {
namespace Base {

class ReplaceableClock {
public:
    typedef uint64_t (*Source)();

    // nullptr restores Time::getCurrentMilliSecond.
    void set(Source replacement) { source.store(replacement); }

    uint64_t now() const
    {
        Source current = source.load();
        return current != nullptr ? current() : Time::getCurrentMilliSecond();
    }

private:
    std::atomic<Source> source{nullptr};
};

}  // namespace Base
}  // namespace Public

#endif
