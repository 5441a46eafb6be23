#ifndef __QKBASE_WEBSOCKET_WEBSOCKETFRAMEQUEUE_H__
#define __QKBASE_WEBSOCKET_WEBSOCKETFRAMEQUEUE_H__

#include "Base/Defs.h"
#include "Base/Function.h"
#include "Base/SharedBuffer.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

namespace Public {
namespace Network {

// Encoded frames waiting for a connection engine's send pump, oldest first,
// for either WebSocket end. Each frame may carry a callback run once when
// the pump takes the frame: on the pump's thread once it has let go of the
// engine's send lock (AfterSendLock), with no lock held, one at a time and
// in the order the frames were taken. A frame queued as the last
// one lets the queue tell when it has been written: the engine pumps only
// with no write in flight and a pump ends at an empty take or once
// Communication::MaxGatheredBytes are gathered, so the first take of a
// later pump than the one that took the last frame means it is on the wire.
class BASE_API WebSocketFrameQueue {
public:
    typedef Public::Base::Function<void()> TakenCallback;

    // False once a last frame has been queued: nothing may follow it.
    bool push(const Public::Base::SharedBuffer& frame, const TakenCallback& taken, bool last = false);
    // The next frame, or an empty buffer.
    Public::Base::SharedBuffer pop();

    uint32_t count() const;
    // Bytes of the queued frames, headers included.
    uint32_t bytes() const;
    // True once the last frame has been written.
    bool lastWritten() const;
    // Called once, as the frames' callbacks are, when the last frame has
    // been written.
    void setLastWrittenCallback(const TakenCallback& callback);

private:
    struct Entry {
        Public::Base::SharedBuffer frame;
        TakenCallback taken;
        bool last;
    };
    // The callbacks of frames taken, waiting for the pump to let go of its
    // lock; shared with the calls it runs then.
    struct Taken {
        std::mutex mutex;
        std::deque<TakenCallback> due;
        bool running = false;
        // Runs the due callbacks unless another thread is at it already.
        void runInOrder();
    };

    mutable std::mutex mutex;
    std::shared_ptr<Taken> taken = std::make_shared<Taken>();
    std::deque<Entry> entries;
    uint64_t queuedBytes = 0;
    bool lastQueued = false;
    bool lastTaken = false;
    bool pumpEnded = false;
    uint64_t pumpBytes = 0;
    bool written = false;
    TakenCallback onLastWritten;
};

}  // namespace Network
}  // namespace Public

#endif
