#ifndef __QKBASE_SOCKET_CLOSINGKEEPER_H__
#define __QKBASE_SOCKET_CLOSINGKEEPER_H__

// Private: ends connections closed in order while the peer still has bytes
// (or the FIN) to take, so that a slow reader gets them all whatever its
// window, and one that takes nothing is let go.
//
// The kernel alone cannot do both: an orphaned socket facing a small or
// shut window is dropped after its probe limits however steadily the window
// reopens, and TCP_USER_TIMEOUT counts the probing time alike. The keeper
// instead watches the bytes the peer acknowledges: a connection ends once
// everything, the FIN included, is acknowledged or the peer is gone, and is
// aborted (a reset) once the peer has taken nothing for the stall limit, on
// the socket layer's clock, counted from the last progress seen before the
// hand-over too. One thread serves the process while it holds anything: it
// wakes on the descriptors' events and looks at each connection's progress
// once a second, so its cost follows events, not connections held.

#include "Base/SharedBuffer.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

class _Socket_Tcp;

namespace Public {
namespace Network {

class ClosingKeeper {
public:
    // The time a closing peer may take no byte: what the HTTP engine allows
    // a reader in the middle of an answer.
    static constexpr uint32_t kStallLimitMs = 180000;
    // Tests shorten it.
    static std::atomic<uint32_t>& stallLimitMs();

    // The peer's progress as last seen before a hand-over: the bytes it had
    // acknowledged, and when (socket layer's clock) that count was first
    // seen. The stall limit counts from then while the count stays.
    struct Progress {
        bool seen = false;
        uint64_t acknowledged = 0;
        uint64_t at = 0;
    };

    // Ends fd's connection in order: last first, then the FIN. The keeper
    // owns fd from the call: it is closed here when nothing was queued for
    // the peer, else once everything is acknowledged or the peer is gone.
    // fd must be out of any event loop, with no linger of its own.
    static void closeInOrder(int fd, const Public::Base::SharedBuffer& last, const Progress& since);

    // The socket writes its last bytes before a close in order: it is
    // aborted (abortClosing) once the peer takes nothing for the stall
    // limit; the watch ends when the socket closes.
    static void watchLastWrite(const std::weak_ptr<_Socket_Tcp>& socket, const Progress& since);

    // Connections held or watched now, and the passes made so far over them:
    // between one pass and the next every connection was looked at (tests
    // wait for a pass to have seen what they did).
    static size_t held();
    static uint64_t passes();

private:
    struct ClosingKeeperInternal;
    static ClosingKeeperInternal& internal();
};

}  // namespace Network
}  // namespace Public

#endif
