#pragma once
// A gate that test callbacks block on until the test opens it.

#include <condition_variable>
#include <mutex>

namespace TestSupport {

class Gate {
public:
    void wait()
    {
        std::unique_lock<std::mutex> lock(mutex);
        cond.wait(lock, [this] { return open; });
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        cond.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable cond;
    bool open = false;
};

// Declared after the pool or timers that wait on a gate, so that a failed
// assertion opens it before their destructors wait for the callbacks.
struct OpenOnExit {
    Gate& gate;
    ~OpenOnExit() { gate.release(); }
};

}  // namespace TestSupport
