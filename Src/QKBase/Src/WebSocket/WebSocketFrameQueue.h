#ifndef __QKBASE_WEBSOCKET_WEBSOCKETFRAMEQUEUE_H__
#define __QKBASE_WEBSOCKET_WEBSOCKETFRAMEQUEUE_H__

#include "Base/Defs.h"
#include "Base/Function.h"
#include "Base/SharedBuffer.h"

#include <cstdint>
#include <deque>
#include <mutex>

namespace Public {
namespace Network {

// Encoded frames waiting for a connection engine's send pump, oldest first,
// for either WebSocket end. Each frame may carry a callback run once, with
// no lock held, when the pump takes the frame. A frame queued as the last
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
    // Called once, on the pump's thread with the engine's send lock held,
    // when the last frame has been written; post real work elsewhere.
    void setLastWrittenCallback(const TakenCallback& callback);

private:
    struct Entry {
        Public::Base::SharedBuffer frame;
        TakenCallback taken;
        bool last;
    };
    mutable std::mutex mutex;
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
