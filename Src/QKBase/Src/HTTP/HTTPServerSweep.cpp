#include "HTTP/HTTPServerInternal.h"

#include "HTTP/HTTPClock.h"
#include "Socket/WebSocketSession.h"

namespace Public {
namespace Network {

void HTTPServer::ServerInternal::onPoolTimerProc(unsigned long)
{
    sweepPassesBegun.fetch_add(1, std::memory_order_acq_rel);
    // The records in one block: the lock is held for the copying alone,
    // not for a node per connection.
    std::vector<std::shared_ptr<HTTPSessionInfo>> copy;
    {
        std::lock_guard<std::mutex> guard(mutex);
        copy.reserve(sessions.size());
        for (const auto& entry : sessions) copy.push_back(entry.second);
    }
    const uint64_t now = httpClock().now();
    const bool onlyHttps = acceptOnlyHttps;
    std::vector<std::shared_ptr<HTTPSessionInfo>> removed;
    std::vector<std::shared_ptr<HTTPSessionInfo>> ended;
    for (const std::shared_ptr<HTTPSessionInfo>& info : copy) {
        std::shared_ptr<Communication> communication = info->communication;
        communication->onPoolTimerProc();
        std::shared_ptr<Socket> socket = communication->socket();
        // Closed already, by an exchange that ended or by the application.
        if (!socket) {
            ended.push_back(info);
            continue;
        }
        bool remove = communication->isTimeout() || socket->getStatus() != NetStatus_connected;
        // An answer still being written, its listener long returned (a
        // large file to a slow reader): the peer taking its bytes keeps the
        // engine's time-out off, and one that stops is dropped by it.
        const bool answering = !remove && communication->isSending();
        // Released after the lock: a session's last reference sends its
        // response, which may call back into the server.
        HTTPSessionInfo::Live live;
        {
            std::lock_guard<std::mutex> guard(info->mutex);
            live = info->live();
        }
        if (!remove && onlyHttps && ((live.websocket && !live.websocket->isWss()) || (live.session && !live.session->isHttps())))
            remove = true;
        {
            std::lock_guard<std::mutex> guard(info->mutex);
            if (!remove && info->finishTime != 0 && now >= info->finishTime && now - info->finishTime > FinishedLingerMs)
                remove = true;
            // The idle rule counts only time with nothing under way: a
            // request, a WebSocket or an answer in progress keeps its
            // connection.
            if (!remove) {
                if (live.websocket || live.session || answering) {
                    info->idleTime = 0;
                } else if (info->idleTime == 0) {
                    info->idleTime = now;
                } else if (now >= info->idleTime && now - info->idleTime > IdleLimitMs) {
                    remove = true;
                }
            }
        }
        if (remove) removed.push_back(info);
    }
    removeSessions(ended, false);
    removeSessions(removed, true);
    sweepPasses.fetch_add(1, std::memory_order_release);
}

void HTTPServer::ServerInternal::removeSessions(const std::vector<std::shared_ptr<HTTPSessionInfo>>& removed,
                                                bool tellSessions)
{
    for (const std::shared_ptr<HTTPSessionInfo>& info : removed) {
        HTTPSessionInfo::Live live;
        {
            std::lock_guard<std::mutex> guard(mutex);
            auto found = sessions.find(info->communication.get());
            // onDisconnect may have taken it meanwhile, and told the sessions.
            if (found == sessions.end() || found->second != info) continue;
            sessions.erase(found);
            std::lock_guard<std::mutex> own(info->mutex);
            info->listed = false;
            live = info->live();
            // A connection found closed before its exchange finished was
            // dropped, and onDisconnect, on its way, will find no record:
            // its request hears of it here.
            if (!tellSessions) {
                live.websocket.reset();
                if (info->finishTime != 0) live.session.reset();
            }
        }
        closeConnection(*info);
        // The application hears of the end as it would of a dropped one.
        tellDisconnected(live);
    }
}

void HTTPServer::ServerInternal::tellDisconnected(const HTTPSessionInfo::Live& live)
{
    if (live.websocket) live.websocket->disconnected();
    if (live.session) live.session->disconnected();
}

}  // namespace Network
}  // namespace Public
