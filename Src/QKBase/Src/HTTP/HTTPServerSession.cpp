/*
 * Pairs the request and the response of one exchange on a server connection, both built from the
 * connection and the head received on it. Construction also decides whether the request has a body
 * stream and, if so, registers it with the engine, so that arriving bytes have somewhere to go.
 * The session's own record refers to the connection weakly, so later calls must cope with its
 * being gone.
 */
#include "Socket/HTTPServerSession.h"

#include "ExchangeArena.h"
#include "HTTP/HTTPBodyLength.h"
#include "HTTP/HTTPSessionInfo.h"

#include <atomic>

namespace Public {
namespace Network {

using Public::Base::SharedBuffer;

// Placed in the exchange's arena; it keeps the arena's address because the destructor has to hand
// the record back to the same place.
struct HTTPServerSession::HTTPServerSessionInternal {
    explicit HTTPServerSessionInternal(ExchangeArena* owner) : arena(owner) {}

    ExchangeArena* const arena;
    std::weak_ptr<Communication> communication;
    // The server may hear of the drop twice (its sweep and the engine).
    std::atomic<bool> disconnectTold{false};
};

// The Hold temporary lasts until the delegated constructor has returned, so the arena is held
// while the session's parts are placed in it. The communication is dereferenced here and must not
// be null.
HTTPServerSession::HTTPServerSession(const std::shared_ptr<Communication>& communication, HTTPCacheType cache)
    : HTTPServerSession(*ExchangeArena::Hold().arena, communication, communication->recvHeader(), cache)
{
}

namespace {

// The request, with its body stream handed to the engine; a head that
// frames no body at all gets its empty stream only when it is asked for.
std::shared_ptr<HTTPServerRequest> makeRequest(ExchangeArena& arena, const std::shared_ptr<Communication>& communication,
                                               const std::shared_ptr<HTTPHeader>& head, HTTPCacheType cache)
{
    const HTTPBodyLength length = HTTPBodyLength::ofReceived(head.get(), true, false);
    if (length.framed && length.length == 0) {
        return makeShared<HTTPServerRequest>(&arena, arena, head, cache, communication);
    }
    // Chunked is what remains when the head frames a body, asks for no upgrade and gives no
    // length: a framed length of 10 makes this false, and the stream then takes the bytes
    // undecoded.
    const bool chunked = !length.upgrade && length.length == HTTPBodyLength::Unknown && length.framed;
    std::shared_ptr<ReadContent> body = makeShared<ReadContent>(&arena, arena, chunked, cache);
    // The engine and the request share this one stream: what the engine appends is what the
    // request reads.
    communication->setRecvContent(body);
    return makeShared<HTTPServerRequest>(&arena, arena, head, body, communication);
}

}  // namespace

HTTPServerSession::HTTPServerSession(ExchangeArena& arena, const std::shared_ptr<Communication>& communication,
                                     const std::shared_ptr<HTTPHeader>& head, HTTPCacheType cache)
    : internal(ExchangeArena::place<HTTPServerSessionInternal>(&arena, &arena))
{
    internal->communication = communication;
    request = makeRequest(arena, communication, head, cache);
    response = makeShared<HTTPServerResponse>(&arena, arena, communication, head, cache);
}

HTTPServerSession::HTTPServerSession(ExchangeArena& arena, HTTPSessionInfo& connection,
                                     const std::shared_ptr<HTTPHeader>& head, HTTPCacheType cache)
    : internal(ExchangeArena::place<HTTPServerSessionInternal>(&arena, &arena))
{
    const std::shared_ptr<Communication>& communication = connection.communication;
    internal->communication = communication;
    request = makeRequest(arena, communication, head, cache);
    response = makeShared<HTTPServerResponse>(&arena, arena, connection, cache);
}

HTTPServerSession::~HTTPServerSession()
{
    // Reset by hand, since members are otherwise destroyed only after this body has run, when the
    // record is already gone. Each reset drops just the session's own reference; a request held
    // elsewhere lives on.
    request.reset();
    response.reset();
    ExchangeArena::unplace(internal->arena, internal);
}

bool HTTPServerSession::isHttps() const
{
    // The connection may be gone, or closed and without a socket; both answer false, so false
    // alone does not prove a plain connection.
    std::shared_ptr<Communication> connection = internal->communication.lock();
    std::shared_ptr<Socket> socket = connection ? connection->socket() : nullptr;
    return socket && socket->isSSLSocket();
}

void HTTPServerSession::disconnected()
{
    // exchange() returns the former value: of two callers arriving together one gets false and
    // goes on, the other gets true and returns.
    if (!request || internal->disconnectTold.exchange(true)) return;
    HTTPServerRequest::DisconnectCallback callback = request->discallback();
    callback(request, "socket disconnect");
}

void HTTPServerSession::buildSusccessResponse(const SharedBuffer& body)
{
    if (!response) return;
    response->header()->statuscode = 200;
    response->header()->push("Connection", "Close");
    response->content()->write(body);
}

void HTTPServerSession::buildErrorResponse(uint32_t code, const std::string& text)
{
    if (!response) return;
    // The challenge is built first, so the status code and text set below are the ones that stand.
    if (code == 401) response->buildWWWAuthenticate();
    response->header()->statuscode = (int32_t)code;
    response->header()->statusmsg = text;
    response->header()->push("Connection", "Close");
    response->content()->write(SharedBuffer());
}

}  // namespace Network
}  // namespace Public
