#pragma once
// Holds a large copy in progress: while an object lives, the first
// SharedBuffer storage block of at least minBytes (the copy of a large
// body) waits in its allocation until the test releases it. Smaller
// blocks, and every block after the held one, are made at once.

#include "Eventually.h"

#include "Base/SharedBufferRegistry.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace TestSupport {

class HeldAllocation {
public:
    explicit HeldAllocation(size_t minBytes)
    {
        State& s = state();
        {
            std::lock_guard<std::mutex> guard(s.mutex);
            s.minBytes = minBytes;
            s.armed = true;
            s.held = false;
            s.open = false;
        }
        previous = Public::Base::setSharedBufferMalloc(&allocate);
    }
    // Released first: a thread still held goes on.
    ~HeldAllocation()
    {
        release();
        Public::Base::setSharedBufferMalloc(previous);
    }
    HeldAllocation(const HeldAllocation&) = delete;
    HeldAllocation& operator=(const HeldAllocation&) = delete;

    // True once a thread waits in the held allocation (a bound only a hang
    // reaches by default).
    bool waitUntilHeld(int timeoutMs = 60000)
    {
        return eventually(
            [] {
                State& s = state();
                std::lock_guard<std::mutex> guard(s.mutex);
                return s.held;
            },
            timeoutMs);
    }
    // The thread that waits (or waited) in the held allocation.
    std::thread::id holder()
    {
        State& s = state();
        std::lock_guard<std::mutex> guard(s.mutex);
        return s.holder;
    }
    void release()
    {
        State& s = state();
        std::lock_guard<std::mutex> guard(s.mutex);
        s.open = true;
        s.opened.notify_all();
    }

private:
    // Lives for the whole program: a held thread may still read it after
    // the object has gone.
    struct State {
        std::mutex mutex;
        std::condition_variable opened;
        size_t minBytes = 0;
        bool armed = false;
        bool held = false;
        bool open = false;
        std::thread::id holder;
    };
    static State& state()
    {
        static State* s = new State();
        return *s;
    }
    static void* allocate(size_t size)
    {
        State& s = state();
        std::unique_lock<std::mutex> lock(s.mutex);
        if (s.armed && size >= s.minBytes) {
            s.armed = false;
            s.held = true;
            s.holder = std::this_thread::get_id();
            s.opened.wait(lock, [&s] { return s.open; });
        }
        lock.unlock();
        return std::malloc(size);
    }

    Public::Base::SharedBufferMalloc previous = nullptr;
};

}  // namespace TestSupport
