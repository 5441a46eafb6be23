#include "HTTP/HTTPServerInternal.h"

#include "Base/PrintLog.h"
#include "Socket/CallbackScopes.h"

#include <chrono>

namespace Public {
namespace Network {

namespace {

// The thread's count slot, taken in turn.
thread_local unsigned threadSlot = 0;
thread_local bool threadSlotTaken = false;
std::atomic<unsigned> nextSlot{0};

// How often a stop() waiting for listener calls looks again at the other
// waits: one listener stopping the server from inside its call is known
// only by its wait.
const uint64_t StopLookMs = 10;

}  // namespace

HTTPServer::ServerInternal::ListenerCall::ListenerCall(ServerInternal& owner, HTTPSessionInfo& record)
    : server(owner), info(record)
{
    if (!threadSlotTaken) {
        threadSlot = nextSlot.fetch_add(1, std::memory_order_relaxed) % ListenerCallSlots;
        threadSlotTaken = true;
    }
    slot = &server.listenerCalls[threadSlot].running;
    info.listenerCalls.fetch_add(1);
    slot->fetch_add(1);
    if (server.stopped.load()) {
        end();
        return;
    }
    counted = true;
    CallbackScopes::enter(&server);
    CallbackScopes::enter(&info);
}

HTTPServer::ServerInternal::ListenerCall::~ListenerCall()
{
    if (!counted) return;
    // The call ends on the thread it began on.
    CallbackScopes::leave(&info);
    CallbackScopes::leave(&server);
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
    // Read after the count fell: a closeConnection() that set it closes,
    // or will see the count. Closed while still counted: a stop() waiting
    // for this call returns with the connection closed.
    info.listenerCalls.fetch_sub(1);
    if (info.closeAfterListener.load()) info.communication->close();
    slot->fetch_sub(1);
    // Read after the count fell: a stop() that set it waits, or will see
    // the count.
    if (!server.stopped.load()) return;
    std::lock_guard<std::mutex> guard(server.mutex);
    server.listenerCallsEnded.notify_all();
}

void HTTPServer::ServerInternal::closeConnection(HTTPSessionInfo& info)
{
    // The caller's own listener call for it is never waited for.
    if (!CallbackScopes::inside(&info)) {
        info.closeAfterListener.store(true);
        if (info.listenerCalls.load() != 0) return;
    }
    info.communication->close();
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

    CallbackScopes::Wait wait(this);
    const std::function<uint64_t()> running = [this]() { return listenerCallsRunning(); };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(StopWaitMs);
    uint64_t left = 0;
    {
        std::unique_lock<std::mutex> lock(mutex);
        while ((left = wait.othersInside(running)) != 0 && std::chrono::steady_clock::now() < deadline)
            listenerCallsEnded.wait_for(lock, std::chrono::milliseconds(StopLookMs));
    }
    if (left != 0) {
        logwarn("HTTPServer: stopped with %u listener calls still running after %llu ms", (unsigned)left,
                (unsigned long long)StopWaitMs);
    }
}

}  // namespace Network
}  // namespace Public
