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
// the socket layer's clock. One thread serves the process while it holds
// anything.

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

    // Ends fd's connection in order: last first, then the FIN. The keeper
    // owns fd from the call: it is closed here when nothing was queued for
    // the peer, else once everything is acknowledged or the peer is gone.
    // fd must be out of any event loop, with no linger of its own.
    static void closeInOrder(int fd, const Public::Base::SharedBuffer& last);

    // The socket writes its last bytes before a close in order: it is
    // aborted (abortClosing) once the peer takes nothing for the stall
    // limit; the watch ends when the socket closes.
    static void watchLastWrite(const std::weak_ptr<_Socket_Tcp>& socket);

    // Connections held or watched now, and the passes made so far over them
    // (tests wait for a pass to have seen what they did).
    static size_t held();
    static uint64_t passes();

private:
    struct ClosingKeeperInternal;
    static ClosingKeeperInternal& internal();
};

}  // namespace Network
}  // namespace Public

#endif
