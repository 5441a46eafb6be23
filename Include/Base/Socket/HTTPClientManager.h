#ifndef __QKBASE_SOCKET_HTTPCLIENTMANAGER_H__
#define __QKBASE_SOCKET_HTTPCLIENTMANAGER_H__

#include "Base/Defs.h"
#include "Base/Timer.h"

#include <map>
#include <memory>
#include <mutex>

namespace Public {
namespace Network {

class HTTPClient;

// The process-wide registry of pending callback requests. Every 1000 ms
// its timer "HTTPClientManager" runs each client's finish check and drops
// the clients that are done or gone. Clients with a pending request hold
// it; it lives only while one does.
class BASE_API HTTPClientManager {
public:
    // The registry, made when there is none.
    static std::shared_ptr<HTTPClientManager> clientManager();

    HTTPClientManager();
    ~HTTPClientManager();

    HTTPClientManager(const HTTPClientManager&) = delete;
    HTTPClientManager& operator=(const HTTPClientManager&) = delete;

    void add(HTTPClient* key, const std::weak_ptr<HTTPClient>& client);
    void remove(HTTPClient* key);
    // Clients registered now.
    size_t size();

    void onPoolTimerProc(unsigned long param);

private:
    std::mutex managerMutex;
    std::map<HTTPClient*, std::weak_ptr<HTTPClient>> clients;
    std::shared_ptr<Public::Base::Timer> managerTimer;
};

}  // namespace Network
}  // namespace Public

#endif
