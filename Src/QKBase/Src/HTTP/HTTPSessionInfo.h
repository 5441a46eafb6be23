#ifndef __QKBASE_HTTP_HTTPSESSIONINFO_H__
#define __QKBASE_HTTP_HTTPSESSIONINFO_H__

// Private: the embedded server's record of one connection.

#include "Socket/Communication.h"
#include "Socket/HTTPCommunicationHandler.h"
#include "Socket/HTTPServer.h"
#include "Socket/HTTPServerSession.h"
#include "Socket/ListenInfo.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace Public {
namespace Network {

class WebSocketSession;

// A listener as registered; whether its callback is set is noted once
// (each test of a callback takes its lock).
struct ListenRegistration : ListenInfo {
    bool callable = false;
    // The callback's callable, taken once: every connection's thread calls
    // it without going through the callback's shared holder.
    std::shared_ptr<HTTPListenCallback::FUNCTION_OBJECT> target;
};

// The record is the engine's handler: the engine's calls reach the
// connection's record without a look-up, and the server's state. The record
// shares the state (no count shared by every connection is touched by a
// call); once the server stops or goes, the record is no longer listed and
// its calls do nothing.
struct HTTPSessionInfo : public HTTPCommunicationHandler {
    explicit HTTPSessionInfo(const std::shared_ptr<HTTPServer::ServerInternal>& state) : internal(state) {}

    // Set before the record is listed, then fixed; the fields below it are
    // read and written under mutex (the record's own: the requests of one
    // connection do not wait for those of another). The record is what
    // keeps the engine alive.
    std::shared_ptr<Communication> communication;
    mutable std::mutex mutex;
    std::weak_ptr<WebSocketSession> websocketSession;
    // Held from the head until the body is complete, then handed over.
    std::shared_ptr<HTTPServerSession> session;
    std::weak_ptr<HTTPServerSession> sessionRef;
    // The listener the request was routed to, until its body is complete.
    std::shared_ptr<const ListenRegistration> listenInfo;
    // The request's head lets the connection serve another (noted when
    // the head arrives; read once the exchange is over).
    std::atomic<bool> requestKeepsAlive{false};
    // Milliseconds of the server's clock: when an exchange ended without
    // keep-alive, and when the sweep first found no session (0: not yet).
    uint64_t finishTime = 0;
    uint64_t idleTime = 0;
    // Listed among the server's connections; once dropped from the list
    // the record serves nothing more. Changed under the server's mutex
    // too; read alone where no other field is.
    std::atomic<bool> listed{false};

    // The sessions still alive. Read under mutex: the engine's callbacks
    // change the references under it.
    struct Live {
        std::shared_ptr<WebSocketSession> websocket;
        std::shared_ptr<HTTPServerSession> session;
    };
    Live live() const { return Live{websocketSession.lock(), sessionRef.lock()}; }

    bool onRecvHeaderOk(Communication* engine) override;
    void onRecvContentOk(Communication* engine) override;
    void onDisconnect(Communication* engine) override;
    void onSessionFinish(Communication* engine) override;

private:
    const std::shared_ptr<HTTPServer::ServerInternal> internal;
};

}  // namespace Network
}  // namespace Public

#endif
