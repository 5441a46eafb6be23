#include "HTTP/HTTPServerInternal.h"

#include "Base/PrintLog.h"

#include <chrono>

namespace Public {
namespace Network {

// The thread's listener calls: the innermost one running, of any server,
// and the thread's count slot.
struct HTTPServer::ServerInternal::ListenerCall::Thread {
    ListenerCall* innermost;
    unsigned slot;
    bool slotTaken;
};

namespace {

thread_local HTTPServer::ServerInternal::ListenerCall::Thread threadCalls = {nullptr, 0, false};

// Slots go to threads in turn.
std::atomic<unsigned> nextSlot{0};

}  // namespace

HTTPServer::ServerInternal::ListenerCall::ListenerCall(ServerInternal& owner) : server(owner)
{
    Thread& calls = threadCalls;
    if (!calls.slotTaken) {
        calls.slot = nextSlot.fetch_add(1, std::memory_order_relaxed) % ListenerCallSlots;
        calls.slotTaken = true;
    }
    slot = &server.listenerCalls[calls.slot].running;
    slot->fetch_add(1);
    if (server.stopped.load()) {
        end();
        return;
    }
    counted = true;
    thread = &calls;
    outer = calls.innermost;
    calls.innermost = this;
}

HTTPServer::ServerInternal::ListenerCall::~ListenerCall()
{
    if (!counted) return;
    // The call ends on the thread it began on.
    thread->innermost = outer;
    end();
}

uint32_t HTTPServer::ServerInternal::listenerCallsRunning() const
{
    uint32_t running = 0;
    for (const ListenerCallSlot& counted : listenerCalls) running += counted.running.load();
    return running;
}

void HTTPServer::ServerInternal::ListenerCall::end()
{
    slot->fetch_sub(1);
    // Read after the count fell: a stop() that set it waits, or will see
    // the count.
    if (!server.stopped.load()) return;
    std::lock_guard<std::mutex> guard(server.mutex);
    server.listenerCallsEnded.notify_all();
}

uint32_t HTTPServer::ServerInternal::ListenerCall::onThisThread(const ServerInternal& server)
{
    uint32_t count = 0;
    for (const ListenerCall* call = threadCalls.innermost; call != nullptr; call = call->outer) {
        if (&call->server == &server) ++count;
    }
    return count;
}

void HTTPServer::ServerInternal::endConnectionsAndWait()
{
    std::vector<std::shared_ptr<HTTPSessionInfo>> all;
    {
        std::lock_guard<std::mutex> guard(mutex);
        stopped = true;
        for (const auto& entry : sessions) all.push_back(entry.second);
    }
    removeSessions(all, true);

    const uint32_t own = ListenerCall::onThisThread(*this);
    std::unique_lock<std::mutex> lock(mutex);
    bool ended = listenerCallsEnded.wait_for(lock, std::chrono::milliseconds(StopWaitMs),
                                             [&] { return listenerCallsRunning() <= own; });
    if (!ended) {
        logwarn("HTTPServer: stopped with %u listener calls still running after %llu ms",
                listenerCallsRunning() - own, (unsigned long long)StopWaitMs);
    }
}

}  // namespace Network
}  // namespace Public
