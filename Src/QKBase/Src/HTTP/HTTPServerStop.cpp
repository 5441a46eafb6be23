#include "HTTP/HTTPServerInternal.h"

#include "Base/PrintLog.h"

#include <chrono>

namespace Public {
namespace Network {

namespace {

// The innermost listener call running on this thread, of any server.
thread_local HTTPServer::ServerInternal::ListenerCall* innermostCall = nullptr;

}  // namespace

HTTPServer::ServerInternal::ListenerCall::ListenerCall(ServerInternal& owner) : server(owner)
{
    server.listenerCalls.fetch_add(1);
    if (server.stopped.load()) {
        end();
        return;
    }
    counted = true;
    outer = innermostCall;
    innermostCall = this;
}

HTTPServer::ServerInternal::ListenerCall::~ListenerCall()
{
    if (!counted) return;
    innermostCall = outer;
    end();
}

void HTTPServer::ServerInternal::ListenerCall::end()
{
    server.listenerCalls.fetch_sub(1);
    // Read after the count fell: a stop() that set it waits, or will see
    // the count.
    if (!server.stopped.load()) return;
    std::lock_guard<std::mutex> guard(server.mutex);
    server.listenerCallsEnded.notify_all();
}

uint32_t HTTPServer::ServerInternal::ListenerCall::onThisThread(const ServerInternal& server)
{
    uint32_t count = 0;
    for (const ListenerCall* call = innermostCall; call != nullptr; call = call->outer) {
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
                                             [&] { return listenerCalls.load() <= own; });
    if (!ended) {
        logwarn("HTTPServer: stopped with %u listener calls still running after %llu ms",
                listenerCalls.load() - own, (unsigned long long)StopWaitMs);
    }
}

}  // namespace Network
}  // namespace Public
