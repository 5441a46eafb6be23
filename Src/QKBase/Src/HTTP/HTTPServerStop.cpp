#include "HTTP/HTTPServerInternal.h"

#include "Base/PrintLog.h"

#include <chrono>

namespace Public {
namespace Network {

namespace {

// The thread's listener calls: the innermost one running, of any server,
// and the thread's count slot.
struct ThreadCalls {
    HTTPServer::ServerInternal::ListenerCall* innermost;
    unsigned slot;
    bool slotTaken;
};
thread_local ThreadCalls threadCalls = {nullptr, 0, false};

std::atomic<unsigned> nextSlot{0};

}  // namespace

HTTPServer::ServerInternal::ListenerCall::ListenerCall(ServerInternal& owner) : server(owner)
{
    ThreadCalls& calls = threadCalls;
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
    outer = calls.innermost;
    calls.innermost = this;
}

HTTPServer::ServerInternal::ListenerCall::~ListenerCall()
{
    if (!counted) return;
    threadCalls.innermost = outer;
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
