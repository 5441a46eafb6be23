/*
 * Queues outgoing frames and reports when each is taken and when the final one is written. push
 * adds frames and pop hands them out, inferring from the sequence of pops when a batch has gone
 * out. Callbacks are collected under a lock but run through AfterSendLock, in order and without
 * either queue lock held.
 */
#include "WebSocketFrameQueue.h"

#include "HTTP/AfterSendLock.h"
#include "Socket/Communication.h"

namespace Public {
namespace Network {

using Public::Base::SharedBuffer;

bool WebSocketFrameQueue::push(const SharedBuffer& frame, const TakenCallback& taken, bool last)
{
    std::lock_guard<std::mutex> guard(mutex);
    // After a final frame the push is refused and its callback is dropped.
    if (lastQueued) return false;
    entries.push_back(Entry{frame, taken, last});
    queuedBytes += frame.size();
    lastQueued = last;
    return true;
}

SharedBuffer WebSocketFrameQueue::pop()
{
    Entry entry{SharedBuffer(), TakenCallback(), false};
    TakenCallback writtenNow;
    {
        std::lock_guard<std::mutex> guard(mutex);
        // The first pop after a finished pass is the sign that the earlier batch was written;
        // being taken is not enough for the final frame.
        if (pumpEnded) {
            pumpEnded = false;
            pumpBytes = 0;
            if (lastTaken && !written) {
                written = true;
                writtenNow = onLastWritten;
            }
        }
        if (entries.empty()) {
            pumpEnded = true;
        } else {
            entry = entries.front();
            entries.pop_front();
            queuedBytes -= entry.frame.size();
            if (entry.last) lastTaken = true;
            pumpBytes += entry.frame.size();
            // A pass ends at this size or at an empty pop.
            if (pumpBytes >= Communication::MaxGatheredBytes) pumpEnded = true;
        }
    }
    if (writtenNow || entry.taken) {
        {
            std::lock_guard<std::mutex> guard(taken->mutex);
            if (writtenNow) taken->due.push_back(writtenNow);
            if (entry.taken) taken->due.push_back(entry.taken);
        }
        std::shared_ptr<Taken> calls = taken;
        AfterSendLock::run(AfterSendLock::Call([calls] { calls->runInOrder(); }));
    }
    return entry.frame;
}

void WebSocketFrameQueue::Taken::runInOrder()
{
    std::unique_lock<std::mutex> lock(mutex);
    // The loop already running picks up the new entries, which keeps the calls in order and
    // unnested.
    if (running) return;
    running = true;
    while (!due.empty()) {
        TakenCallback call = due.front();
        due.pop_front();
        lock.unlock();
        call();
        lock.lock();
    }
    running = false;
}

uint32_t WebSocketFrameQueue::count() const
{
    std::lock_guard<std::mutex> guard(mutex);
    return (uint32_t)entries.size();
}

uint32_t WebSocketFrameQueue::bytes() const
{
    std::lock_guard<std::mutex> guard(mutex);
    // Capped, because a plain cast would turn 4294967296 into 0.
    return queuedBytes > UINT32_MAX ? UINT32_MAX : (uint32_t)queuedBytes;
}

bool WebSocketFrameQueue::lastWritten() const
{
    std::lock_guard<std::mutex> guard(mutex);
    return written;
}

void WebSocketFrameQueue::setLastWrittenCallback(const TakenCallback& callback)
{
    std::lock_guard<std::mutex> guard(mutex);
    onLastWritten = callback;
}

}  // namespace Network
}  // namespace Public
