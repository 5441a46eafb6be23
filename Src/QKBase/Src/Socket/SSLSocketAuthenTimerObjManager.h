#ifndef __QKBASE_SOCKET_SSLSOCKETAUTHENTIMEROBJMANAGER_H__
#define __QKBASE_SOCKET_SSLSOCKETAUTHENTIMEROBJMANAGER_H__

// Private: the process-wide poller of pending asynchronous handshakes. It
// exists only while some socket holds it, and holds its sockets weakly.

#include "Base/Defs.h"
#include "Base/Timer.h"
#include "SSLSocketAuthenTimerObj.h"

#include <map>
#include <memory>
#include <mutex>

namespace Public {
namespace Network {

class BASE_API SSLSocketAuthenTimerObjManager {
public:
    SSLSocketAuthenTimerObjManager();
    ~SSLSocketAuthenTimerObjManager();
    SSLSocketAuthenTimerObjManager(const SSLSocketAuthenTimerObjManager&) = delete;
    SSLSocketAuthenTimerObjManager& operator=(const SSLSocketAuthenTimerObjManager&) = delete;

    // The manager of the moment, made when there is none.
    static std::shared_ptr<SSLSocketAuthenTimerObjManager> instance();
    // The manager of the moment, or null (never makes one).
    static std::shared_ptr<SSLSocketAuthenTimerObjManager> current();

    void add(const std::shared_ptr<SSLSocketAuthenTimerObj>& obj);
    void remove(SSLSocketAuthenTimerObj* obj);
    size_t pendingCount();
    void poolTimerProc(unsigned long param);

private:
    std::mutex mutex;
    std::map<void*, std::weak_ptr<SSLSocketAuthenTimerObj>> registered;
    std::shared_ptr<Public::Base::Timer> timer;
};

}  // namespace Network
}  // namespace Public

#endif
