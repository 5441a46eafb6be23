#include "HTTP/HTTPServerInternal.h"

#include "Base/File.h"
#include "Base/PrintLog.h"
#include "Base/Time.h"
#include "HTTP/ExchangeArena.h"
#include "HTTP/HTTPBodyLength.h"
#include "HTTP/HTTPClock.h"
#include "HTTP/HTTPPersistence.h"
#include "HTTP/RequestLineStart.h"
#include "Socket/TCP.h"
#include "Socket/TCPServer.h"
#include "Socket/WebSocketSession.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

namespace Public {
namespace Network {

using Public::Base::File;
using Public::Base::SharedBuffer;
using Public::Base::Timer;

namespace {

bool overTls(const std::shared_ptr<Communication>& communication)
{
    std::shared_ptr<Socket> socket = communication ? communication->socket() : nullptr;
    return socket && socket->isSSLSocket();
}

// An HTTP/1.1 client that expects "100-continue" waits for it before it
// sends the body; an HTTP/1.0 one's expectation is ignored, and a head with
// no body to follow needs none.
bool awaitsContinue(const HTTPHeader& head)
{
    if (!HTTPPersistence::atLeastHttp11(head) || !HTTPPersistence::hasFieldToken(head, "Expect", "100-continue")) {
        return false;
    }
    const HTTPBodyLength body = HTTPBodyLength::ofReceived(&head, true, false);
    return body.framed && body.length != 0;
}

}  // namespace

HTTPServer::ServerInternal::ServerInternal(const std::shared_ptr<IOWorker>& ioWorker, const std::string& agent)
    : worker(ioWorker), useragent(agent), rootPath(File::getExcutableFileFullPath())
{
}

std::shared_ptr<HTTPSessionInfo> HTTPServer::ServerInternal::findSession(Communication* communication)
{
    std::lock_guard<std::mutex> guard(mutex);
    auto found = sessions.find(communication);
    return found == sessions.end() ? nullptr : found->second;
}

HTTPServer::HTTPServer(const std::shared_ptr<IOWorker>& worker, const std::string& useragent) : internal(nullptr)
{
    std::shared_ptr<ServerInternal> state = std::make_shared<ServerInternal>(worker, useragent);
    state->serverHold = state;
    internal = state.get();
}

HTTPServer::~HTTPServer()
{
    stop();
    std::shared_ptr<Timer> retry;
    {
        std::lock_guard<std::mutex> guard(internal->timerMutex);
        retry = internal->acceptRetryTimer;
        internal->acceptRetryTimer.reset();
    }
    if (retry) retry->stopAndWait();
    std::map<Communication*, std::shared_ptr<HTTPSessionInfo>> sessions;
    {
        std::lock_guard<std::mutex> guard(internal->mutex);
        sessions.swap(internal->sessions);
    }
    sessions.clear();
    // What the application registered goes now, as the server does; the
    // state itself stays while a connection's record still reaches it.
    internal->dropRegistries();
    std::shared_ptr<ServerInternal> hold = std::move(internal->serverHold);
}

bool HTTPServer::start(uint32_t port)
{
    {
        std::lock_guard<std::mutex> guard(internal->mutex);
        internal->stopped = false;
    }
    if (port != 0) {
        internal->port = port;
        std::shared_ptr<IOWorker> worker = internal->worker.getPtr();
        std::shared_ptr<Socket> listener = worker ? TCPServer::create(worker, NetAddr((uint16_t)port)) : nullptr;
        if (!listener) {
            logerror("HTTPServer: cannot listen on port %u (the port is taken, or the server was stopped)", port);
            return false;
        }
        internal->listener = listener;
        acceptNext();
    }
    std::shared_ptr<Timer> old;
    std::shared_ptr<Timer> timer = std::make_shared<Timer>("HTTPServer ServerInternal");
    {
        std::lock_guard<std::mutex> guard(internal->timerMutex);
        old = internal->timer;
        internal->timer = timer;
    }
    if (old) old->stopAndWait();
    // A server owned by a shared_ptr stays alive through a sweep run; one
    // that is not is waited for by its destructor.
    std::weak_ptr<HTTPServer> weak = weak_from_this();
    bool shared = !weak.expired();
    ServerInternal* state = internal;
    timer->start(Timer::Proc([weak, shared, state](unsigned long param) {
                     std::shared_ptr<HTTPServer> alive = weak.lock();
                     if (shared && !alive) return;
                     state->onPoolTimerProc(param);
                 }),
                 0, ServerInternal::SweepPeriodMs, 0);
    return true;
}

bool HTTPServer::stop()
{
    std::shared_ptr<Timer> timer;
    std::shared_ptr<Timer> retry;
    {
        std::lock_guard<std::mutex> guard(internal->timerMutex);
        timer = internal->timer;
        internal->timer.reset();
        retry = internal->acceptRetryTimer;
    }
    if (timer) timer->stopAndWait();
    if (retry) retry->stop();
    std::shared_ptr<Socket> listener = internal->listener.getPtr();
    internal->listener = nullptr;
    if (listener) listener->disconnect();
    // Once stop() returns no listener runs or starts, but one that called
    // stop() itself.
    internal->endConnectionsAndWait();
    internal->worker = nullptr;
    return true;
}

uint32_t HTTPServer::listenPort() const { return internal->port; }

void HTTPServer::setAcceptOnlyHttps(bool only) { internal->acceptOnlyHttps = only; }

bool HTTPServer::isHTTPProtocol(const char* data, int len)
{
    if (data == nullptr || len <= 0) return false;
    // A dispatcher asks again with every byte so far after each receive, so
    // a line still coming is left for then: its end may name another
    // protocol ("RTSP/1.0"). One that runs past the longest line the parser
    // reads is taken, so the server refuses it (414) as on its own port;
    // that bound also keeps this cheap. Empty lines the parser skips may
    // come first.
    bool insideEmptyLine = false;
    const size_t skipped = emptyLinesAhead(data, (size_t)len, insideEmptyLine);
    if (insideEmptyLine) return false;
    const size_t rest = (size_t)len - skipped;
    const size_t bound = (size_t)HTTPParser::MaxLineBytes + 1;
    const bool pastBound = rest >= bound;
    const RequestLineStart start = readRequestLineStart(data + skipped, pastBound ? bound : rest);
    return start == RequestLineStart::Whole || (pastBound && start == RequestLineStart::Partial);
}

void HTTPServer::inputSocket(const std::shared_ptr<Socket>& socket, const SharedBuffer& data)
{
    std::shared_ptr<HTTPServer> self = shared_from_this();
    if (!socket) return;
    std::shared_ptr<IOWorker> worker = internal->worker.getPtr();
    std::shared_ptr<Socket> attached = worker ? TCP::create(worker, socket) : nullptr;
    // A socket of another kind (a virtual one) is served as it is.
    serve(attached ? attached : socket, data);
}

void HTTPServer::acceptNext()
{
    std::shared_ptr<Socket> listener = internal->listener.getPtr();
    if (!listener) return;
    std::weak_ptr<HTTPServer> weak = shared_from_this();
    listener->async_accept(Socket::AcceptedCallback(&HTTPServer::onAcceptCallback, weak));
}

void HTTPServer::onAcceptCallback(const Socket::WeakSocket&, const std::shared_ptr<Socket>& socket)
{
    if (socket && socket->getStatus() == NetStatus_connected && socket->getHandle() >= 0) {
        serve(socket, SharedBuffer());
        acceptNext();
        return;
    }
    // Out of descriptors, say: accepting again at once would spin.
    logwarn("HTTPServer: accepting a connection failed; trying again in %llu ms",
            (unsigned long long)ServerInternal::AcceptRetryMs);
    internal->acceptFailedAt = Public::Base::Time::getCurrentMilliSecond();
    std::shared_ptr<Timer> retry = std::make_shared<Timer>("HTTPServer accept retry");
    std::shared_ptr<Timer> old;
    {
        std::lock_guard<std::mutex> guard(internal->timerMutex);
        old = internal->acceptRetryTimer;
        internal->acceptRetryTimer = retry;
    }
    if (old) old->stop();
    std::weak_ptr<HTTPServer> weak = shared_from_this();
    std::weak_ptr<Timer> weakRetry = retry;
    retry->start(Timer::Proc([weak, weakRetry](unsigned long) {
                     std::shared_ptr<HTTPServer> alive = weak.lock();
                     if (!alive) return;
                     uint64_t failedAt = alive->internal->acceptFailedAt;
                     if (Public::Base::Time::getCurrentMilliSecond() - failedAt < ServerInternal::AcceptRetryMs) return;
                     std::shared_ptr<Timer> self = weakRetry.lock();
                     if (self) self->stop();
                     alive->acceptNext();
                 }),
                 0, (uint32_t)ServerInternal::AcceptRetryMs / 2, 0);
}

void HTTPServer::serve(const std::shared_ptr<Socket>& socket, const SharedBuffer& data)
{
    std::shared_ptr<HTTPServer> self = shared_from_this();
    // The engine joins an answer's head and body into as few writes as it
    // can, so Nagle's algorithm only holds back a write that follows one
    // not yet acknowledged (the final answer behind a 100 Continue) until
    // the peer's delayed acknowledgement. A socket of another kind ignores it.
    const int noDelay = 1;
    socket->setSocketOpt(IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof(noDelay));
    std::shared_ptr<HTTPSessionInfo> info = std::make_shared<HTTPSessionInfo>(internal->serverHold);
    info->communication = std::make_shared<Communication>(true, socket, info, internal->useragent);
    bool stopped;
    {
        std::lock_guard<std::mutex> guard(internal->mutex);
        stopped = internal->stopped;
        if (!stopped) {
            internal->sessions[info->communication.get()] = info;
            std::lock_guard<std::mutex> own(info->mutex);
            info->listed = true;
        }
    }
    // Taken as stop() ran: ended unheard.
    if (stopped) {
        socket->disconnect();
        return;
    }
    info->communication->start(data);
}

// The engine's calls, once they reach the connection's record.

bool HTTPServer::ServerInternal::headerArrived(HTTPSessionInfo& info, Communication* communication)
{
    // The server stopped or went.
    if (!info.listed) return false;
    std::shared_ptr<HTTPHeader> head = communication->recvHeader();
    const bool keepsAlive = head && HTTPPersistence::requestKeepsAlive(*head);
    info.requestKeepsAlive = keepsAlive;
    std::string path;
    if (!head || !correctHttlUrl(*head, path)) return refuse(info, 400, "Bad Request");
    if (HTTPBodyLength::isUpgrade(*head)) return takeUpgrade(info, head);

    // The registration is shared by every connection: its count is
    // written once a request (taken here, let go after the listener), not
    // by a copy at each step.
    Listener chosen = findHttpCallback(head, path);
    const bool callable = chosen && chosen->callable;
    const HTTPCacheType cacheType = chosen ? chosen->cacheType : ListenInfo().cacheType;
    std::shared_ptr<HTTPServerSession> session;
    {
        ExchangeArena::Hold hold;
        session = makeShared<HTTPServerSession>(hold.arena, *hold.arena, info, head, cacheType);
    }
    const bool plainRefused = acceptOnlyHttps && !session->isHttps();
    {
        std::lock_guard<std::mutex> guard(info.mutex);
        info.sessionRef = session;
        info.idleTime = 0;
    }
    if (plainRefused) return refuse(info, 506, "Variant Also Negotiates");
    if (!callable) return refuse(info, 405, "Method Not Allowed");
    if (!keepsAlive) session->response->header()->push("Connection", "close");
    info.listenInfo = std::move(chosen);
    info.session = std::move(session);
    // Accepted: the body is read.
    if (awaitsContinue(*head)) communication->sendContinue();
    return true;
}

bool HTTPServer::ServerInternal::refuse(HTTPSessionInfo& info, uint32_t code, const char* text)
{
    // The engine's answer always closes the connection.
    info.noteAnswer(true);
    info.communication->buildErrorResponse(code, text);
    return false;
}

bool HTTPServer::ServerInternal::takeUpgrade(HTTPSessionInfo& info, const std::shared_ptr<HTTPHeader>& head)
{
    const std::shared_ptr<Communication>& connection = info.communication;
    if (acceptOnlyHttps && !overTls(connection)) return refuse(info, 506, "Variant Also Negotiates");
    WebSocketListenCallback listener = findWebsocketCallback(head);
    if (!listener) return refuse(info, 405, "Method Not Allowed");
    if (!WebSocketSession::checkWebsocketHeader(head)) return refuse(info, 400, "Bad Request");
    // Made last: a session let go ends its connection, which would cut
    // a refusal short.
    std::shared_ptr<WebSocketSession> session = std::make_shared<WebSocketSession>(worker.getPtr(), connection);
    {
        std::lock_guard<std::mutex> guard(info.mutex);
        info.websocketSession = session;
        info.idleTime = 0;
    }
    ListenerCall call(*this, info);
    if (call.entered()) listener(session);
    return false;
}

void HTTPServer::ServerInternal::contentArrived(HTTPSessionInfo& info)
{
    if (!info.listed || !info.session) return;
    std::shared_ptr<HTTPServerSession> session = std::move(info.session);
    Listener listener = std::move(info.listenInfo);
    if (!listener || !listener->callable) return;
    ListenerCall call(*this, info);
    if (call.entered()) listener->target->invoke(session);
}

void HTTPServer::ServerInternal::exchangeFinished(HTTPSessionInfo& info, Communication* communication)
{
    // From here a response made for this exchange reaches nothing.
    info.exchangesDone.fetch_add(1, std::memory_order_acq_rel);
    const uint8_t answer = info.answer.exchange(HTTPSessionInfo::AnswerUnknown, std::memory_order_acq_rel);
    bool kept = info.requestKeepsAlive;
    if (kept && answer == HTTPSessionInfo::AnswerUnknown) {
        // The engine answered on its own: its head tells.
        std::shared_ptr<HTTPHeader> response = communication->sendHeader();
        kept = response && !HTTPPersistence::hasConnectionToken(*response, "close");
    } else if (kept) {
        kept = answer == HTTPSessionInfo::AnswerKeeps;
    }
    {
        std::lock_guard<std::mutex> guard(info.mutex);
        if (!info.listed) return;
        if (kept) {
            info.websocketSession.reset();
            info.sessionRef.reset();
            info.idleTime = 0;
        } else {
            // Written whole: the connection ends now; the sweep drops the
            // record (and would end it within 5 s all the same).
            info.finishTime = httpClock().now();
        }
    }
    if (kept) {
        // Left only by an exchange the engine ended before its body was
        // complete.
        info.session.reset();
        info.listenInfo.reset();
        communication->restart();
    } else {
        closeConnection(info);
    }
}

void HTTPServer::ServerInternal::connectionGone(HTTPSessionInfo& info)
{
    HTTPSessionInfo::Live live;
    {
        std::lock_guard<std::mutex> guard(mutex);
        std::lock_guard<std::mutex> own(info.mutex);
        if (!info.listed) return;
        sessions.erase(info.communication.get());
        info.listed = false;
        live = info.live();
    }
    tellDisconnected(live);
}

bool HTTPSessionInfo::onRecvHeaderOk(Communication* engine) { return internal->headerArrived(*this, engine); }

void HTTPSessionInfo::onRecvContentOk(Communication*) { internal->contentArrived(*this); }

void HTTPSessionInfo::onSessionFinish(Communication* engine) { internal->exchangeFinished(*this, engine); }

void HTTPSessionInfo::onDisconnect(Communication*) { internal->connectionGone(*this); }

// The server as a handler: the engines it makes report to their records;
// an engine that names the server itself reaches its record through the
// list.

bool HTTPServer::onRecvHeaderOk(Communication* communication)
{
    std::shared_ptr<HTTPSessionInfo> info = internal->findSession(communication);
    return info && info->onRecvHeaderOk(communication);
}

void HTTPServer::onRecvContentOk(Communication* communication)
{
    std::shared_ptr<HTTPSessionInfo> info = internal->findSession(communication);
    if (info) info->onRecvContentOk(communication);
}

void HTTPServer::onSessionFinish(Communication* communication)
{
    std::shared_ptr<HTTPSessionInfo> info = internal->findSession(communication);
    if (info) info->onSessionFinish(communication);
}

void HTTPServer::onDisconnect(Communication* communication)
{
    std::shared_ptr<HTTPSessionInfo> info = internal->findSession(communication);
    if (info) info->onDisconnect(communication);
}

}  // namespace Network
}  // namespace Public
