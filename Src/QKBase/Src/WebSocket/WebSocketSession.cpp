#include "Socket/WebSocketSession.h"

#include "Base/PrintLog.h"
#include "Base/SafeSharedPtr.h"
#include "Base/StringEx.h"
#include "Base/Timer.h"
#include "HTTP/HTTPPersistence.h"
#include "Socket/CallbackScope.h"
#include "Socket/HTTPParser.h"
#include "WebSocket/WebSocketRecvContent.h"
#include "WebSocket/WebSocketSendContent.h"

#include <atomic>
#include <mutex>

namespace Public {
namespace Network {

using Public::Base::SharedBuffer;
using Public::Base::StringEx;
using Public::Base::Timer;

namespace {

// How long a peer whose stream was refused gets to read the close frame.
const uint32_t kRefusedCloseWaitMs = 1000;

}  // namespace

struct WebSocketSession::WebSocketSessionInternal {
    WebSocketSession* self;
    SafeSharedPtr<Communication> engine;
    DisconnectCallback disconnectCallback;
    SafeSharedPtr<WebSocketRecvContent> recvContent;
    SafeSharedPtr<HTTPHeader> replyHeader;
    SafeSharedPtr<WebSocketSendContent> sendContent;
    SafeSharedPtr<IOWorker> worker;
    std::atomic<bool> closeAfterSend{false};
    std::atomic<bool> started{false};
    // A refused peer is usually still sending; closing on unread bytes resets
    // the connection, and a peer that is writing then loses the close frame.
    // So the connection ends a moment after that close frame is written.
    std::atomic<bool> waitBeforeClose{false};
    std::mutex waitMutex;
    std::unique_ptr<Timer> waitTimer;
    // Every call of a caller's callback runs inside callbacks (CallbackScope),
    // which every stop and the destructor quit.
    ThreadUsed callbacks;

    explicit WebSocketSessionInternal(WebSocketSession* owner) : self(owner) {}

    void closeEngine()
    {
        std::shared_ptr<Communication> engine = this->engine.getPtr();
        if (!waitBeforeClose) {
            if (engine) engine->close();
            return;
        }
        std::lock_guard<std::mutex> guard(waitMutex);
        if (waitTimer) return;
        waitTimer.reset(new Timer("WebSocketSession close wait"));
        std::weak_ptr<WebSocketSession> weak = self->weak_from_this();
        std::shared_ptr<int> calls = std::make_shared<int>(0);
        // The first call comes at the next tick, the second a period later.
        waitTimer->start(Timer::Proc([weak, calls](unsigned long) {
                             if (++*calls < 2) return;
                             std::shared_ptr<WebSocketSession> session = weak.lock();
                             if (!session) return;
                             session->internal->waitTimer->stop();
                             std::shared_ptr<Communication> engine = session->internal->engine.getPtr();
                             if (engine) engine->close();
                         }),
                         0, kRefusedCloseWaitMs, 0);
    }

    // One send event waiting is enough: it takes every frame queued before
    // it runs.
    std::atomic<bool> sendEventPending{false};

    void postSendEvent()
    {
        std::shared_ptr<IOWorker> ioWorker = worker.getPtr();
        if (!ioWorker || sendEventPending.exchange(true)) return;
        std::weak_ptr<WebSocketSession> weak = self->weak_from_this();
        ioWorker->postEvent(IOWorker::EventCallback(&WebSocketSession::postEventCallback, weak), nullptr);
    }

    // Queues a close frame as the last one; the connection ends once it is
    // written.
    void closeAfter(uint16_t code)
    {
        std::shared_ptr<WebSocketSendContent> send = sendContent.getPtr();
        if (send) {
            SharedBuffer frame = send->buildProtocol(WebSocketDataType_Close, WebSocketProtocol::closePayload(code));
            send->queue().push(frame, WebSocketFrameQueue::TakenCallback(), true);
        }
        closeAfterSend = true;
        postSendEvent();
    }
};

WebSocketSession::WebSocketSession(const std::shared_ptr<IOWorker>& worker,
                                   const std::shared_ptr<Communication>& communication)
    : internal(new WebSocketSessionInternal(this))
{
    internal->worker = worker;
    internal->engine = communication;
}

WebSocketSession::~WebSocketSession()
{
    stop(false);
    delete internal;
}

bool WebSocketSession::checkWebsocketHeader(const std::shared_ptr<HTTPHeader>& header)
{
    if (!header || !StringEx::iequals(header->method, "GET")) return false;
    // Both fields are lists, read in any case ("keep-alive, Upgrade";
    // nginx sends "upgrade").
    if (!HTTPPersistence::hasConnectionToken(*header, "upgrade")) return false;
    if (!HTTPPersistence::hasFieldToken(*header, "Upgrade", "websocket")) return false;
    return header->headerSize("Sec-WebSocket-Key") > 0;
}

bool WebSocketSession::start(const RecvDataCallback& recvCallback, const DisconnectCallback& disconnectCallback)
{
    std::shared_ptr<Communication> engine = internal->engine.getPtr();
    std::shared_ptr<HTTPHeader> request = engine ? engine->recvHeader() : nullptr;
    if (!request || internal->started.exchange(true)) return false;
    internal->disconnectCallback = disconnectCallback;

    std::shared_ptr<WebSocketRecvContent> recv = std::make_shared<WebSocketRecvContent>(weak_from_this());
    std::shared_ptr<WebSocketSendContent> send = std::make_shared<WebSocketSendContent>(false);
    std::shared_ptr<HTTPHeader> reply = std::make_shared<HTTPHeader>();
    recv->setCallback(recvCallback);
    // The close frame is on the wire: end the connection off the pump.
    std::weak_ptr<WebSocketSession> weak = weak_from_this();
    send->queue().setLastWrittenCallback(WebSocketFrameQueue::TakenCallback([weak] {
        std::shared_ptr<WebSocketSession> session = weak.lock();
        if (session) session->internal->postSendEvent();
    }));
    internal->recvContent = recv;
    internal->sendContent = send;
    internal->replyHeader = reply;

    reply->statuscode = 101;
    reply->statusmsg = "Switching Protocols";
    reply->push("Access-Control-Allow-Origin", "*");
    reply->push("Connection", "Upgrade");
    reply->push("Upgrade", "websocket");
    reply->push("Sec-WebSocket-Accept",
                WebSocketProtocol::acceptKeyFor(request->header("Sec-WebSocket-Key").toString()));
    if (request->headerSize("Sec-WebSocket-Protocol") > 0) {
        // One of the offered names: a peer refuses an answer naming several.
        std::string offered = request->header("Sec-WebSocket-Protocol").toString();
        std::string first = StringEx::trim_copy(offered.substr(0, offered.find(',')), {' ', '\t'});
        reply->push("Sec-WebSocket-Protocol", first);
    }

    engine->setRecvContent(recv);
    engine->setSendHeaderContentAndPostSend(reply, send);
    return true;
}

bool WebSocketSession::send(WebSocketDataType type, const SharedBuffer& data, const SendedCallback& callback)
{
    std::shared_ptr<WebSocketSendContent> send = internal->sendContent.getPtr();
    if (!send) return false;
    std::weak_ptr<WebSocketSession> weak = shared_from_this();
    SharedBuffer frame = send->buildProtocol(type, data);
    WebSocketFrameQueue::TakenCallback taken;
    if (callback) {
        taken = WebSocketFrameQueue::TakenCallback([weak, callback] {
            std::shared_ptr<WebSocketSession> session = weak.lock();
            if (!session) return;
            CallbackScope scope(session->internal->callbacks);
            if (scope.entered()) callback(session);
        });
    }
    if (!send->queue().push(frame, taken)) return false;
    internal->postSendEvent();
    return true;
}

bool WebSocketSession::stop(bool sendClose)
{
    if (sendClose && !internal->started.load()) {
        // Not started: there is no stream to close yet, nor a callback to
        // stop; the flag alone is set, and the session may still be started.
        internal->closeAfterSend = true;
        return true;
    }
    // No callback starts from here on, also not the send callbacks of the
    // frames still written before the close frame; the caller's own stop
    // counting.
    CallbackScope::quit(internal->callbacks);
    std::shared_ptr<WebSocketRecvContent> recv = internal->recvContent.getPtr();
    if (recv) {
        recv->setCallback(RecvDataCallback());
        internal->recvContent = nullptr;
    }
    if (sendClose) {
        internal->closeAfter(WebSocketProtocol::CloseNormal);
    } else {
        std::shared_ptr<Communication> engine = internal->engine.getPtr();
        internal->engine = nullptr;
        if (engine) engine->close();
    }
    // Nothing of this session's is held here: a callback under way may use
    // it, and may stop it too.
    internal->callbacks.waitAllOtherCallbackThreadUsedEnd();
    return true;
}

uint32_t WebSocketSession::sendListNum()
{
    std::shared_ptr<WebSocketSendContent> send = internal->sendContent.getPtr();
    return send ? send->queue().count() : 0;
}

uint32_t WebSocketSession::sendCacheSize()
{
    std::shared_ptr<WebSocketSendContent> send = internal->sendContent.getPtr();
    return send ? send->queue().bytes() : 0;
}

bool WebSocketSession::isWss() const
{
    std::shared_ptr<Communication> engine = internal->engine.getPtr();
    std::shared_ptr<Socket> socket = engine ? engine->socket() : nullptr;
    return socket && socket->isSSLSocket();
}

NetAddr WebSocketSession::remoteAddr() const
{
    std::shared_ptr<Communication> engine = internal->engine.getPtr();
    std::shared_ptr<Socket> socket = engine ? engine->socket() : nullptr;
    return socket ? socket->getOtherAddr() : NetAddr();
}

std::shared_ptr<HTTPHeader> WebSocketSession::header() const
{
    std::shared_ptr<Communication> engine = internal->engine.getPtr();
    return engine ? engine->recvHeader() : nullptr;
}

void WebSocketSession::buildErrorResponse(uint32_t code, const std::string& text)
{
    std::shared_ptr<Communication> engine = internal->engine.getPtr();
    if (engine) engine->buildErrorResponse(code, text);
}

void WebSocketSession::disconnected()
{
    DisconnectCallback callback = internal->disconnectCallback;
    if (!callback) return;
    CallbackScope scope(internal->callbacks);
    if (scope.entered()) callback(this);
}

void WebSocketSession::postEventCallback(const std::shared_ptr<IOWorker::EventParam>&)
{
    internal->sendEventPending = false;
    std::shared_ptr<Communication> engine = internal->engine.getPtr();
    if (!engine) {
        internal->closeAfterSend = false;
        return;
    }
    engine->onPoolTimerProc();
    std::shared_ptr<WebSocketSendContent> send = internal->sendContent.getPtr();
    bool written = !send || send->queue().lastWritten();
    if (internal->closeAfterSend && written) {
        internal->closeAfterSend = false;
        internal->closeEngine();
    }
}

WebSocketRecvContent::WebSocketRecvContent(const std::weak_ptr<WebSocketSession>& owner) : WebSocketProtocol(false), session(owner)
{
}

void WebSocketRecvContent::setCallback(const WebSocketSession::RecvDataCallback& receive) { callback = receive; }

unsigned int WebSocketRecvContent::append(const char* data, unsigned int len, bool&)
{
    std::list<Message> messages = parseProtocol(data, (int)len);
    std::shared_ptr<WebSocketSession> owner = session.lock();
    if (!owner) return len;
    for (const Message& message : messages) {
        WebSocketSession::RecvDataCallback receive = callback;
        if (!receive) break;
        // The rest of the chunk goes undelivered once the session is
        // stopped, also while a message is being delivered.
        CallbackScope scope(owner->internal->callbacks);
        if (!scope.entered()) break;
        receive(owner.get(), message.first, message.second);
    }
    uint16_t refused = failedCloseCode();
    if (refused != 0 && !refusalSent) {
        refusalSent = true;
        logwarn("WebSocket peer %s broke the framing; closing with %d", owner->remoteAddr().getIP(), (int)refused);
        owner->internal->waitBeforeClose = true;
        owner->internal->closeAfter(refused);
    }
    return len;
}

void parseWebsocketProtocol(const SharedBuffer& data)
{
    HTTPParser parser(false);
    uint32_t used = 0;
    parser.parse(data.buf(), (uint32_t)data.size(), used);
    WebSocketProtocol frames(true);
    std::list<WebSocketProtocol::Message> messages =
        frames.parseProtocol(data.buf() + used, (int)(data.size() - used));
    for (const WebSocketProtocol::Message& message : messages) WebSocketProtocolCallback(message.first, message.second);
}

void WebSocketProtocolCallback(WebSocketDataType type, const SharedBuffer& data)
{
    logdebug("%s %d %d %s", "WebSocketProtocolCallback", __LINE__, (int)type, std::to_string(data.size()));
}

}  // namespace Network
}  // namespace Public
