#ifndef __QKBASE_SEMAPHORE_H__
#define __QKBASE_SEMAPHORE_H__

#include "Base/Defs.h"

#include <cstdint>

namespace Public {
namespace Base {

// A counting semaphore as seen by code that only waits and wakes.
class BASE_API ISemaphoreInterface {
public:
    virtual ~ISemaphoreInterface() {}

    // Waits until the count can be taken. 0 when taken, -1 on failure.
    virtual int pend() = 0;

    // Waits until taken or until a deadline of whole seconds: below 1000 ms
    // waits up to one second, otherwise timeout / 1000 seconds.
    // 0 when taken, -1 on time-out or failure.
    virtual int pend(uint32_t timeout) = 0;

    // Increments the count. 0 on success, -1 on failure.
    virtual int post() = 0;
};

// Process-private counting semaphore. Timed waits run on the monotonic clock,
// so setting the system time neither stretches nor cuts them short.
class BASE_API Semaphore : public ISemaphoreInterface {
public:
    explicit Semaphore(int initialCount = 0);
    // The second argument is accepted for compatibility and ignored.
    Semaphore(int initialCount, int64_t unused);
    ~Semaphore() override;

    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    int pend() override;
    int pend(uint32_t timeout) override;
    int post() override;

    struct SemaphoreInternal;

private:
    SemaphoreInternal* internal;
};

}  // namespace Base
}  // namespace Public

#endif
