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
struct HTTPSessionInfo : public HTTPCommunicationHandler, public std::enable_shared_from_this<HTTPSessionInfo> {
    explicit HTTPSessionInfo(const std::shared_ptr<HTTPServer::ServerInternal>& state) : internal(state) {}

    // Set before the record is listed, then fixed; the fields below it are
    // read and written under mutex (the record's own: the requests of one
    // connection do not wait for those of another). The record is what
    // keeps the engine alive.
    std::shared_ptr<Communication> communication;
    mutable std::mutex mutex;
    std::weak_ptr<WebSocketSession> websocketSession;
    std::weak_ptr<HTTPServerSession> sessionRef;
    // A request routed to a listener: its session, held from the head until
    // the body is complete and then handed over, and the listener. Only the
    // engine's calls for the exchange use them, and those follow one
    // another (a refused request leaves them empty), so without the mutex.
    std::shared_ptr<HTTPServerSession> session;
    std::shared_ptr<const ListenRegistration> listenInfo;
    // The request's head lets the connection serve another (noted when
    // the head arrives; read once the exchange is over).
    std::atomic<bool> requestKeepsAlive{false};
    // Milliseconds of the server's clock: when an exchange ended without
    // keep-alive, and when the sweep first found nothing under way (no
    // session, no answer being written; 0: not yet).
    uint64_t finishTime = 0;
    uint64_t idleTime = 0;
    // Exchanges finished on the connection: a response made for an earlier
    // one reaches nothing.
    std::atomic<uint64_t> exchangesDone{0};
    // Whether the answer of the exchange under way lets the connection
    // serve another, noted by whoever posted it (the server's response or
    // a refusal); unknown when the engine answered on its own. Taken as
    // the exchange finishes.
    enum Answer : uint8_t { AnswerUnknown, AnswerKeeps, AnswerCloses };
    std::atomic<uint8_t> answer{AnswerUnknown};
    // The first answer posted in an exchange is the one sent.
    void noteAnswer(bool closes)
    {
        uint8_t unknown = AnswerUnknown;
        answer.compare_exchange_strong(unknown, closes ? AnswerCloses : AnswerKeeps, std::memory_order_acq_rel);
    }
    // Listed among the server's connections; once dropped from the list
    // the record serves nothing more. Changed under the server's mutex
    // too; read alone where no other field is.
    std::atomic<bool> listed{false};

    // Listener calls for the connection under way, and whether the last of
    // them closes the connection as it returns: the server closes no
    // connection from another thread while its listener runs, since the
    // close waits for the socket's callbacks and so for that call.
    std::atomic<uint32_t> listenerCalls{0};
    std::atomic<bool> closeAfterListener{false};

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
