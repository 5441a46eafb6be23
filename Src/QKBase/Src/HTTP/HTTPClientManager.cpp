#include "Socket/HTTPClientManager.h"

#include "Socket/HTTPClient.h"

#include <list>

namespace Public {
namespace Network {

namespace {

const uint32_t TickMs = 1000;

std::mutex sMutex;
// Never keeps the registry alive: the clients do.
std::weak_ptr<HTTPClientManager> sManager;

bool sameClient(const std::weak_ptr<HTTPClient>& a, const std::weak_ptr<HTTPClient>& b)
{
    return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

std::shared_ptr<HTTPClientManager> HTTPClientManager::clientManager()
{
    std::lock_guard<std::mutex> guard(sMutex);
    std::shared_ptr<HTTPClientManager> registry = sManager.lock();
    if (registry) return registry;
    registry = std::make_shared<HTTPClientManager>();
    sManager = registry;
    return registry;
}

HTTPClientManager::HTTPClientManager()
{
    managerTimer = std::make_shared<Public::Base::Timer>("HTTPClientManager");
    managerTimer->start(Public::Base::Timer::Proc(&HTTPClientManager::onPoolTimerProc, this), 0, TickMs, 0);
}

HTTPClientManager::~HTTPClientManager()
{
    // Returns at once inside the timer's own call, where the last client
    // usually lets go.
    managerTimer->stopAndWait();
    managerTimer.reset();
    std::lock_guard<std::mutex> guard(managerMutex);
    clients.clear();
}

void HTTPClientManager::add(HTTPClient* key, const std::weak_ptr<HTTPClient>& client)
{
    std::lock_guard<std::mutex> guard(managerMutex);
    clients[key] = client;
}

void HTTPClientManager::remove(HTTPClient* key)
{
    std::lock_guard<std::mutex> guard(managerMutex);
    clients.erase(key);
}

size_t HTTPClientManager::size()
{
    std::lock_guard<std::mutex> guard(managerMutex);
    return clients.size();
}

void HTTPClientManager::onPoolTimerProc(unsigned long)
{
    // Held through the tick, and released last: a client that ends here
    // waits for its callbacks running on other threads, and none of them
    // may end this registry meanwhile (its timer would wait for this tick).
    std::shared_ptr<HTTPClientManager> self;
    {
        std::lock_guard<std::mutex> guard(sMutex);
        self = sManager.lock();
    }
    if (self.get() != this) self.reset();
    std::map<HTTPClient*, std::weak_ptr<HTTPClient>> walk;
    {
        std::lock_guard<std::mutex> guard(managerMutex);
        walk = clients;
    }
    // Held to the end of the tick: a client whose owner let go meanwhile
    // goes here, and with the last one this registry (with self). Nothing
    // of it is touched after kept is released.
    std::list<std::shared_ptr<HTTPClient>> kept;
    for (const auto& entry : walk) {
        std::shared_ptr<HTTPClient> client = entry.second.lock();
        if (client) kept.push_back(client);
        if (client && !client->onPoolTimerProc()) continue;
        std::lock_guard<std::mutex> guard(managerMutex);
        auto found = clients.find(entry.first);
        if (found != clients.end() && sameClient(found->second, entry.second)) clients.erase(found);
    }
}

}  // namespace Network
}  // namespace Public
