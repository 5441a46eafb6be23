#ifndef __QKBASE_SOCKET_WEBSOCKETCLIENT_H__
#define __QKBASE_SOCKET_WEBSOCKETCLIENT_H__

#include "Base/Defs.h"
#include "Base/Function.h"
#include "Base/SharedBuffer.h"
#include "Base/URL.h"
#include "Socket/HTTPCommunicationHandler.h"
#include "Socket/HTTPHeader.h"
#include "Socket/IOWorker.h"
#include "Socket/Socket.h"
#include "Socket/WebSocketDataType.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Public {
namespace Network {

// An RFC 6455 client for ws:// and wss:// URLs. It connects (TCP, then TLS
// checking the server's certificate against the URL's host), sends the
// upgrade request through a client-side Communication, checks the 101 and
// its "Sec-WebSocket-Accept", then exchanges messages, masked with a fresh
// random key per frame. Must be owned by a shared_ptr before it connects.
//
// Order of callbacks: the connect callback reports the TCP/TLS connection,
// before the request is sent; the header callback delivers a valid reply
// and only after it should the caller send. A reply that is no valid
// handshake answer ends in the disconnect callback with no header callback.
// Every failure to connect (refused, unreachable, TLS or host check) is
// reported as "connect timeout" once the connect time-out has passed.
//
// Ping, pong and close messages reach the data callback like the others:
// nothing is answered by itself. Frames the server breaks (a reserved bit,
// a frame of 10 MiB or more, a message past 64 MiB) end the connection with
// a close frame of code 1002 or 1009 and then the disconnect callback.
//
// Callbacks run on worker or timer threads with no lock of the client held;
// the data callback runs inside the engine's receive path, one message at a
// time. A client may be let go inside its own callbacks.
class BASE_API WebSocketClient : public HTTPCommunicationHandler, public std::enable_shared_from_this<WebSocketClient> {
public:
    typedef Public::Base::Function<void(const std::shared_ptr<WebSocketClient>&, bool, const std::string&)>
        ConnectCallback;
    typedef Public::Base::Function<void(const std::shared_ptr<WebSocketClient>&, const std::shared_ptr<HTTPHeader>&)>
        RecvHeaderCallback;
    typedef Public::Base::Function<void(const std::shared_ptr<WebSocketClient>&, WebSocketDataType,
                                        const Public::Base::SharedBuffer&)>
        RecvDataCallback;
    typedef Public::Base::Function<void(const std::shared_ptr<WebSocketClient>&)> DisconnectCallback;
    typedef Public::Base::Function<void(const std::shared_ptr<WebSocketClient>&)> SendCallback;

    static const uint32_t DefaultConnectTimeoutMs = 60000;

    // A client that opens its own TCP socket on the worker.
    WebSocketClient(const std::shared_ptr<IOWorker>& worker, const std::string& userAgent);
    // A client over a connected socket (no TCP connect; TLS still runs for
    // a wss URL).
    WebSocketClient(const std::shared_ptr<Socket>& socket, const std::string& userAgent);
    virtual ~WebSocketClient();

    WebSocketClient(const WebSocketClient&) = delete;
    WebSocketClient& operator=(const WebSocketClient&) = delete;

    // Starts an attempt; false only when no socket can be had.
    bool startConnect(const Public::Base::URL& url, const ConnectCallback& connectCallback,
                      const RecvHeaderCallback& headerCallback, const RecvDataCallback& dataCallback,
                      const DisconnectCallback& disconnectCallback);
    // Waits up to timeoutMs (whole seconds, see Semaphore::pend) for the
    // TCP/TLS connection; the handshake's outcome comes through the callbacks.
    bool connect(const Public::Base::URL& url, uint32_t timeoutMs, const RecvHeaderCallback& headerCallback,
                 const RecvDataCallback& dataCallback, const DisconnectCallback& disconnectCallback);

    // Queues one message as one frame; callback runs when the frame is taken
    // for writing. False before the first connection.
    bool send(WebSocketDataType type, const Public::Base::SharedBuffer& data,
              const SendCallback& callback = SendCallback());
    // Ends the connection; calls no callback. No callback starts after it
    // returns, and one running on another thread has returned by then (one
    // on the calling thread is not waited for). The next startConnect
    // calls back again. Always true.
    bool disconnect();

    // The request head; fields added before startConnect are sent unless
    // startConnect sets one of the same name.
    std::shared_ptr<HTTPHeader> header();
    // Bytes of the frames queued and not yet taken for writing.
    uint32_t sendListSize();

    // Once a second, from the client manager: pumps the engine and ends an
    // attempt past its time-out.
    void onPoolTimerProc();
    // Runs the engine's send pump; posted by send.
    void postEventCallback(const std::shared_ptr<IOWorker::EventParam>& param);

    bool onRecvHeaderOk(Communication* communication) override;
    void onRecvContentOk(Communication* communication) override;
    void onDisconnect(Communication* communication) override;
    void onSessionFinish(Communication* communication) override;

private:
    void socketconnectcallback(const std::weak_ptr<Socket>& socket, bool success, const std::string& text);
    void doHttpConnectSuccessAndStart(const std::shared_ptr<Socket>& socket, bool success, const std::string& text);
    void onStreamRefused(uint16_t closeCode);
    void onCloseFrameWritten();
    void reportLost();

    struct WebSocketClientInternal;
    WebSocketClientInternal* internal;
};

}  // namespace Network
}  // namespace Public

#endif
