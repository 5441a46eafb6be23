#ifndef __TALIVERDE_S3TRANSFERWATCH_H__
#define __TALIVERDE_S3TRANSFERWATCH_H__

#include <cstdint>
#include <deque>
#include <string>

// Decides when one HTTP exchange has stalled, from the progress curl
// reports. A body being sent or received must move at least lowSpeedBytes a
// second over any stretch of lowSpeedSeconds. Once the request is sent the
// store may work without sending anything, for up to answerWaitMs. A bulk
// request (its answer comes only when the store has done every key or part,
// and a store may trickle blanks meanwhile) has answerWaitMs for its whole
// answer instead of the speed rule. Times are milliseconds of any monotonic
// clock the caller passes in.
class S3TransferWatch {
public:
    struct Limits {
        int64_t lowSpeedBytes = 0;    // 0: no speed rule
        int64_t lowSpeedSeconds = 0;
        int64_t answerWaitMs = 0;     // 0: no bound on the wait for the answer
        bool bulk = false;
    };

    S3TransferWatch(const Limits& limits, int64_t nowMs);

    // A final status line (not "100 Continue") has arrived.
    void answerStarted(int64_t nowMs);

    // Progress so far: the request body's size and bytes sent, the answer
    // body's bytes received. false: give up (reason() says why).
    bool progress(int64_t nowMs, uint64_t toSend, uint64_t sent, uint64_t received);

    const std::string& reason() const { return why; }

private:
    enum class Phase { Sending, Waiting, Receiving };
    struct Sample {
        int64_t atMs;
        uint64_t bytes;
    };

    void enter(Phase next, int64_t nowMs, uint64_t bytes);
    bool tooSlow(int64_t nowMs, uint64_t bytes, const char* doing);

    Limits limits;
    Phase phase = Phase::Sending;
    bool answered = false;
    int64_t sentAtMs = -1;    // when the request was all sent (or answered)
    std::deque<Sample> samples;  // of the current phase, about one a second
    std::string why;
};

#endif
