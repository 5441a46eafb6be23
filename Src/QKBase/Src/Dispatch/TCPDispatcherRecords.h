#ifndef __QKBASE_DISPATCH_TCPDISPATCHERRECORDS_H__
#define __QKBASE_DISPATCH_TCPDISPATCHERRECORDS_H__

// Private: the dispatcher's registrations and the connections it sniffs.

#include "Base/SafeSharedPtr.h"
#include "Base/SharedBuffer.h"
#include "Base/Timer.h"
#include "Socket/TCPDispatcher.h"
#include "Socket/ThreadUsed.h"

#include <atomic>
#include <list>
#include <map>
#include <mutex>

namespace Public {
namespace Network {

// One protocol registration.
struct ExtenPraseInfo {
    void* key = nullptr;
    TCPDispatcher::CheckCallback check;
    TCPDispatcher::HandlerCallback handler;
    // The TLS registration start() adds: never matched on a TLS socket.
    bool wrapsTls = false;
};

// One connection still being sniffed.
struct TCPWaitCheckInfo {
    // Every byte received so far; its block never moves while receives
    // write straight into it.
    Public::Base::SharedBuffer buffer;
    SafeSharedPtr<Socket> socket;
    // When the entry was made or last brought bytes.
    std::atomic<uint64_t> time{0};
};

struct TCPDispatcher::TCPDispatcherInternal {
    SafeSharedPtr<IOWorker> worker;
    SafeSharedPtr<Public::Base::Timer> sweepTimer;
    // Re-arms the accept a while after a failed one (descriptors exhausted).
    SafeSharedPtr<Public::Base::Timer> acceptRetryTimer;
    std::atomic<uint64_t> acceptFailedAt{0};
    // Guards the registrations and the waiting table; not re-entrant.
    std::mutex mutex;
    SafeSharedPtr<Socket> listener;
    // Between a successful start() and stop(): connections accepted or
    // wrapped while stopping are not entered, so none outlives stop(), and
    // a pass runs its checks only while it is set.
    bool running = false;
    // Every receive pass (and with it every check and handler) runs inside
    // this guard (CallbackScope). stop() quits it and waits for the passes
    // on other threads; a guard once quit stays so, and the next start()
    // puts a new one in its place. Replaced under the lock above, together
    // with running.
    SafeSharedPtr<ThreadUsed> callbacks;
    std::map<const Socket*, std::shared_ptr<TCPWaitCheckInfo>> waiting;
    std::list<ExtenPraseInfo> registrations;

    // Takes entry, held under key, out of the waiting table; false when it
    // is no longer there (handed over, closed, swept or stopped), so only
    // one of those ever acts on a connection.
    bool forget(const Socket* key, const std::shared_ptr<TCPWaitCheckInfo>& entry);
};

}  // namespace Network
}  // namespace Public

#endif
