#pragma once
// Rounds that each set an object to work and end it a random moment later,
// alternately by disconnect() and by the release of its last reference, so
// that the ends fall around every step of its callbacks.

#include "BusyWait.h"
#include "LateCallbackProbe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <random>

namespace TestSupport {

// Probe is a LateCallbackProbe of Object's callbacks. Disconnected objects
// are kept for the next rounds, so that a late callback still finds them
// alive; a probe is read some rounds after its end, when a late callback
// has had its time to start.
template <typename Object, typename Probe>
class EndsAtRandomMoments {
public:
    struct Round {
        std::shared_ptr<Object> object;
        std::shared_ptr<Probe> probe;
    };

    // Each end comes up to maxPauseMicros after the start; keptEnded
    // disconnected objects stay.
    EndsAtRandomMoments(int maxPauseMicros, size_t keptEnded) : pauseMicros(0, maxPauseMicros), keptEnded(keptEnded) {}

    // start sets round number's object and probe to work; calledBefore
    // tells whether its probe saw a callback before the end. Stops at a
    // fatal failure.
    void run(int rounds, const std::function<void(int, Round&)>& start,
             const std::function<bool(const Probe&)>& calledBefore)
    {
        for (int round = 0; round < rounds; ++round) {
            const End how = Ends[round % 2];
            Round started;
            start(round, started);
            if (::testing::Test::HasFatalFailure()) return;
            busyFor(std::chrono::microseconds(pauseMicros(random)));
            if (how == End::Disconnect) ended.push_back(started.object);
            calledBeforeEnd += calledBefore(*started.probe) ? 1 : 0;
            endAndMark(started.object, how, *started.probe);
            probes.push_back(started.probe);
            if (ended.size() > keptEnded) ended.pop_front();
            if (probes.size() > UnreadProbes) {
                read(*probes.front());
                probes.pop_front();
            }
        }
    }
    // Lets the kept objects go.
    void releaseEnded() { ended.clear(); }
    // Reads the probes not read yet; once the objects' last steps have run.
    void readRest()
    {
        for (const std::shared_ptr<Probe>& probe : probes) read(*probe);
        probes.clear();
    }

    int late = 0;
    int lateRounds = 0;
    int calledBeforeEnd = 0;

private:
    static const size_t UnreadProbes = 64;

    void read(const Probe& probe)
    {
        const int found = probe.late.load();
        late += found;
        lateRounds += found > 0 ? 1 : 0;
    }

    std::mt19937 random{20261217};
    std::uniform_int_distribution<int> pauseMicros;
    size_t keptEnded;
    std::deque<std::shared_ptr<Object>> ended;
    std::deque<std::shared_ptr<Probe>> probes;
};

}  // namespace TestSupport
