/*
 * Tracks one exchange through sending, waiting and receiving, and judges it by the rule of its
 * current phase. progress() derives the phase from the byte counts and the answered flag, enter()
 * restarts the samples when it changes, and tooSlow() measures speed over them. A false result
 * leaves its explanation in why.
 */
#include "s3/S3TransferWatch.h"

S3TransferWatch::S3TransferWatch(const Limits& settings, int64_t nowMs) : limits(settings)
{
    enter(Phase::Sending, nowMs, 0);
}

void S3TransferWatch::answerStarted(int64_t) { answered = true; }

void S3TransferWatch::enter(Phase next, int64_t nowMs, uint64_t bytes)
{
    phase = next;
    samples.clear();
    samples.push_back({nowMs, bytes});
    // Set once, on first leaving Sending, so going from Waiting to Receiving does not restart the
    // answer's clock.
    if (next != Phase::Sending && sentAtMs < 0) sentAtMs = nowMs;
}

bool S3TransferWatch::tooSlow(int64_t nowMs, uint64_t bytes, const char* doing)
{
    if (limits.lowSpeedBytes <= 0 || limits.lowSpeedSeconds <= 0) return false;
    const int64_t windowMs = limits.lowSpeedSeconds * 1000;
    if (nowMs - samples.back().atMs >= 1000) samples.push_back({nowMs, bytes});
    // Keep the newest sample that is at least a window old, and all after it.
    while (samples.size() > 1 && nowMs - samples[1].atMs >= windowMs) samples.pop_front();
    const Sample& oldest = samples.front();
    const int64_t spanMs = nowMs - oldest.atMs;
    if (spanMs < windowMs) return false;
    // Scaled to the real span: at 1000 bytes a second, a span of 30500 ms needs 30500 bytes.
    if (bytes - oldest.bytes >= static_cast<uint64_t>(limits.lowSpeedBytes) * static_cast<uint64_t>(spanMs) / 1000)
        return false;
    why = "less than " + std::to_string(limits.lowSpeedBytes) + " bytes a second for " +
          std::to_string(limits.lowSpeedSeconds) + " s while " + doing;
    return true;
}

bool S3TransferWatch::progress(int64_t nowMs, uint64_t toSend, uint64_t sent, uint64_t received)
{
    // A request without a body has sent >= toSend at once and goes straight to Waiting.
    Phase now = answered ? Phase::Receiving : (sent >= toSend ? Phase::Waiting : Phase::Sending);
    if (now != phase) enter(now, nowMs, now == Phase::Sending ? sent : received);

    const bool boundedWait = phase == Phase::Waiting || (phase == Phase::Receiving && limits.bulk);
    if (boundedWait) {
        if (limits.answerWaitMs > 0 && nowMs - sentAtMs > limits.answerWaitMs) {
            why = "no whole answer within " + std::to_string(limits.answerWaitMs / 1000) + " s of the request";
            return false;
        }
        return true;
    }
    if (phase == Phase::Sending) return !tooSlow(nowMs, sent, "sending");
    return !tooSlow(nowMs, received, "receiving");
}
