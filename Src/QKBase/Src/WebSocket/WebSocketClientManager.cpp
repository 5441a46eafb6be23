/*
 * Keeps a registry of WebSocket clients and runs the periodic check of each from one shared timer.
 * Clients hold the manager strongly while the registry holds them weakly, so the timer ends when
 * its last user lets go. The registry has its own mutex, which is released before a client is
 * called.
 */
#include "Socket/WebSocketClientManager.h"

#include "Base/Timer.h"
#include "Socket/WebSocketClient.h"

#include <map>
#include <mutex>
#include <vector>

namespace Public {
namespace Network {

using Public::Base::Timer;

namespace {

std::mutex gMutex;
std::weak_ptr<WebSocketClientManager> gClientManager;

}  // namespace

struct WebSocketClientManager::WebSocketClientManagerInternal {
    mutable std::mutex mutex;
    std::shared_ptr<Timer> timer;
    // Keyed by address, so a client can still remove itself in its destructor, when no shared
    // pointer to it can be made.
    std::map<const WebSocketClient*, std::weak_ptr<WebSocketClient>> clients;
};

WebSocketClientManager::WebSocketClientManager() : internal(new WebSocketClientManagerInternal) {}

WebSocketClientManager::~WebSocketClientManager()
{
    // From inside the timer's own run this returns at once.
    if (internal->timer) internal->timer->stopAndWait();
    internal->timer.reset();
    delete internal;
}

std::shared_ptr<WebSocketClientManager> WebSocketClientManager::clientManager()
{
    // Covers both lookup and creation, so two threads cannot each create a manager.
    std::lock_guard<std::mutex> guard(gMutex);
    std::shared_ptr<WebSocketClientManager> manager = gClientManager.lock();
    if (manager) return manager;
    manager.reset(new WebSocketClientManager);
    manager->internal->timer = std::make_shared<Timer>("WebSocketClientManager");
    // The manager owns the timer; a strong reference here would keep both alive forever.
    std::weak_ptr<WebSocketClientManager> weak = manager;
    manager->internal->timer->start(Timer::Proc(&WebSocketClientManager::onPoolTimerProc, weak), 0, 1000, 0);
    gClientManager = manager;
    return manager;
}

void WebSocketClientManager::add(const std::shared_ptr<WebSocketClient>& client)
{
    std::lock_guard<std::mutex> guard(internal->mutex);
    internal->clients[client.get()] = client;
}

void WebSocketClientManager::remove(const WebSocketClient* client)
{
    std::lock_guard<std::mutex> guard(internal->mutex);
    internal->clients.erase(client);
}

size_t WebSocketClientManager::size() const
{
    std::lock_guard<std::mutex> guard(internal->mutex);
    return internal->clients.size();
}

void WebSocketClientManager::onPoolTimerProc(unsigned long)
{
    std::map<const WebSocketClient*, std::weak_ptr<WebSocketClient>> snapshot;
    {
        std::lock_guard<std::mutex> guard(internal->mutex);
        // Copied because a client's check can lead to remove(), which would deadlock on this
        // mutex.
        snapshot = internal->clients;
    }
    // Clients whose last owner lets go meanwhile die when this list goes,
    // after the walk and outside every lock.
    std::vector<std::shared_ptr<WebSocketClient>> alive;
    alive.reserve(snapshot.size());
    for (const auto& entry : snapshot) {
        std::shared_ptr<WebSocketClient> client = entry.second.lock();
        if (!client) {
            std::lock_guard<std::mutex> guard(internal->mutex);
            auto found = internal->clients.find(entry.first);
            // A new client may have been registered at the same address since the snapshot, so
            // only an expired entry is erased.
            if (found != internal->clients.end() && found->second.expired()) internal->clients.erase(found);
            continue;
        }
        alive.push_back(client);
        client->onPoolTimerProc();
    }
}

}  // namespace Network
}  // namespace Public
