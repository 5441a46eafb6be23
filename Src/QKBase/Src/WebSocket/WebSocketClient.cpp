/*
 * Runs the client side of a WebSocket connection: it connects a socket, adds TLS for https and wss
 * addresses, sends an HTTP upgrade request and then exchanges frames through a Communication
 * engine. Control passes from startConnect to socketconnectcallback, doHttpConnectSuccessAndStart
 * and, once the server answers, onRecvHeaderOk. The calling thread, socket completions and a
 * periodic check share the state, so methods copy a shared pointer out of its member before using
 * it. Atomic flags decide which of several competing paths reports an outcome. disconnect stops
 * the callbacks first, then closes, then waits for those still running.
 */
#include "Socket/WebSocketClient.h"

#include "Base/Base64.h"
#include "Base/Guid.h"
#include "Base/PrintLog.h"
#include "Base/SafeSharedPtr.h"
#include "Base/Semaphore.h"
#include "Base/StringEx.h"
#include "Socket/CallbackScope.h"
#include "Socket/Communication.h"
#include "Socket/SSLSocket.h"
#include "Socket/TCPClient.h"
#include "Socket/WebSocketClientManager.h"
#include "WebSocketClientRecvContent.h"
#include "WebSocket/WebSocketSendContent.h"
#include "WebSocketClock.h"

#include <atomic>
#include <mutex>

namespace Public {
namespace Network {

using Public::Base::Semaphore;
using Public::Base::SharedBuffer;
using Public::Base::URL;

namespace {

// Bounds the TCP connect alone. The attempt as a whole is bounded by connectTimeoutMs, so a
// shorter value there ends it first.
const uint32_t kTcpConnectTimeoutMs = 60000;
const uint32_t kTlsHandshakeTimeoutMs = 10000;
// How long a close frame we sent waits for the server to end the connection.
const uint64_t kCloseWaitMs = 3000;

}  // namespace

// Attempt starts, close times and the periodic check all read this one clock, so their differences
// are meaningful. The local static is built on first use.
Public::Base::ReplaceableClock& webSocketClock()
{
    static Public::Base::ReplaceableClock clock;
    return clock;
}

struct WebSocketClient::WebSocketClientInternal {
    SafeSharedPtr<WebSocketClientManager> manager;
    SafeSharedPtr<Communication> engine;
    SafeSharedPtr<HTTPHeader> requestHeader;
    SafeSharedPtr<WebSocketClientRecvContent> recvContent;
    SafeSharedPtr<WebSocketSendContent> sendContent;
    std::shared_ptr<IOWorker> worker;
    SafeSharedPtr<Socket> socket;
    SafeSharedPtr<Semaphore> wakeUp;
    std::string userAgent;
    // Every call of a caller's callback runs inside it (CallbackScope).
    // disconnect() quits it, waits for the calls under way and drops it; the
    // next startConnect makes a fresh one.
    SafeSharedPtr<ThreadUsed> callbacks;

    ConnectCallback connectCallback;
    RecvDataCallback dataCallback;
    DisconnectCallback disconnectCallback;
    RecvHeaderCallback headerCallback;

    // Clock reading from which the connect time-out is measured.
    std::atomic<uint64_t> attemptStart{0};
    // True once the transport is up, which is before the server has answered the upgrade.
    // reportLost swaps it back to false, so one loss is reported once.
    std::atomic<bool> connected{false};
    // Whoever swaps this to false owns the outcome of the attempt: either the connection coming up
    // or the time-out, but not both.
    std::atomic<bool> attemptPending{false};
    std::atomic<uint32_t> connectTimeoutMs{DefaultConnectTimeoutMs};
    std::atomic<bool> secure{false};
    // When our close frame went out (0: none); the server closes first.
    std::atomic<uint64_t> closeWrittenAt{0};

    // The URL's host, which the server's certificate must match.
    std::mutex hostMutex;
    std::string host;

    // Returns a copy, so the TLS set-up does not read the string while startConnect writes it.
    std::string currentHost()
    {
        std::lock_guard<std::mutex> guard(hostMutex);
        return host;
    }

    // Runs call as a caller's callback; skipped once disconnect() has begun.
    template <typename Call>
    void callBack(const Call& call)
    {
        // The local copy keeps the guard alive if disconnect() drops the member meanwhile. A quit
        // that lands after the copy is caught by entered() below.
        std::shared_ptr<ThreadUsed> guard = callbacks.getPtr();
        if (!guard) return;
        CallbackScope scope(*guard);
        if (scope.entered()) call();
    }

    // Leaves the registry and ends the connection; callbacks stay allowed.
    void closeConnection(const WebSocketClient* client)
    {
        // Leaving the registry comes first, so later timer runs no longer find this client. The
        // local pointer keeps the manager alive until this method returns, even if this client was
        // its last user.
        std::shared_ptr<WebSocketClientManager> registry = manager.getPtr();
        if (registry) {
            registry->remove(client);
            manager = nullptr;
        }
        // The member is cleared before the socket is disconnected: a completion set off by the
        // disconnect then fails the socket comparison in socketconnectcallback and is dropped. A
        // second call finds null and does nothing.
        std::shared_ptr<Socket> sock = socket.getPtr();
        socket = nullptr;
        if (sock) sock->disconnect();
        std::shared_ptr<Communication> current = engine.getPtr();
        engine = nullptr;
        if (current) current->close();
    }
};

WebSocketClient::WebSocketClient(const std::shared_ptr<IOWorker>& worker, const std::string& userAgent)
    : internal(new WebSocketClientInternal)
{
    internal->worker = worker;
    internal->userAgent = userAgent;
    // Exists before any attempt, because header() hands it out and startConnect adds its own
    // fields to the same object.
    internal->requestHeader = std::make_shared<HTTPHeader>();
    internal->callbacks = std::make_shared<ThreadUsed>();
    internal->attemptStart = webSocketClock().now();
}

// Takes over an existing socket and its worker. With a null socket there is no worker either, and
// startConnect returns false.
WebSocketClient::WebSocketClient(const std::shared_ptr<Socket>& socket, const std::string& userAgent)
    : WebSocketClient(socket ? socket->ioWorker() : std::shared_ptr<IOWorker>(), userAgent)
{
    internal->socket = socket;
}

WebSocketClient::~WebSocketClient()
{
    // No shared pointer to this client can be made any more at this point, so reportLost does
    // nothing during destruction. The wait inside disconnect() must be over before the state is
    // deleted.
    disconnect();
    delete internal;
}

// Returns false when there is neither a socket nor a worker to make one. True only means the
// attempt is under way; its outcome comes through connectCallback. The client must already be
// owned by a shared_ptr, or shared_from_this throws.
bool WebSocketClient::startConnect(const URL& url, const ConnectCallback& connectCallback,
                                   const RecvHeaderCallback& headerCallback, const RecvDataCallback& dataCallback,
                                   const DisconnectCallback& disconnectCallback)
{
    internal->headerCallback = headerCallback;
    std::shared_ptr<WebSocketClient> self = shared_from_this();

    std::shared_ptr<WebSocketClientManager> manager = WebSocketClientManager::clientManager();
    // The global reference to the manager is weak, so this member is what keeps the shared timer
    // running for the client.
    internal->manager = manager;
    manager->add(self);

    std::string protocol = url.getProtocol();
    // The scheme is compared without regard to case, so "WSS" also selects TLS and the default
    // port 443. Other schemes go over plain TCP with default port 80.
    bool secure = Public::Base::StringEx::strcasecmp(protocol, "https") == 0 ||
                  Public::Base::StringEx::strcasecmp(protocol, "wss") == 0;
    internal->secure = secure;
    {
        std::lock_guard<std::mutex> guard(internal->hostMutex);
        internal->host = url.getHostname();
    }

    std::shared_ptr<HTTPHeader> request = internal->requestHeader.getPtr();
    request->method = "GET";
    request->url = url;
    request->push("Host", url.getHost());
    request->push("Connection", "Upgrade");
    request->push("Pragma", "no-cache");
    request->push("Cache-Control", "no-cache");
    // The engine only fills heads it completes itself; this one is set whole.
    request->push("User-Agent", internal->userAgent.empty() ? std::string("public_websocket") : internal->userAgent);
    request->push("Upgrade", "websocket");
    request->push("Origin", protocol + "://" + url.getHostname());
    request->push("Sec-WebSocket-Version", 13);
    request->push("dnt", "1");
    request->push("sec-gpc", "1");
    // The 16 bytes become 24 Base64 characters. onRecvHeaderOk reads this header again to work out
    // the answer it expects, so it must stay unchanged until the reply is in.
    Public::Base::Guid nonce = Public::Base::Guid::createGuid();
    request->push("Sec-WebSocket-Key", Public::Base::Base64::encode(std::string(nonce.getBitStream(), 16)));

    internal->connectCallback = connectCallback;
    internal->dataCallback = dataCallback;
    internal->disconnectCallback = disconnectCallback;
    if (!internal->callbacks.getPtr()) internal->callbacks = std::make_shared<ThreadUsed>();

    // The attempt's state is reset before the socket is touched: a completion may run on another
    // thread as soon as async_connect is called, and it reads attemptPending.
    internal->attemptStart = webSocketClock().now();
    internal->closeWrittenAt = 0;
    internal->attemptPending = true;
    internal->connected = false;

    std::shared_ptr<Socket> sock = internal->socket.getPtr();
    // A socket passed to the constructor is used first. After a disconnect the member is empty, so
    // the next attempt creates a new one here.
    if (!sock && internal->worker) {
        sock = TCPClient::create(internal->worker, INET_IPV4);
        internal->socket = sock;
    }
    if (!sock) return false;

    // Held weakly, so a pending connect does not keep the client alive.
    std::weak_ptr<WebSocketClient> weak = self;
    if (sock->getStatus() != NetStatus_connected) {
        unsigned int port = url.getPort(secure ? 443 : 80);
        sock->async_connect(NetAddr(url.getHostname(), port),
                            Socket::ConnectedCallback(&WebSocketClient::socketconnectcallback, weak),
                            kTcpConnectTimeoutMs);
    } else {
        // An already connected socket skips the TCP step. For a plain address the connect callback
        // then runs before startConnect returns.
        socketconnectcallback(sock, true, "");
    }
    return true;
}

void WebSocketClient::socketconnectcallback(const std::weak_ptr<Socket>& weakSocket, bool success,
                                            const std::string& text)
{
    std::shared_ptr<Socket> sock = weakSocket.lock();
    // A completion for a socket this client no longer uses.
    if (!sock || sock != internal->socket.getPtr()) return;
    if (!internal->secure) {
        doHttpConnectSuccessAndStart(sock, success, text);
        return;
    }
    // attemptPending stays set, so the periodic check still finds an attempt to fail once the
    // time-out has passed.
    if (!success) return;
    std::shared_ptr<Socket> tls = SSLSocket::create(sock, internal->currentHost());
    if (!tls) return;
    // Replaces the plain socket before the handshake starts, so that disconnect() closes the TLS
    // layer and the comparison in the handshake callback can succeed.
    internal->socket = tls;
    std::weak_ptr<WebSocketClient> weak = shared_from_this();
    tls->asyncHandshake(Socket::HandshakeCallback([weak](const std::weak_ptr<Socket>& handshaken, bool ok,
                                                         const std::string& message) {
                            std::shared_ptr<WebSocketClient> client = weak.lock();
                            std::shared_ptr<Socket> tlsSocket = handshaken.lock();
                            // A disconnect or a newer attempt during the handshake has cleared or
                            // replaced the member; the stale completion is then ignored.
                            if (!client || !tlsSocket || tlsSocket != client->internal->socket.getPtr()) return;
                            client->doHttpConnectSuccessAndStart(tlsSocket, ok, message);
                        }),
                        kTlsHandshakeTimeoutMs);
}

// Reached when the transport is ready: after TCP for plain addresses, after the TLS handshake for
// secure ones. The connect callback runs here, before the request is sent, so its success does not
// yet mean that the server accepted the upgrade.
void WebSocketClient::doHttpConnectSuccessAndStart(const std::shared_ptr<Socket>& sock, bool success,
                                                   const std::string& text)
{
    std::shared_ptr<WebSocketClient> self = weak_from_this().lock();
    // A failure is reported by the connect time-out.
    if (!success || !self) return;
    // If the periodic check has already reported a time-out, the flag is false and the late
    // connection is not announced.
    if (!internal->attemptPending.exchange(false)) return;

    // Set first: the blocking connect reads it as soon as the callback wakes it.
    internal->connected = true;
    ConnectCallback connected = internal->connectCallback;
    if (connected) internal->callBack([&] { connected(self, true, text); });

    std::weak_ptr<WebSocketClient> weak = self;
    std::shared_ptr<WebSocketSendContent> sendContent = std::make_shared<WebSocketSendContent>(true);
    // The client owns the send content, so a strong reference in this callback would form a cycle
    // and neither would be freed.
    sendContent->queue().setLastWrittenCallback(WebSocketFrameQueue::TakenCallback([weak]() {
        std::shared_ptr<WebSocketClient> client = weak.lock();
        if (client) client->onCloseFrameWritten();
    }));
    // Receives this connection's own guard: after a disconnect its deliveries stay blocked, even
    // if a later startConnect has made a fresh guard.
    std::shared_ptr<WebSocketClientRecvContent> recvContent = std::make_shared<WebSocketClientRecvContent>(
        weak, internal->dataCallback, internal->callbacks.getPtr(),
        WebSocketClientRecvContent::RefusedCallback([weak](uint16_t code) {
            std::shared_ptr<WebSocketClient> client = weak.lock();
            if (client) client->onStreamRefused(code);
        }));
    internal->sendContent = sendContent;
    internal->recvContent = recvContent;

    std::shared_ptr<Communication> engine = std::make_shared<Communication>(false, sock, self, internal->userAgent);
    engine->setRecvContent(recvContent);
    engine->setSendHeader(internal->requestHeader.getPtr());
    engine->setSendContent(sendContent);
    // Stored before start, so a disconnect() during the first exchange finds the engine and can
    // close it.
    internal->engine = engine;
    engine->start(SharedBuffer());
}

bool WebSocketClient::onRecvHeaderOk(Communication* communication)
{
    std::shared_ptr<WebSocketClient> self = weak_from_this().lock();
    if (!self || !communication) return true;
    std::shared_ptr<HTTPHeader> reply = communication->recvHeader();
    std::shared_ptr<HTTPHeader> request = internal->requestHeader.getPtr();
    // Status and accept value must both fit. An ordinary page with status 200 fails, and so does a
    // 101 whose accept value was made from another key.
    bool valid = reply && request && reply->statuscode == 101 &&
                 reply->header("Sec-WebSocket-Accept").toString() ==
                     WebSocketProtocol::acceptKeyFor(request->header("Sec-WebSocket-Key").toString());
    if (valid) {
        RecvHeaderCallback headerCallback = internal->headerCallback;
        if (headerCallback) internal->callBack([&] { headerCallback(self, reply); });
        return true;
    }
    logwarn("WebSocket: the server's answer is no handshake (status %d); the connection is ended",
            reply ? reply->statuscode : 0);
    std::shared_ptr<WebSocketClientRecvContent> recvContent = internal->recvContent.getPtr();
    // Cleared before closing, so bytes that follow the bad head are not delivered as messages.
    if (recvContent) recvContent->clearDataCallback();
    internal->closeConnection(this);
    // The connect callback has already announced success, so the caller learns of the bad answer
    // as a disconnect.
    reportLost();
    return false;
}

void WebSocketClient::onRecvContentOk(Communication*) {}

void WebSocketClient::onSessionFinish(Communication*) {}

void WebSocketClient::onDisconnect(Communication*) { reportLost(); }

// The engine's disconnect, a bad handshake answer and an expired close wait all end here, and the
// first one wins. After the caller's own disconnect() the guard is gone, so that loss is not
// announced.
void WebSocketClient::reportLost()
{
    std::shared_ptr<WebSocketClient> self = weak_from_this().lock();
    if (!self || !internal->connected.exchange(false)) return;
    DisconnectCallback lost = internal->disconnectCallback;
    if (lost) internal->callBack([&] { lost(self); });
}

// Runs when the received stream breaks the protocol. It stops delivery and queues a close frame
// but leaves the connection open, so the frame can still go out.
void WebSocketClient::onStreamRefused(uint16_t closeCode)
{
    logwarn("WebSocket: the server sent a frame that ends the connection (close code %d)", (int)closeCode);
    std::shared_ptr<WebSocketClientRecvContent> recvContent = internal->recvContent.getPtr();
    if (recvContent) recvContent->clearDataCallback();
    std::shared_ptr<WebSocketSendContent> sendContent = internal->sendContent.getPtr();
    if (!sendContent) return;
    SharedBuffer frame = sendContent->buildProtocol(WebSocketDataType_Close, WebSocketProtocol::closePayload(closeCode));
    // The last argument marks the final frame: later pushes are refused, and its writing leads to
    // onCloseFrameWritten.
    sendContent->queue().push(frame, WebSocketFrameQueue::TakenCallback(), true);
    if (internal->worker) {
        std::weak_ptr<WebSocketClient> weak = shared_from_this();
        internal->worker->postEvent(IOWorker::EventCallback(&WebSocketClient::postEventCallback, weak), nullptr);
    }
}

void WebSocketClient::onCloseFrameWritten()
{
    // Closing at once could reset the connection before the server has read
    // the close frame; the periodic check ends it if the server does not.
    uint64_t now = webSocketClock().now();
    // Zero means that no close frame was written, so a clock reading of 0 is stored as 1.
    internal->closeWrittenAt = now == 0 ? 1 : now;
}

// Blocking form of startConnect: it waits on a semaphore that the connect callback or the periodic
// time-out posts. True means the transport came up, not that the server has accepted the upgrade.
bool WebSocketClient::connect(const URL& url, uint32_t timeoutMs, const RecvHeaderCallback& headerCallback,
                              const RecvDataCallback& dataCallback, const DisconnectCallback& disconnectCallback)
{
    internal->connectTimeoutMs = timeoutMs;
    // A new semaphore for each call, so no count left over from an earlier attempt ends this wait.
    std::shared_ptr<Semaphore> wakeUp = std::make_shared<Semaphore>(0);
    internal->wakeUp = wakeUp;
    // The outcome as the connect callback saw it: a bad handshake answer
    // may already have ended a connection that came up.
    std::shared_ptr<std::atomic<bool>> cameUp = std::make_shared<std::atomic<bool>>(false);
    // The callback stays stored after this method returns, so it shares ownership of the flag
    // instead of referring to a local variable. The flag is set before the post, so the woken
    // thread sees it.
    ConnectCallback woken([cameUp](const std::shared_ptr<WebSocketClient>& client, bool ok, const std::string&) {
        if (ok) *cameUp = true;
        std::shared_ptr<Semaphore> semaphore = client ? client->internal->wakeUp.getPtr() : nullptr;
        if (semaphore) semaphore->post();
    });
    startConnect(url, woken, headerCallback, dataCallback, disconnectCallback);
    // Being woken is not enough: the time-out posts the semaphore too, and cameUp is then still
    // false.
    if (wakeUp->pend(timeoutMs) == 0 && *cameUp) return true;

    std::shared_ptr<Socket> sock = internal->socket.getPtr();
    // With the member cleared, a late completion is dropped and the periodic check returns early.
    internal->socket = nullptr;
    if (sock) sock->disconnect();
    return false;
}

// True means the frame was queued, not that it was sent. False comes back before a first
// connection is up, for an empty frame, or once a close frame is queued.
bool WebSocketClient::send(WebSocketDataType type, const SharedBuffer& data, const SendCallback& callback)
{
    std::shared_ptr<WebSocketSendContent> sendContent = internal->sendContent.getPtr();
    if (!sendContent) return false;
    SharedBuffer frame = sendContent->buildProtocol(type, data);
    if (frame.size() == 0) return false;
    std::weak_ptr<WebSocketClient> weak = shared_from_this();
    WebSocketFrameQueue::TakenCallback taken;
    // The guard is captured now rather than looked up later, so a callback from before a
    // disconnect cannot run under the guard of the next connection.
    std::shared_ptr<ThreadUsed> guard = callback ? internal->callbacks.getPtr() : nullptr;
    if (guard) {
        taken = WebSocketFrameQueue::TakenCallback([weak, callback, guard]() {
            std::shared_ptr<WebSocketClient> client = weak.lock();
            if (!client) return;
            CallbackScope scope(*guard);
            if (scope.entered()) callback(client);
        });
    }
    // Nothing goes after a close frame already queued.
    if (!sendContent->queue().push(frame, taken)) return false;
    if (internal->worker)
        internal->worker->postEvent(IOWorker::EventCallback(&WebSocketClient::postEventCallback, weak), nullptr);
    return true;
}

// Safe to call twice, since the second call finds the members empty. The guard is quit before
// closing, so closing triggers no disconnect callback, and the wait comes last.
bool WebSocketClient::disconnect()
{
    // No callback starts from here on; the caller's own stops counting.
    std::shared_ptr<ThreadUsed> guard = internal->callbacks.getPtr();
    // Clearing the member stops callBack; quitting the guard also stops the receive content and
    // queued send callbacks, which hold their own copies.
    internal->callbacks = nullptr;
    if (guard) CallbackScope::quit(*guard);
    internal->closeConnection(this);
    // Nothing of this client's is held here: a callback under way may take
    // any of it, and may end this client too.
    if (guard) guard->waitAllOtherCallbackThreadUsedEnd();
    return true;
}

std::shared_ptr<HTTPHeader> WebSocketClient::header() { return internal->requestHeader.getPtr(); }

// Counts bytes, not frames: three waiting frames of 100 bytes give 300. It is 0 before a first
// connection.
uint32_t WebSocketClient::sendListSize()
{
    std::shared_ptr<WebSocketSendContent> sendContent = internal->sendContent.getPtr();
    return sendContent ? sendContent->queue().bytes() : 0;
}

// Called by the manager's timer about once a second. It ends an overdue close, passes the tick to
// the engine, or fails an attempt that took too long.
void WebSocketClient::onPoolTimerProc()
{
    std::shared_ptr<Socket> sock = internal->socket.getPtr();
    if (!sock) return;
    uint64_t now = webSocketClock().now();
    uint64_t closeWritten = internal->closeWrittenAt;
    // With the close written at 5000, a reading of 7999 gives 2999 and waits on, while 8000 ends
    // the connection. The test now >= closeWritten keeps the unsigned subtraction from wrapping if
    // the clock steps back.
    if (closeWritten != 0 && now >= closeWritten && now - closeWritten >= kCloseWaitMs) {
        std::shared_ptr<Communication> engine = internal->engine.getPtr();
        if (engine) engine->close();
        reportLost();
        return;
    }
    uint64_t started = internal->attemptStart;
    // With a limit of 5000 and a start at 10000, a reading of 14999 still counts as in time and
    // 15000 does not.
    if (internal->connected || started >= now || now - started < internal->connectTimeoutMs) {
        std::shared_ptr<Communication> engine = internal->engine.getPtr();
        if (engine) engine->onPoolTimerProc();
        return;
    }
    sock->disconnect();
    std::shared_ptr<Semaphore> wakeUp = internal->wakeUp.getPtr();
    // Wakes a blocked connect(), which finds cameUp false and returns false.
    if (wakeUp) wakeUp->post();
    // A connection that came up and was lost can also get this far; the flag is false then, so no
    // connect failure is reported for it.
    if (internal->attemptPending.exchange(false)) {
        ConnectCallback failed = internal->connectCallback;
        std::shared_ptr<WebSocketClient> self = shared_from_this();
        if (failed) internal->callBack([&] { failed(self, false, "connect timeout"); });
    }
}

// Runs on the worker after a frame was queued, so sending need not wait for the next timer tick.
// The engine is null if the connection was closed meanwhile.
void WebSocketClient::postEventCallback(const std::shared_ptr<IOWorker::EventParam>&)
{
    std::shared_ptr<Communication> engine = internal->engine.getPtr();
    if (engine) engine->onPoolTimerProc();
}

}  // namespace Network
}  // namespace Public
