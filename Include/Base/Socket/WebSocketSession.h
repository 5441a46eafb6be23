#ifndef __QKBASE_SOCKET_WEBSOCKETSESSION_H__
#define __QKBASE_SOCKET_WEBSOCKETSESSION_H__

#include "Base/Function.h"
#include "Base/SharedBuffer.h"
#include "Socket/Communication.h"
#include "Socket/HTTPHeader.h"
#include "Socket/IOWorker.h"
#include "Socket/NetAddr.h"
#include "Socket/WebSocketDataType.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Public {
namespace Network {

// The server end of one connection a client upgraded to WebSocket. The
// embedded server hands it to a WebSocket listener, which keeps it (a
// session nobody holds ends its connection), answers the handshake with
// start and sends with send. Own it by a shared_ptr.
//
// Every message reaches the receive callback as it is: pings, pongs and
// close frames too; the session answers none of them by itself. A peer
// breaking the framing (reserved bits, a frame of 10 MiB or more, a
// message past 64 MiB) gets a close frame with 1002 or 1009, and the
// connection ends about a second after that frame is written, so that a
// peer still sending reads it instead of a reset.
//
// The 101 answer carries "Access-Control-Allow-Origin: *" and the session
// does not look at "Origin": a listener that serves browsers registers
// with httpListenEx and a filter that refuses foreign origins.
//
// Callbacks run on worker or timer threads with no lock of the session or
// its connection held. stop() and the destructor wait for callbacks running
// on other threads, and none starts after they return: after stop(true) the
// frames queued before it still go out, but their send callbacks and the
// disconnect callback no longer run. Called from inside a callback, of
// this session or of another one stopping this one in turn, they return:
// the callback they run in is not waited for.
class BASE_API WebSocketSession : public std::enable_shared_from_this<WebSocketSession> {
public:
    typedef Public::Base::Function<void(WebSocketSession*, WebSocketDataType, const Public::Base::SharedBuffer&)>
        RecvDataCallback;
    typedef Public::Base::Function<void(WebSocketSession*)> DisconnectCallback;
    typedef Public::Base::Function<void(const std::shared_ptr<WebSocketSession>&)> SendedCallback;

    WebSocketSession(const std::shared_ptr<IOWorker>& worker, const std::shared_ptr<Communication>& communication);
    virtual ~WebSocketSession();

    WebSocketSession(const WebSocketSession&) = delete;
    WebSocketSession& operator=(const WebSocketSession&) = delete;

    // GET (any case), "Connection" listing the option "upgrade" (any case),
    // "Upgrade" websocket (any case) and a "Sec-WebSocket-Key".
    static bool checkWebsocketHeader(const std::shared_ptr<HTTPHeader>& header);

    // Answers 101 and starts receiving. False without a connection or
    // request, and on a second call.
    bool start(const RecvDataCallback& recvCallback, const DisconnectCallback& disconnectCallback);
    // Queues one message as one frame; callback runs when the frame is
    // taken for writing. False before start and once stop(true) queued the
    // close frame.
    bool send(WebSocketDataType type, const Public::Base::SharedBuffer& data,
              const SendedCallback& callback = SendedCallback());
    // true: a close frame (1000) behind the queued frames, and the
    // connection ends once it is written; false: the connection ends now
    // (see above for the callbacks). Always true.
    bool stop(bool sendClose = true);

    // Frames queued and not yet taken, and their bytes (headers included).
    uint32_t sendListNum();
    uint32_t sendCacheSize();

    bool isWss() const;
    NetAddr remoteAddr() const;
    // The upgrade request.
    std::shared_ptr<HTTPHeader> header() const;
    // Refuses the upgrade with code and text instead of 101.
    void buildErrorResponse(uint32_t code, const std::string& text);

    // The server lost the connection: the disconnect callback.
    void disconnected();
    // The send event run on the worker.
    void postEventCallback(const std::shared_ptr<IOWorker::EventParam>& param);

    struct WebSocketSessionInternal;

private:
    friend class WebSocketRecvContent;
    WebSocketSessionInternal* internal;
};

// Diagnostics: logs (DEBUG) each message of a captured upgrade answer and
// the frames behind it.
BASE_API void parseWebsocketProtocol(const Public::Base::SharedBuffer& data);
BASE_API void WebSocketProtocolCallback(WebSocketDataType type, const Public::Base::SharedBuffer& data);

}  // namespace Network
}  // namespace Public

#endif
