#pragma once
// Deadlock tests fail instead of hanging the suite: a wait that never ends
// leaves threads blocked on the test's objects, so the program ends at once,
// failed, rather than hang in their destructors.

#include "Eventually.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace TestSupport {

// Reports what hung and ends the program, failed.
inline void failHung(const std::string& what)
{
    ADD_FAILURE() << what;
    std::fprintf(stderr, "%s\n", what.c_str());
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(1);
}

// Waits for ended as eventually() does, within a bound only a hang reaches;
// when it never holds, the program ends failed with what.
template <typename Predicate>
void endsOrFail(Predicate ended, const std::string& what, int timeoutMs = 60000)
{
    if (!eventually(ended, timeoutMs)) failHung(what + " (not within " + std::to_string(timeoutMs / 1000) + " s)");
}

// Ends the program, failed, when a round has not ended within limit: the
// next roundBegins() or the watchdog's end closes a round. The limit is per
// round, so a long run of rounds and a process stopped for seconds both fit
// in it.
class RoundWatchdog {
public:
    explicit RoundWatchdog(std::chrono::seconds roundLimit) : limit(roundLimit), thread([this]() { watch(); }) {}
    ~RoundWatchdog()
    {
        {
            std::lock_guard<std::mutex> guard(mutex);
            done = true;
        }
        changed.notify_all();
        thread.join();
    }
    RoundWatchdog(const RoundWatchdog&) = delete;
    RoundWatchdog& operator=(const RoundWatchdog&) = delete;

    void roundBegins(const std::string& name)
    {
        {
            std::lock_guard<std::mutex> guard(mutex);
            round = name;
            begun = std::chrono::steady_clock::now();
        }
        changed.notify_all();
    }

private:
    void watch()
    {
        std::unique_lock<std::mutex> lock(mutex);
        while (!done) {
            changed.wait_for(lock, std::chrono::milliseconds(200));
            if (done || std::chrono::steady_clock::now() - begun < limit) continue;
            const std::string what = round + " has not ended in " + std::to_string(limit.count()) + " s: deadlock";
            lock.unlock();
            failHung(what);
        }
    }

    const std::chrono::seconds limit;
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    std::string round = "the first round";
    std::chrono::steady_clock::time_point begun = std::chrono::steady_clock::now();
    std::thread thread;
};

}  // namespace TestSupport
