#ifndef __QKBASE_SPINLOCK_H__
#define __QKBASE_SPINLOCK_H__

#include <atomic>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace Public {
namespace Base {

// A lock for sections of a few instructions (a pointer copied or swapped):
// taking it free costs one atomic exchange and no library call. A waiter
// spins briefly and then yields, so a holder that lost its core still gets
// to finish. Meets BasicLockable, for std::lock_guard.
class SpinLock {
public:
    SpinLock() {}
    SpinLock(const SpinLock&) = delete;
    SpinLock& operator=(const SpinLock&) = delete;

    void lock() {
        unsigned spins = 0;
        while (locked_.exchange(true, std::memory_order_acquire)) {
            // Wait on a plain load so the line stays shared while it is held.
            while (locked_.load(std::memory_order_relaxed)) {
                if (spins < 64) {
                    pause();
                    ++spins;
                } else {
                    std::this_thread::yield();
                }
            }
        }
    }

    bool try_lock() { return !locked_.load(std::memory_order_relaxed) && !locked_.exchange(true, std::memory_order_acquire); }

    void unlock() { locked_.store(false, std::memory_order_release); }

private:
    static void pause() {
#if defined(__x86_64__) || defined(__i386__)
        _mm_pause();
#endif
    }

    std::atomic<bool> locked_{false};
};

}  // namespace Base
}  // namespace Public

#endif
