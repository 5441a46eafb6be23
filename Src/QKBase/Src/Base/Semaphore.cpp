#include "Base/Semaphore.h"
#include "Base/PrintLog.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <semaphore.h>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace Public {
namespace Base {

struct Semaphore::SemaphoreInternal {
    // Value-initialised, so a failed sem_init still leaves a valid zero count
    // rather than garbage.
    sem_t* sem = new sem_t();
};

Semaphore::Semaphore(int initialCount) : internal(new SemaphoreInternal)
{
    sem_init(internal->sem, 0, static_cast<unsigned int>(initialCount));
}

Semaphore::Semaphore(int initialCount, int64_t) : Semaphore(initialCount) {}

Semaphore::~Semaphore()
{
    sem_destroy(internal->sem);
    delete internal->sem;
    delete internal;
}

int Semaphore::pend()
{
    for (;;) {
        if (sem_wait(internal->sem) == 0) return 0;
        int error = errno;
        if (error == EINTR) continue;

        logerror("Semaphore::pend() errno %d\r\n", error);
        errno = error;
        perror("sem_wait");
        return -1;
    }
}

int Semaphore::pend(uint32_t timeout)
{
    // Whole seconds on the monotonic clock: a step of the wall clock (which
    // this library itself sets) must not change how long a wait lasts.
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += timeout < 1000 ? 1 : timeout / 1000;

    for (;;) {
        if (sem_clockwait(internal->sem, CLOCK_MONOTONIC, &deadline) == 0) {
#if defined(__SANITIZE_THREAD__)
            // ThreadSanitizer intercepts sem_post but not sem_clockwait;
            // pair them up so the wake-up orders memory as it does at run time.
            __tsan_acquire(internal->sem);
#endif
            return 0;
        }
        if (errno != EINTR) return -1;
    }
}

int Semaphore::post()
{
    return sem_post(internal->sem) == 0 ? 0 : -1;
}

}  // namespace Base
}  // namespace Public
